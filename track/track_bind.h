// Binding pieces shared by the types of the track module, beyond the shared
// binding layer: the record release of flat records, the output-size
// companions, and the block method of every loop and receiver.
//
// Each type lives in its own binding file (track/<name>_bind.cpp) that
// defines one setup function, ov_type* track_<name>_type(), which fills its
// static ov_type and returns it; track_module.cpp lists them in start-up
// order.
#pragma once
#include "runtime/ov_bind.h"

// Record release of the flat records (LoopFilter, Costas, SymbolSync,
// CarrierMpsk, CarrierNda): a plain free.  Owning records (Dll, RateSync,
// the receivers) pass their own destroy routine instead.
void track_free_flat(void* rec);

// Output-size rule: every loop and receiver writes at most one output per
// input sample, so the companions answer 0 and len(x) is the bound.
size_t track_max_out_zero(const void* rec);
// steps_max_out() / bits_max_out(): 0 after the "destroyed" guard.
PyObject* track_py_max_out_zero(PyObject* self, PyObject*);
#define TRACK_METHOD_MAX_OUT(name)                                                        \
    {name, (PyCFunction)track_py_max_out_zero, METH_NOARGS,                               \
     name "() -> int\n\n"                                                                  \
          "Always 0: the method writes at most one output per input sample, so an out\n"   \
          "of len(x) elements always suffices."}

// The block method of a loop or receiver (steps, bits): family B with need
// len(x) (a view of the k outputs written, or an allocated array shrunk to
// k), the core called once with the whole capacity and the interpreter lock
// released around that call (the object is marked busy meanwhile).
constexpr ov_block track_block(const char* op, size_t (*run)(void*, const void*, size_t, void*, size_t),
                               int in_type = NPY_COMPLEX64, int out_type = NPY_COMPLEX64) {
    return ov_block{op, in_type, out_type, OV_FAM_B, true, run, track_max_out_zero};
}

// configure_lock(up_thresh, down_thresh, n_up, n_down) of a loop whose core
// sets its lock detector's thresholds and verify counts with Configure;
// Check, when given, refuses thresholds (raising, returning -1) before the
// record is fetched.
template <class T, void (*Configure)(T*, double, double, uint32_t, uint32_t),
          int (*Check)(double up, double down) = nullptr>
PyObject* track_py_configure_lock(PyObject* self, PyObject* args, PyObject* kw) {
    if (!ov_guard(self)) return nullptr;
    static const char* kwlist[] = {"up_thresh", "down_thresh", "n_up", "n_down", nullptr};
    double up, down;
    uint32_t n_up, n_down;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "ddO&O&", (char**)kwlist, &up, &down, ov_u32_arg, &n_up, ov_u32_arg,
                                     &n_down))
        return nullptr;
    if constexpr (Check != nullptr) {
        if (Check(up, down) < 0) return nullptr;
    }
    T* rec = ov_state<T>(self);  // parsing may have run Python code
    if (!rec) return nullptr;
    Configure(rec, up, down, n_up, n_down);
    Py_RETURN_NONE;
}
