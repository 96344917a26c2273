// The CarrierMpsk type of orvane.track.
#include "track/carrier_bind.h"

namespace {

// Every argument is optional, and tsamps goes through the ov_u64_arg converter. The shared carrier
// checks run first, so a bad bn is reported before a bad m.
int mpsk_make(PyObject* args, PyObject* kw, void** out) {
    static const char* kwlist[] = {"bn", "zeta", "init_norm_freq", "tsamps", "bn_fll", "m", nullptr};
    double bn = 0.05, zeta = 0.707, f0 = 0.0, bn_fll = 0.0;
    uint64_t tsamps = 64;
    int m = 4;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "|ddd" "O&" "di", (char**)kwlist, &bn, &zeta, &f0, ov_u64_arg,
                                     &tsamps, &bn_fll, &m))
        return -1;
    if (carrier_check_bn(bn) < 0 || carrier_check_zeta(zeta) < 0 || carrier_check_freq("init_norm_freq", f0) < 0 ||
        carrier_check_tsamps(tsamps) < 0 || carrier_check_bn_fll(bn_fll) < 0)
        return -1;
    // Only m needs a check of its own, because Costas has no m.
    if (m != 2 && m != 4 && m != 8) return ov_arg_error("m must be in {2, 4, 8}, got %d", m);
    // The cast is exact because m is 2, 4 or 8 here.
    return ov_made(carrier_mpsk_create(bn, zeta, f0, tsamps, bn_fll, (uint32_t)m), "carrier_mpsk_create", out);
}

// Adapts the untyped block signature to carrier_mpsk_steps: input and output are both complex64
// (cf32) samples, and the result is the number of prompts written.
size_t mpsk_run(void* st, const void* in, size_t n, void* out, size_t cap) {
    return carrier_mpsk_steps((carrier_mpsk*)st, (const cf32*)in, n, (cf32*)out, cap);
}
// Wraps mpsk_run as the "steps" block whose Python face is mpsk_py_steps.
const ov_block STEPS = track_block("steps", mpsk_run);
OV_BLOCK_FN(mpsk_py_steps, STEPS)

PyMethodDef mpsk_methods[] = {
    OV_KW_METHOD("steps", mpsk_py_steps,
                 "steps(x, out) -> ndarray\n\n"
                 "Wipe the tracked carrier off each complex64 sample, integrate and dump tsamps\n"
                 "samples per symbol, slice each prompt to the nearest of the m points and update\n"
                 "the loop on the decision-wiped prompt; returns one prompt (the symbol's mean)\n"
                 "per completed symbol. out (complex64) needs at least len(x) elements."),
    TRACK_METHOD_MAX_OUT("steps_max_out"),
    CARRIER_METHOD_CONFIGURE,
    OV_METHOD_RESET("reset() -> None\n\n"
                    "Return to the create-time state: NCO at the seed frequency, integrator,\n"
                    "accumulator and lock metric cleared; tuning kept."),
    OV_METHODS_STATE,
    OV_METHODS_LIFECYCLE("CarrierMpsk"),
    {nullptr, nullptr, 0, nullptr},
};

// bn and norm_freq come from the shared macro, and writes go through the M-PSK norm_freq setter
// that re-seeds the loop; the other fields are read-only.
PyGetSetDef mpsk_getset[] = {
    CARRIER_GETSET_TUNING(carrier_mpsk, carrier_mpsk_set_norm_freq_py),
    CARRIER_GETSET_BN_FLL(carrier_mpsk),
    OV_FIELD_RO("lock_metric", carrier_mpsk, lock_metric, OV_F64,
                "Exponential average (weight 0.1) of Re(P * conj(a)) / |P|, a the decision."),
    OV_FIELD_RO("last_error", carrier_mpsk, last_error, OV_F64, "The last phase-discriminator output."),
    OV_FIELD_RO("m", carrier_mpsk, m, OV_U32, "Constellation order: 2, 4 or 8."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// This is filled in by track_carrier_mpsk_type, not at load.
ov_type CARRIER_MPSK_TYPE;

}  // namespace

ov_type* track_carrier_mpsk_type() {
    // ov_type_setup runs on every call. The ops are, in order, free, make, reset, state size, get
    // state, set state and a null last slot, and the casts give the carrier_mpsk functions the
    // untyped signatures the table expects.
    ov_type_setup(&CARRIER_MPSK_TYPE, "track.CarrierMpsk",
                  "Create an M-PSK carrier loop instance.\n\n"
                  "CarrierMpsk(bn=0.05, zeta=0.707, init_norm_freq=0.0, tsamps=64, bn_fll=0.0, m=4)\n\n"
                  "Decision-directed M-PSK carrier loop (m = 2, 4 or 8; QPSK points at odd\n"
                  "multiples of pi/4, 8-PSK at multiples of pi/4) with an optional FLL assist;\n"
                  "the other arguments as for Costas. The loop locks to one of m carrier phases;\n"
                  "resolving that ambiguity is left to a later stage. Ranges as for Costas;\n"
                  "another m raises ValueError.",
                  mpsk_methods, mpsk_getset,
                  ov_ops{track_free_flat, mpsk_make, (void (*)(void*))carrier_mpsk_reset,
                         (size_t(*)(const void*))carrier_mpsk_state_bytes,
                         (void (*)(const void*, uint8_t*))carrier_mpsk_get_state,
                         (int (*)(void*, const uint8_t*, size_t))carrier_mpsk_set_state, nullptr});
    return &CARRIER_MPSK_TYPE;
}
