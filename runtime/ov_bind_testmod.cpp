// A test-only extension module over a trivial core, so the tests can drive the
// output families that no shipped module uses yet.  Built into the test
// library directory, never into the package.
#include <new>

#include "runtime/ov_bind.h"

namespace {

// The core: every run writes `produce` elements (at most the capacity), the
// i-th being x[i % n] + 1.  B'' refuses lengths that are not whole blocks.
struct probe_rec {
    uint64_t produce;
    uint64_t max_out;
    uint64_t block_bits;
};

probe_rec* probe_create(uint64_t produce, uint64_t max_out, uint64_t block_bits) {
    probe_rec* r = new (std::nothrow) probe_rec;
    if (r) *r = {produce, max_out, block_bits};
    return r;
}
void probe_destroy(void* r) { delete (probe_rec*)r; }

int probe_make(PyObject* args, PyObject* kw, void** out) {
    static const char* kwlist[] = {"produce", "max_out", "block_bits", "fail_create", nullptr};
    // Counts and sizes at their full width: beyond 64 bits or negative raises.
    uint64_t produce = 0, max_out = 0, block_bits = 8;
    int fail_create = 0;  // stands in for a create step that runs out of memory
    if (!PyArg_ParseTupleAndKeywords(args, kw, "|O&O&O&p", (char**)kwlist, ov_u64_arg, &produce, ov_u64_arg, &max_out,
                                     ov_u64_arg, &block_bits, &fail_create))
        return -1;
    return ov_made(fail_create ? nullptr : probe_create(produce, max_out, block_bits), "probe_create", out);
}

size_t write_some(const probe_rec* r, const uint8_t* x, size_t n, uint8_t* y, size_t cap) {
    size_t k = r->produce < cap ? (size_t)r->produce : cap;
    for (size_t i = 0; i < k; ++i) y[i] = (uint8_t)((n ? x[i % n] : 0) + 1);
    return k;
}
size_t run_any(void* st, const void* in, size_t n, void* out, size_t cap) {
    return write_some((const probe_rec*)st, (const uint8_t*)in, n, (uint8_t*)out, cap);
}
size_t run_blocks(void* st, const void* in, size_t n, void* out, size_t cap) {
    const probe_rec* r = (const probe_rec*)st;
    if (r->block_bits == 0 || n % r->block_bits != 0) return 0;
    return write_some(r, (const uint8_t*)in, n, (uint8_t*)out, cap);
}
size_t max_out(const void* st) { return (size_t)((const probe_rec*)st)->max_out; }
size_t max_out_n(const void* st, size_t n) { return n + (size_t)((const probe_rec*)st)->max_out; }
size_t block_bits(const void* st) { return (size_t)((const probe_rec*)st)->block_bits; }

const ov_block FAM_B = {"fam_b", NPY_UINT8, NPY_UINT8, OV_FAM_B, false, run_any, max_out};
const ov_block FAM_B0 = {"fam_b0", NPY_UINT8, NPY_UINT8, OV_FAM_B0, false, run_any, max_out};
const ov_block FAM_BP = {"fam_bp", NPY_UINT8, NPY_UINT8, OV_FAM_BP, false, run_any, nullptr, max_out_n};
const ov_block FAM_BPP = {"fam_bpp", NPY_UINT8, NPY_UINT8, OV_FAM_BPP, false, run_blocks, nullptr, max_out_n,
                          block_bits};
OV_BLOCK_FN(py_fam_b, FAM_B)
OV_BLOCK_FN(py_fam_b0, FAM_B0)
OV_BLOCK_FN(py_fam_bp, FAM_BP)
OV_BLOCK_FN(py_fam_bpp, FAM_BPP)
OV_MAX_OUT_FN(py_fam_b0_max_out, FAM_B0)
OV_MAX_OUT_N_FN(py_fam_bpp_max_out, FAM_BPP)

PyMethodDef probe_methods[] = {
    OV_KW_METHOD("fam_b", py_fam_b, "fam_b(x[, out]) -> ndarray"),
    OV_KW_METHOD("fam_b0", py_fam_b0, "fam_b0(x[, out]) -> ndarray or None"),
    OV_KW_METHOD("fam_bp", py_fam_bp, "fam_bp(x[, out]) -> ndarray"),
    OV_KW_METHOD("fam_bpp", py_fam_bpp, "fam_bpp(x[, out]) -> ndarray"),
    {"fam_b0_max_out", (PyCFunction)py_fam_b0_max_out, METH_NOARGS, "fam_b0_max_out() -> int"},
    {"fam_bpp_max_out", (PyCFunction)py_fam_bpp_max_out, METH_VARARGS, "fam_bpp_max_out(n_in) -> int"},
    OV_METHODS_LIFECYCLE("Blocks"),
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef probe_getset[] = {
    OV_FIELD_RW("produce", probe_rec, produce, OV_U64, "Elements each run writes (at most the capacity)."),
    OV_FIELD_RW("max_out", probe_rec, max_out, OV_U64, "The companions' answer (B', B'': added to n)."),
    OV_FIELD_RW("block_bits", probe_rec, block_bits, OV_U64, "Block size of the B'' method."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

ov_type BLOCKS_TYPE;

// A float-to-integer conversion with no range check, so the tests can see that
// the sanitizer build traps one that overflows.
PyObject* py_unchecked_to_int(PyObject*, PyObject* arg) {
    double d = PyFloat_AsDouble(arg);
    if (d == -1.0 && PyErr_Occurred()) return nullptr;
    return PyLong_FromLong((long)(int)d);
}

PyMethodDef probe_functions[] = {
    {"unchecked_to_int", py_unchecked_to_int, METH_O, "unchecked_to_int(x) -> int"},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef probe_module = {PyModuleDef_HEAD_INIT, "ov_bind_testmod",
                            "Test-only module driving the binding layer's output families.", -1,
                            probe_functions, nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit_ov_bind_testmod(void) {
    ov_type_setup(&BLOCKS_TYPE, "ov_bind_testmod.Blocks", "Blocks(produce=0, max_out=0, block_bits=8)",
                  probe_methods, probe_getset,
                  ov_ops{probe_destroy, probe_make, nullptr, nullptr, nullptr, nullptr, nullptr});
    ov_type* types[] = {&BLOCKS_TYPE};
    return ov_module_init(&probe_module, types, 1);
}
