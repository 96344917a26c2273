// The binding layer shared by every extension module: module start-up, the
// ov_object wrapper and its lifecycle, the "destroyed" guard, enum words,
// field getters and setters, the state and telemetry methods, input
// conversion, the `out` checks and the output families.
//
// A module's binding file declares, per type, one ov_type (the Python type
// object followed by the core's operations), a method table built from the
// macros below plus its own methods, and a getset table; then calls
// ov_module_init from PyInit_<module>.
#pragma once
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#ifndef OV_BIND_IMPL
#define NO_IMPORT_ARRAY
#endif
#define PY_ARRAY_UNIQUE_SYMBOL ov_ARRAY_API
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/arrayobject.h>

#include <cstddef>
#include <cstdint>

#include "ov_tlm/ov_tlm_core.h"
#include "runtime/ov_core.h"

// ---- wrapper object ----------------------------------------------------------
struct ov_object {
    PyObject_HEAD
    void* state;          // core record, owned; null when empty
    PyObject* tlm_ref;    // telemetry object kept alive while attached
    ov_tlm* tlm;          // the context the record emits into (held by tlm_ref); null when detached
    int busy;             // set while a call holds the object (ov_hold)
    unsigned long owner;  // the thread of that call
    PyObject* tlm_prefix;  // bytes: the prefix of the attachment in force (null when detached)
    uint32_t tlm_decim;    // and its decimation
};

// Core operations a type exposes to the shared methods; unused ones are null.
struct ov_ops {
    void (*destroy)(void*);
    // Parses the arguments and creates the record.  Returns 0 with *out set,
    // -1 when parsing failed (exception set; the old record is kept) or -2
    // when creation failed (exception set; the object becomes empty).
    int (*make)(PyObject* args, PyObject* kw, void** out);
    void (*reset)(void*);
    size_t (*state_bytes)(const void*);
    void (*get_state)(const void*, uint8_t*);
    int (*set_state)(void*, const uint8_t*, size_t);
    int (*set_telemetry)(void*, ov_tlm*, const char* prefix, uint32_t decim);
    // Start-up of a type that is not an ov_object type (a struct sequence):
    // makes *tp in place of PyType_Ready; must succeed at once when called
    // again.  Null for every ov_object type.
    int (*ready)(PyTypeObject* tp);
};

struct ov_type {
    PyTypeObject tp;  // first: Py_TYPE(obj) points here
    ov_ops ops;
};

// Fills the type object: name, doc, tables, and the shared slots (new, init,
// dealloc).  Call once per type before ov_module_init.
void ov_type_setup(ov_type* t, const char* name, const char* doc, PyMethodDef* methods,
                   PyGetSetDef* getset, const ov_ops& ops);

// Runs the common start-up: NumPy import and checks, PyType_Ready of each type
// in order, module creation, adding each type under its short name.
PyObject* ov_module_init(PyModuleDef* def, ov_type* const* types, size_t ntypes);

// Helper for `make` implementations: turns a create result into the return
// code, raising MemoryError "<create> returned NULL" when it is null.
int ov_made(void* rec, const char* create_name, void** out);
// Same, raising ValueError with the type's own sentence.
int ov_made_or_value_error(void* rec, const char* msg, void** out);

// ---- guard ---------------------------------------------------------------------
// Returns the live record or raises RuntimeError "destroyed" (or the busy
// error when a call holds the object) and returns null.
void* ov_guard(PyObject* self);
template <class T> inline T* ov_state(PyObject* self) { return static_cast<T*>(ov_guard(self)); }

// Holds the object for the part of a call that uses its record.  Any call
// that can run Python code can destroy, re-initialise or step the object: a
// caller's __array__/__index__, an allocation that starts a collection (a
// finalizer), a NumPy copy or a core call that releases the interpreter lock
// (another thread), dropping a reference (a finalizer).  Steps that run such
// code either come before the hold, with the record fetched after them, or
// inside it: while held, every other method, getter, setter, destroy() and
// re-initialisation of the object, from another thread or from code this call
// runs, is refused with RuntimeError.  The record is read from the hold after
// the last such step, and references the call drops go after the hold ends.
struct ov_hold {
    ov_object* o = nullptr;
    ov_tlm* ring = nullptr;  // the context claimed by produce()
    // The guard (raising as ov_guard does, leaving the hold empty), then the mark.
    explicit ov_hold(PyObject* self);
    ~ov_hold() { release(); }
    ov_hold(const ov_hold&) = delete;
    ov_hold& operator=(const ov_hold&) = delete;
    explicit operator bool() const { return o != nullptr; }
    template <class T = void> T* state() const { return static_cast<T*>(o->state); }
    // Claims the telemetry ring of the attached context, if any, until the
    // hold ends: a ring has one producer, so a core call that can emit while
    // another thread's call writes into the same ring is refused with
    // RuntimeError (returns false) rather than racing on its head.
    bool produce();
    void release();
};

// Releases the interpreter lock for the lifetime of this scope; only inside
// an ov_hold, which keeps every other call off the object meanwhile.
struct ov_nogil {
    PyThreadState* ts;
    ov_nogil() : ts(PyEval_SaveThread()) {}
    ~ov_nogil() { PyEval_RestoreThread(ts); }
    ov_nogil(const ov_nogil&) = delete;
    ov_nogil& operator=(const ov_nogil&) = delete;
};

// ---- size arguments ---------------------------------------------------------------
// "O&" converter for a u64 size or count (uint64_t*): any integer object
// (__index__), taken at its full width; negative or beyond 2^64 - 1 raises
// OverflowError instead of wrapping as "K" does.
int ov_u64_arg(PyObject* obj, void* dst);
// The same for a u32 count (uint32_t*); beyond 2^32 - 1 raises OverflowError
// instead of wrapping as "k" does.
int ov_u32_arg(PyObject* obj, void* dst);

// ---- checked constructor and setter arguments -----------------------------------------
// Raises ValueError with the text formatted as printf does (floats
// included), naming the argument and its range, and returns -1.
int ov_arg_error(const char* fmt, ...);

// "O&" converter for a named integer argument with its inclusive range: any
// integer object (__index__), compared at its full width before narrowing, so
// 2**64 + 7 is refused rather than wrapped.  Out of range raises ValueError
// "<name> must be in [lo, hi], got <value>".  Keep the default in v; the
// converter only runs when the argument is given.
struct ov_iarg {
    const char* name;
    long long lo, hi;
    long long v;
};
int ov_iarg_conv(PyObject* obj, void* dst);

// The same for an unsigned 64-bit argument: negative, beyond 2^64 - 1 or
// outside [lo, hi] raises ValueError "<name> must be in [lo, hi], got <value>".
struct ov_uarg {
    const char* name;
    uint64_t lo, hi;
    uint64_t v;
};
int ov_uarg_conv(PyObject* obj, void* dst);

// "O&" converter for a named float argument: NaN is always refused, and
// lo/hi bound it, open or closed as flags say (infinite bounds allow
// infinity only when closed).  Raises ValueError "<name> must be in
// [lo, hi], got <value>" with the brackets of the bounds.
enum : unsigned { OV_LO_OPEN = 1u, OV_HI_OPEN = 2u };
struct ov_darg {
    const char* name;
    double lo, hi;
    unsigned flags;
    double v;
};
int ov_darg_conv(PyObject* obj, void* dst);
// The same check on a value already parsed (setters, derived values).
int ov_darg_check(const char* name, double v, double lo, double hi, unsigned flags);

// ---- enum words ------------------------------------------------------------------
// Looks `s` up among `words` (null-terminated list); on a miss raises
// ValueError "<arg> must be one of "w0", "w1", got '<s>'" and returns -1.
int ov_enum(const char* s, const char* arg, const char* const* words);

// ---- shared methods --------------------------------------------------------------
PyObject* ov_m_destroy(PyObject* self, PyObject*);
PyObject* ov_m_enter(PyObject* self, PyObject*);
PyObject* ov_m_exit(PyObject* self, PyObject* args);
PyObject* ov_m_reset(PyObject* self, PyObject*);
PyObject* ov_m_state_bytes(PyObject* self, PyObject*);
PyObject* ov_m_get_state(PyObject* self, PyObject*);
PyObject* ov_m_set_state(PyObject* self, PyObject* blob);
PyObject* ov_m_set_telemetry(PyObject* self, PyObject* args, PyObject* kw);

#define OV_METHOD_RESET(doc) {"reset", (PyCFunction)ov_m_reset, METH_NOARGS, doc}
#define OV_METHOD_TELEMETRY(doc) \
    {"set_telemetry", (PyCFunction)(void (*)(void))ov_m_set_telemetry, METH_VARARGS | METH_KEYWORDS, doc}
#define OV_METHODS_STATE                                                                              \
    {"state_bytes", (PyCFunction)ov_m_state_bytes, METH_NOARGS,                                       \
     "Size in bytes of this object's serialized state."},                                             \
    {"get_state", (PyCFunction)ov_m_get_state, METH_NOARGS, "Serialize this object's mutable state to bytes."}, \
    {"set_state", (PyCFunction)ov_m_set_state, METH_O, "Restore mutable state from a `get_state()` blob."}
#define OV_METHODS_LIFECYCLE(TypeName)                                                                \
    {"destroy", (PyCFunction)ov_m_destroy, METH_NOARGS,                                               \
     "Release this object's core resources at once; later calls raise RuntimeError."},               \
    {"__enter__", (PyCFunction)ov_m_enter, METH_NOARGS, "Enter a context manager, returning this object."}, \
    {"__exit__", (PyCFunction)ov_m_exit, METH_VARARGS, "Exit a context manager, releasing the " TypeName "."}

// ---- field getters and setters ---------------------------------------------------
enum ov_kind : int { OV_F64, OV_F32, OV_U64, OV_I64, OV_U32, OV_I32, OV_U8, OV_BOOL8 };
struct ov_field {
    size_t off;
    int kind;
    const char* name = nullptr;  // the attribute, for the setter's range error
};
template <size_t Off, int Kind> inline constexpr ov_field ov_field_v{Off, Kind};
// A string literal as a template argument, so that each named field is one
// constant object.
template <size_t N> struct ov_lit {
    char s[N];
    constexpr ov_lit(const char (&a)[N]) {
        for (size_t i = 0; i < N; ++i) s[i] = a[i];
    }
};
template <size_t Off, int Kind, ov_lit Name> inline constexpr ov_field ov_field_nv{Off, Kind, Name.s};

PyObject* ov_get_field(PyObject* self, void* closure);
// Stores with "d" for floats; an integer is taken at its full width and a
// value outside the field's type (negative for an unsigned field, beyond its
// bits, a flag other than 0 or 1) raises ValueError "<name> must be in
// [lo, hi], got <value>" instead of being wrapped.
int ov_set_field(PyObject* self, PyObject* value, void* closure);

#define OV_FIELD_RO(name, T, member, kind, doc)                                  \
    {name, ov_get_field, nullptr, doc,                                           \
     const_cast<ov_field*>(&ov_field_nv<offsetof(T, member), kind, name>)}
#define OV_FIELD_RW(name, T, member, kind, doc)                                  \
    {name, ov_get_field, ov_set_field, doc,                                      \
     const_cast<ov_field*>(&ov_field_nv<offsetof(T, member), kind, name>)}

// Parses a setter's value with one format unit ("d" or "K"); refuses deletion
// with TypeError.  Returns 0 or -1.
int ov_parse_setter(PyObject* value, const char* fmt, void* dst);
// Raises ValueError "<operation> failed (rc=<rc>)" and returns -1.
int ov_setter_failed(const char* operation, int rc);

// Attribute setter that parses a float and hands it to a core operation
// F(record, value); the record is fetched again after parsing, which can run
// a caller's __float__.
template <class T, void (*F)(T*, double)>
int ov_setter_d(PyObject* self, PyObject* value, void*) {
    if (!ov_guard(self)) return -1;
    double v;
    if (ov_parse_setter(value, "d", &v) < 0) return -1;
    T* st = static_cast<T*>(ov_guard(self));
    if (!st) return -1;
    F(st, v);
    return 0;
}

// ---- arrays ------------------------------------------------------------------------
// A converted input: holds the array until released.
struct ov_in {
    PyArrayObject* arr = nullptr;
    PyArrayObject* orig = nullptr;  // the converted array that arr, a private copy, replaced
    npy_intp n = 0;
    void* data = nullptr;
    ~ov_in() { release(); }
    // Drops both arrays; dropping can run a finalizer, so never while a
    // record fetched before is still to be used.
    void release() {
        Py_CLEAR(arr);
        Py_CLEAR(orig);
        data = nullptr;
    }
};
// Converts obj to a C-contiguous, aligned, native array of typenum under
// NumPy's safe-casting rule.  Returns 0 or -1 with NumPy's exception.
int ov_in_convert(PyObject* obj, int typenum, ov_in* in);

// The caller's `out`: null/None means "allocate".
struct ov_out {
    PyArrayObject* arr = nullptr;  // new reference when given
    npy_intp n = 0;
    void* data = nullptr;
    ~ov_out() { Py_XDECREF(arr); }
};
// Checks `out` (exact output type number, C-contiguous, writeable, aligned,
// native byte order) or raises the fixed TypeError.  obj may be null or None.
int ov_out_check(PyObject* obj, int typenum, ov_out* out);

// When `in` and `out` overlap, replaces the input by a private copy, unless
// same_ok and both span exactly the same bytes (in-place processing).  The
// copy releases the interpreter lock inside NumPy, so it runs inside an
// ov_hold; the replaced array is kept in in->orig until the input is
// released.  Returns 0 or -1.
int ov_in_unalias(ov_in* in, const ov_out* out, bool same_ok);

// New 1-D array of n elements of typenum (NumPy's MemoryError on failure).
PyArrayObject* ov_new_array(int typenum, npy_intp n);
// The same, zero-filled.
PyArrayObject* ov_new_zeros(int typenum, npy_intp n);
// Result of the capacity families: with `out`, a 1-D view of its first k
// elements based on `out`; else `alloc` itself, resized in place to k when
// k differs.  Steals `alloc`.
PyObject* ov_result_view(ov_out* out, PyArrayObject* alloc, int typenum, npy_intp k);

enum ov_family : int { OV_FAM_A, OV_FAM_B, OV_FAM_B0, OV_FAM_BP, OV_FAM_BPP };

// A block method described by a table entry: x (and optional out) in, the
// core runs over n elements with capacity cap and returns elements written.
struct ov_block {
    const char* op;          // method name, used in the B'' message
    int in_type, out_type;   // NumPy type numbers
    int family;
    bool nogil;              // release the interpreter lock around the core call
    size_t (*run)(void* st, const void* in, size_t n, void* out, size_t cap);
    size_t (*max_out)(const void* st);             // B, B0
    size_t (*max_out_n)(const void* st, size_t n);  // B', B''
    size_t (*block_bits)(const void* st);          // B'' message
    // Optional: inputs shorter than min_in(st) elements raise ov_short_input
    // before the core runs (cores that read a fixed count from x).
    size_t (*min_in)(const void* st);
    // Allocated results start zero-filled (cores that read their output).
    bool zero_fill;
    // Optional: refuses an input the core would leave undone (raising, and
    // returning false); runs on the held record before the size checks.
    bool (*accept)(const void* st, const void* in, size_t n, const char* op);
};
// Raises ValueError "input has <have> samples, need >= <need>" and returns null.
PyObject* ov_short_input(npy_intp have, size_t need);
// Runs a block method: parses "O|O" with keywords x, out.  The order that
// keeps the record safe: guard, parse, convert x and check `out` (Python code
// may run; nothing of the record is kept), hold the object, size checks, the
// unalias copy and the result allocation, fetch the record, claim the
// telemetry ring, core call (without the interpreter lock for b.nogil), end
// the hold, release the input, build the result.
PyObject* ov_block_call(PyObject* self, PyObject* args, PyObject* kw, const ov_block& b);
// The same after the arguments were parsed by the caller.
PyObject* ov_block_run(PyObject* self, PyObject* x, PyObject* outobj, const ov_block& b);
// A read-out: a family B or B0 method without an input array, parsing "|nO"
// with keywords count (default 1) and out; `count` only sizes the result
// (need = max(count, max_out)) and reaches the core as n; without `out` a count
// beyond max_out is taken as max_out (nothing larger is allocated).  b.in_type
// is unused.
PyObject* ov_readout_call(PyObject* self, PyObject* args, PyObject* kw, const ov_block& b);
// The companions <method>_max_out() and <method>_max_out(n_in).
PyObject* ov_max_out_call(PyObject* self, const ov_block& b);
PyObject* ov_max_out_n_call(PyObject* self, PyObject* args, const ov_block& b);

// Declares a block method and its companion from a static ov_block named B.
#define OV_BLOCK_FN(fn, B)                                                                  \
    static PyObject* fn(PyObject* self, PyObject* args, PyObject* kw) {                     \
        return ov_block_call(self, args, kw, B);                                            \
    }
#define OV_MAX_OUT_FN(fn, B) \
    static PyObject* fn(PyObject* self, PyObject*) { return ov_max_out_call(self, B); }
#define OV_MAX_OUT_N_FN(fn, B) \
    static PyObject* fn(PyObject* self, PyObject* args) { return ov_max_out_n_call(self, args, B); }
#define OV_KW_METHOD(name, fn, doc) {name, (PyCFunction)(void (*)(void))fn, METH_VARARGS | METH_KEYWORDS, doc}
