// The LoopFilter type of orvane.track.
#include <cmath>

#include "track/loop_filter.h"
#include "track/track_bind.h"

namespace {

// zeta beyond this leaves no integral action worth the name (as in the loops).
constexpr double ZETA_MAX = 10.0;

// The gain rule widens the loop up to theta = bn t 8 zeta / (4 zeta^2 + 1) =
// 2, bn t = zeta + 1 / (4 zeta): there the proportional gain peaks, and
// beyond it falls again while the integral gain runs on to 4, towards a loop
// on the edge of oscillation, not a wider one.  bn is refused beyond it; t
// and zeta are checked first, as the bound depends on them.  `freeze` admits
// zeta = 0 (configure: a frozen filter).
int check_args(double bn, double zeta, double t, bool freeze) {
    if (ov_darg_check("t", t, 0.0, INFINITY, OV_LO_OPEN | OV_HI_OPEN) < 0) return -1;
    if (ov_darg_check("zeta", zeta, 0.0, ZETA_MAX, freeze ? 0u : (unsigned)OV_LO_OPEN) < 0) return -1;
    if (zeta == 0.0) return ov_darg_check("bn", bn, 0.0, INFINITY, OV_HI_OPEN);
    const double hi = (zeta + 1.0 / (4.0 * zeta)) / t;
    if (bn >= 0.0 && bn <= hi) return 0;
    return ov_arg_error("bn must be in [0, %.9g] ((zeta + 1/(4 zeta)) / t, where the proportional gain peaks), got %.9g",
                        hi, bn);
}

int lf_make(PyObject* args, PyObject* kw, void** out) {
    static const char* kwlist[] = {"bn", "zeta", "t", nullptr};
    double bn = 0.01, zeta = 0.707, t = 1.0;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "|ddd", (char**)kwlist, &bn, &zeta, &t)) return -1;
    if (check_args(bn, zeta, t, false) < 0) return -1;
    return ov_made_or_value_error(loop_filter_create(bn, zeta, t),
                                  "bn must be >= 0, zeta > 0 and t > 0, and all three finite", out);
}

PyObject* lf_py_step(PyObject* self, PyObject* args) {
    if (!ov_guard(self)) return nullptr;
    double x;
    if (!PyArg_ParseTuple(args, "d", &x)) return nullptr;
    loop_filter* lf = ov_state<loop_filter>(self);  // __float__ may have run Python code
    if (!lf) return nullptr;
    return PyFloat_FromDouble(loop_filter_step(lf, x));
}

size_t lf_run(void* st, const void* in, size_t n, void* out, size_t) {
    loop_filter_steps((loop_filter*)st, (const double*)in, (double*)out, n);
    return n;
}
// The one block method of the module that keeps the interpreter lock.
const ov_block STEPS = {"steps", NPY_FLOAT64, NPY_FLOAT64, OV_FAM_A, false, lf_run};
OV_BLOCK_FN(lf_py_steps, STEPS)

PyObject* lf_py_configure(PyObject* self, PyObject* args, PyObject* kw) {
    if (!ov_guard(self)) return nullptr;
    static const char* kwlist[] = {"bn", "zeta", "t", nullptr};
    double bn, zeta, t;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "ddd", (char**)kwlist, &bn, &zeta, &t)) return nullptr;
    if (check_args(bn, zeta, t, true) < 0) return nullptr;
    loop_filter* lf = ov_state<loop_filter>(self);
    if (!lf) return nullptr;
    loop_filter_configure(lf, bn, zeta, t);
    Py_RETURN_NONE;
}

PyMethodDef lf_methods[] = {
    {"step", (PyCFunction)lf_py_step, METH_VARARGS,
     "step(x) -> double\n\n"
     "One update for the error x: integ += ki*x, and the control value kp*x + integ\n"
     "is returned."},
    OV_KW_METHOD("steps", lf_py_steps,
                 "steps(x[, out]) -> ndarray\n\n"
                 "step() over every element of x (float64) in order; out[i] is the control value\n"
                 "of x[i]. out (float64) must have exactly len(x) elements and may be x itself."),
    OV_KW_METHOD("configure", lf_py_configure,
     "configure(bn, zeta, t) -> None\n\n"
     "Store bn, zeta and t and re-derive kp and ki; the integrator is kept, so a live\n"
     "loop is widened or narrowed without losing its estimate. bn = 0 or zeta = 0\n"
     "freezes the filter; otherwise the ranges of the constructor apply (ValueError)."),
    OV_METHOD_RESET("reset() -> None\n\nEmpty the integrator; gains and parameters are kept."),
    OV_METHODS_STATE,
    OV_METHODS_LIFECYCLE("LoopFilter"),
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef lf_getset[] = {
    OV_FIELD_RO("kp", loop_filter, kp, OV_F64, "Proportional gain."),
    OV_FIELD_RO("ki", loop_filter, ki, OV_F64, "Integral gain."),
    OV_FIELD_RW("integ", loop_filter, integ, OV_F64, "Integrator (the loop's running estimate); writable."),
    OV_FIELD_RO("bn", loop_filter, bn, OV_F64, "Loop noise bandwidth as last configured."),
    OV_FIELD_RO("zeta", loop_filter, zeta, OV_F64, "Damping factor as last configured."),
    OV_FIELD_RO("t", loop_filter, t, OV_F64, "Update period in samples as last configured."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

ov_type LOOP_FILTER_TYPE;

}  // namespace

ov_type* track_loop_filter_type() {
    ov_type_setup(&LOOP_FILTER_TYPE, "track.LoopFilter",
                  "Create a loop_filter instance, validating its arguments.\n\n"
                  "LoopFilter(bn=0.01, zeta=0.707, t=1.0)\n\n"
                  "Second-order proportional-integral loop filter. bn: loop noise bandwidth in\n"
                  "cycles per update when t = 1 (0 to (zeta + 1/(4*zeta))/t, where the rule's\n"
                  "proportional gain peaks); zeta: damping (above 0, at most 10); t: update period\n"
                  "in samples (> 0, finite). A value outside its range raises ValueError naming it.\n"
                  "The gains follow theta = bn*t*8*zeta/(4*zeta^2 + 1),\n"
                  "d = 4*zeta*theta + 4 + theta^2, kp = 8*zeta*theta/d, ki = 4*theta^2/d.",
                  lf_methods, lf_getset,
                  ov_ops{track_free_flat, lf_make, (void (*)(void*))loop_filter_reset,
                         (size_t(*)(const void*))loop_filter_state_bytes,
                         (void (*)(const void*, uint8_t*))loop_filter_get_state,
                         (int (*)(void*, const uint8_t*, size_t))loop_filter_set_state, nullptr});
    return &LOOP_FILTER_TYPE;
}
