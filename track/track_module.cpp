// orvane.track: start-up of the tracking module.  Each type lives in its own
// binding file and is listed below in start-up order.
#include "track/track_bind.h"

// The module's ten types in start-up order, one line each.  A type's binding
// file (track/<name>_bind.cpp) defines its setup function; a type not built
// yet stays commented out in its place.
#define TRACK_TYPES(X)                                           \
    X(track_loop_filter_type)          /*  1 LoopFilter    */    \
    X(track_costas_type)                /*  2 Costas        */    \
    X(track_dll_type)                   /*  3 Dll           */    \
    X(track_symsync_type)               /*  4 SymbolSync    */    \
    X(track_ratesync_type)              /*  5 RateSync      */    \
    X(track_carrier_mpsk_type)          /*  6 CarrierMpsk   */    \
    X(track_carrier_nda_type)           /*  7 CarrierNda    */    \
    X(track_mpsk_receiver_type)        /*  8 MpskReceiver  */    \
    X(track_bpsk_receiver_type)        /*  9 BpskReceiver  */    \
    X(track_mpsk_receiver_r_type)      /* 10 MpskReceiverR */

#define TRACK_DECLARE(fn) ov_type* fn();
TRACK_TYPES(TRACK_DECLARE)
#undef TRACK_DECLARE

namespace {

PyModuleDef track_module = {
    PyModuleDef_HEAD_INIT, "track",
    "Carrier and timing tracking: loop filters, Costas / non-data-aided / MPSK carrier recovery, DLL code "
    "tracking, symbol-timing and rate sync, and full MPSK receivers.\n\n"
    "Block methods (steps, bits) release the interpreter lock around their core call; while one runs,\n"
    "any other call on the same object raises RuntimeError. Distinct objects may run in parallel.\n\n"
    "Example:\n"
    "    from orvane import track\n"
    "    lf = track.LoopFilter(bn=0.02, zeta=0.707)\n"
    "    lf.step(1.0)          # 0.05331...\n",
    -1, nullptr, nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit_track(void) {
#define TRACK_ENTRY(fn) fn(),
    ov_type* const types[] = {TRACK_TYPES(TRACK_ENTRY)};
#undef TRACK_ENTRY
    return ov_module_init(&track_module, types, sizeof types / sizeof types[0]);
}
