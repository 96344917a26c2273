"""The Python faces, module by module, as the tables below fix them: module
documentation, types in start-up order and nothing else at module level,
qualified names, constructor keywords and defaults, methods in table order
with the first lines of their documentation, attribute names, types and
access, the shared lifecycle and state methods and the fixed error texts."""

import numpy as np
import pytest

from orvane import acquire, agc, ber, coding, spectral, track

C64 = np.complex64

# ---- modules ----------------------------------------------------------------------
# (module, first line of its documentation (a prefix where only the opening is
#  fixed), types in start-up order, functions in table order)
MODULES = [
    (agc, "Automatic gain control: a log-domain feedback AGC (AGC) that drives signal power toward a "
          "reference level.", ["AGC"], ["settling_samples"]),
    (track, "Carrier and timing tracking: loop filters, Costas / non-data-aided / MPSK carrier recovery, "
            "DLL code tracking, symbol-timing and rate sync, and full MPSK receivers.",
     ["LoopFilter", "Costas", "Dll", "SymbolSync", "RateSync", "CarrierMpsk", "CarrierNda",
      "MpskReceiver", "BpskReceiver", "MpskReceiverR"], []),
    (spectral, "Spectral transforms: reusable FFT and FFT2D engines (fixed length, pocketfft plans cached "
               "at construction) plus Corr / Corr2D cross-correlators and PSD power-spectrum estimators.",
     ["FFT", "FFT2D", "Corr", "Corr2D", "CorrDetector", "CorrDetector2D", "PSD"],
     ["kaiser_enbw", "kaiser_window", "kaiser_beta_for_sidelobe", "hann_window", "blackman_harris_window",
      "magnitude_db_cf32", "magnitude_db_cf64", "find_peaks_f32", "obw_from_power", "noise_floor_db"]),
    (acquire, "Cold-start carrier acquisition: a coarse frequency search that seeds a downstream tracking "
              "loop.", ["CarrierAcquisition"], []),
    (ber, "Bit-error-rate measurement: a BerMeter that aligns a recovered bit stream to a reference and "
          "scores errors.", ["BerMeter", "BerInterval", "FrameMeter"],
     ["ber_theory_ser", "ber_theory_ber", "ber_esn0_db_for_ser", "ber_evm_scatter_floor_db",
      "ber_settle_syms", "ber_lock_symbol", "ber_evm_db", "ber_settle_from"]),
    (coding, "The general channel codes — the families a standard configures, rather than",
     ["ConvEncoder", "Viterbi", "ReedSolomon", "Interleaver", "Deinterleaver"], []),
]


@pytest.mark.parametrize("mod, doc, types, funcs", MODULES, ids=lambda v: getattr(v, "__name__", None))
def test_module_face(mod, doc, types, funcs):
    assert mod.__doc__.startswith(doc)
    assert "\n\nExample:\n" in mod.__doc__
    assert "import orvane" in mod.__doc__ or "from orvane import" in mod.__doc__
    public = [k for k in vars(mod) if not k.startswith("__")]
    assert sorted(public) == sorted(types + funcs)                        # nothing else
    assert [k for k in public if isinstance(getattr(mod, k), type)] == types  # added in order
    assert [k for k in public if not isinstance(getattr(mod, k), type)] == funcs
    short = mod.__name__.split(".")[-1]
    for name in types:
        t = getattr(mod, name)
        full = "orvane.ber.BerInterval" if name == "BerInterval" else "%s.%s" % (short, name)
        assert "%s.%s" % (t.__module__, t.__qualname__) == full
        assert t.__doc__
        with pytest.raises(TypeError):
            type("Sub", (t,), {})                                         # not subclassable
        if name != "BerInterval":
            assert not t.__flags__ & (1 << 14)                            # not GC-tracked
    for name in funcs:
        assert getattr(mod, name).__doc__.split("\n")[0].startswith(name + "(")


# ---- types ------------------------------------------------------------------------
LC = ["destroy", "__enter__", "__exit__"]
ST = ["state_bytes", "get_state", "set_state"]
RX_METHODS = ["steps", "steps_max_out", "bits", "bits_max_out", "set_telemetry", "reset"] + ST + LC
RX_ATTRS = [("agc_gain_db", float, 0), ("norm_freq", float, 1), ("lock", float, 0), ("zeta", float, 0),
            ("num_phases", int, 0), ("lock_thresh", float, 0), ("lock_drop_thresh", float, 0),
            ("sync_lock_thresh", float, 0), ("sync_lock_drop_thresh", float, 0),
            ("bn_agc_ratio", float, 0), ("lock_time", int, 0), ("timing_rate", float, 0), ("m", int, 0),
            ("sps", float, 0), ("m_out", int, 0), ("clipped", int, 0), ("locked", int, 0)]
RX_KW = dict(m=4, sps=8.0, m_out=0, pulse="iandd", rrc_beta=0.35, rrc_span=8, bn_carrier=0.01, zeta=0.0,
             bn_timing=0.01, lock_thresh=0.0, init_norm_freq=0.0, differential=0, num_phases=0, agc=1,
             bn_agc_ratio=0.0)
IL_ATTRS = [(a, int, 0) for a in ("rows", "cols", "unit_bits", "block_bits", "burst_len", "separation")]
REF = np.exp(2j * np.pi * np.arange(16) ** 2 / 16).astype(C64)
REF2 = np.outer(REF[:4], REF[:8]).astype(C64)
CODE = np.array([1, 0, 1, 1, 0, 0, 1, 0, 1, 1, 1, 0, 0, 0, 1, 0], np.uint8)
POLY = [0o171, 0o133]

# name -> (type, required arguments, keywords with their defaults (omitted ones
# checked through the attributes), methods in table order, attributes as
# (name, type, writable) in table order, type doc first line or None)
TYPES = {
    "AGC": (agc.AGC, (), dict(ref_db=0.0, loop_bw=0.0025, alpha=0.05),
            ["reset", "step", "steps", "set_telemetry"] + ST + LC,
            [("gain_db", float, 0), ("applied_gain_db", float, 0), ("ref_db", float, 1), ("loop_bw", float, 1),
             ("alpha", float, 1), ("decim", int, 1), ("clip_db", float, 1), ("gain_update_period", int, 1)],
            None),
    "LoopFilter": (track.LoopFilter, (), dict(bn=0.01, zeta=0.707, t=1.0),
                   ["step", "steps", "configure", "reset"] + ST + LC,
                   [("kp", float, 0), ("ki", float, 0), ("integ", float, 1), ("bn", float, 0),
                    ("zeta", float, 0), ("t", float, 0)],
                   "Create a loop_filter instance, validating its arguments."),
    "Costas": (track.Costas, (), dict(bn=0.05, zeta=0.707, init_norm_freq=0.0, tsamps=64, bn_fll=0.0),
               ["steps", "steps_max_out", "set_telemetry", "configure", "configure_lock", "reset"] + ST + LC,
               [("bn", float, 1), ("norm_freq", float, 1), ("lock_metric", float, 0), ("locked", bool, 0),
                ("last_error", float, 0), ("bn_fll", float, 1)],
               "Costas type."),
    "Dll": (track.Dll, (CODE,), dict(sps=2, init_chip=0.0, bn=0.01, zeta=0.707, spacing=0.5, segments=1),
            ["steps", "steps_max_out", "set_telemetry", "configure", "set_rate_aid", "configure_lock",
             "configure_lock_raw", "reset"] + ST + LC +
            ["set_symbol_period", "set_lock_verify", "set_code_phase", "take_error_mean"],
            [("bn", float, 1), ("code_phase", float, 0), ("code_rate", float, 0), ("last_error", float, 0),
             ("segments", int, 0), ("locked", bool, 0), ("lock_stat", float, 0), ("noise_est", float, 0),
             ("symbol_window", int, 0)],
            "Create a code/timing delay-locked loop over a spreading code."),
    "SymbolSync": (track.SymbolSync, (), dict(sps=4, bn=0.01, zeta=0.707, order="cubic", ted="gardner"),
                   ["steps", "steps_max_out", "set_telemetry", "configure", "configure_lock",
                    "configure_lock_raw", "reset"] + ST + LC,
                   [("bn", float, 1), ("timing_error", float, 0), ("rate", float, 0), ("lock_stat", float, 0),
                    ("locked", bool, 0)],
                   "SymbolSync type."),
    "RateSync": (track.RateSync, (), dict(sps=4.0, pulse="rrc", beta=0.35, span=8, m=2, num_phases=1024,
                                          bn=0.01, zeta=0.707, ted="gardner"),
                 ["steps", "steps_max_out", "set_telemetry", "configure", "configure_lock_raw", "reset"] + ST + LC,
                 [("bn", float, 1), ("timing_error", float, 0), ("rate", float, 0), ("ctrl", float, 0),
                  ("lock_stat", float, 0), ("locked", bool, 0), ("clipped", bool, 0)],
                 "Create a RateSync instance."),
    "CarrierMpsk": (track.CarrierMpsk, (), dict(bn=0.05, zeta=0.707, init_norm_freq=0.0, tsamps=64, bn_fll=0.0,
                                                m=4),
                    ["steps", "steps_max_out", "configure", "reset"] + ST + LC,
                    [("bn", float, 1), ("norm_freq", float, 1), ("bn_fll", float, 1), ("lock_metric", float, 0),
                     ("last_error", float, 0), ("m", int, 0)],
                    "Create an M-PSK carrier loop instance."),
    "CarrierNda": (track.CarrierNda, (), dict(bn=0.01, zeta=0.707, init_norm_freq=0.0, sps=8, n=4, m=4),
                   ["steps", "steps_max_out", "set_telemetry", "configure_lock", "reset"] + ST + LC,
                   [("norm_freq", float, 1), ("lock", float, 0), ("locked", bool, 0), ("last_error", float, 0),
                    ("bn", float, 1), ("m", int, 0), ("n", int, 0), ("sps", int, 0)],
                   "Create an NDA carrier loop instance."),
    "MpskReceiver": (track.MpskReceiver, (), RX_KW, RX_METHODS, RX_ATTRS, "Create an M-PSK receiver."),
    "BpskReceiver": (track.BpskReceiver, (8e6, 1e6),
                     dict(carrier_freq_hz=0.0, pulse="iandd", rrc_beta=0.35, rrc_span=8, bn_carrier=0.01,
                          bn_timing=0.01, differential=0, agc=1),
                     RX_METHODS, RX_ATTRS, "A BPSK receiver stated in the units a caller actually holds: Hz."),
    "MpskReceiverR": (track.MpskReceiverR, (), dict(RX_KW, sps=32.0), RX_METHODS, RX_ATTRS,
                      "Create the M-PSK receiver behind an R2C halfband: a real IF in."),
    "FFT": (spectral.FFT, (), dict(n=1024, sign=-1, nthreads=1),
            ["reset", "execute_cf64", "execute_cf32", "execute_inplace_cf64", "execute_inplace_cf32",
             "execute_ci16", "execute_ci8", "execute_cf64_max_out", "execute_cf32_max_out",
             "execute_inplace_cf64_max_out", "execute_inplace_cf32_max_out"] + LC,
            [("n", int, 0), ("sign", int, 0)], None),
    "FFT2D": (spectral.FFT2D, (), dict(ny=64, nx=64, sign=-1, nthreads=1),
              ["reset", "execute_cf64", "execute_cf32", "execute_inplace_cf64", "execute_inplace_cf32",
               "execute_cf64_max_out", "execute_cf32_max_out", "execute_inplace_cf64_max_out",
               "execute_inplace_cf32_max_out"] + LC,
              [("ny", int, 0), ("nx", int, 0), ("sign", int, 0)], None),
    "Corr": (spectral.Corr, (REF,), dict(dwell=1, nthreads=1, n_out=0),
             ["reset", "execute", "execute_max_out"] + ST + LC,
             [("n", int, 0), ("n_out", int, 0), ("dwell", int, 0), ("count", int, 0)], None),
    "Corr2D": (spectral.Corr2D, (REF2,), dict(dwell=1, nthreads=1, ny_out=0, nx_out=0, col_out=-1),
               ["reset", "execute", "execute_max_out"] + ST + LC,
               [("ny", int, 0), ("nx", int, 0), ("ny_out", int, 0), ("nx_out", int, 0), ("n_out", int, 0),
                ("dwell", int, 0), ("count", int, 0), ("col_out", int, 0)], None),
    "CorrDetector": (spectral.CorrDetector, (REF,),
                     dict(dwell=1, noise_lo=0, noise_hi=2**64 - 1, noise_mode="mean", threshold=0.0, nthreads=1),
                     ["push", "reset"] + ST + LC,
                     [("n", int, 0), ("dwell", int, 0), ("count", int, 0), ("ring_cap", int, 0),
                      ("noise_lo", int, 0), ("noise_hi", int, 0), ("threshold", float, 0),
                      ("last_corr", type(None), 0)], None),
    "CorrDetector2D": (spectral.CorrDetector2D, (REF2,),
                       dict(dwell=1, noise_lo=0, noise_hi=2**64 - 1, noise_mode="mean", threshold=0.0, nthreads=1),
                       ["push", "reset"] + ST + LC,
                       [("n", int, 0), ("ny", int, 0), ("nx", int, 0), ("dwell", int, 0), ("count", int, 0),
                        ("ring_cap", int, 0), ("noise_lo", int, 0), ("noise_hi", int, 0), ("threshold", float, 0),
                        ("last_corr", type(None), 0)], None),
    "PSD": (spectral.PSD, (), dict(n=1024, fs=1.0, window="hann", beta=0.0, pad=1, full_scale=1.0, bits=0,
                                   mode="mean", alpha=0.1),
            ["accumulate", "accumulate_real", "reset", "psd_db", "psd_dbhz", "power_twosided", "power_onesided",
             "psd_db_max_out", "psd_dbhz_max_out", "power_twosided_max_out", "power_onesided_max_out",
             "band_power", "band_power_max_out", "total_band_power", "occupied_bw", "noise_floor", "snr",
             "sfdr"] + ST + LC,
            [("n", int, 0), ("nfft", int, 0), ("bits", int, 0), ("fs", float, 0), ("full_scale", float, 0),
             ("enbw", float, 0), ("rbw", float, 0), ("count", int, 0), ("mode", int, 0),
             ("skipped_frames", int, 0)], None),
    "CarrierAcquisition": (acquire.CarrierAcquisition, (8000.0, 1000.0),
                           dict(resolution_hz=0.0, zero_pad=4, window="hann", beta=0.0, psd_template=None,
                                pfa=0.001, pd=0.9, design_snr=2.0, sequential=True, max_n_blocks=100000),
                           ["steps", "reset"] + ST + LC,
                           [("ready", bool, 0), ("residual_hz", float, 0), ("n_blocks", int, 0),
                            ("dwell_target", int, 0), ("max_n_blocks", int, 0), ("nfft", int, 0)], None),
    "BerMeter": (ber.BerMeter, (), dict(m=4, target_errors=200, conf=0.99),
                 ["reset", "set_truth", "align", "score", "ser", "ber", "interval"] + ST + LC,
                 [(a, int, 0) for a in ("errors", "symbols", "bit_errors", "bits", "skipped", "target_errors",
                                        "m")] + [("conf", float, 0), ("enough", int, 0), ("lag", int, 0)] +
                 [(a, float, 0) for a in ("phase", "align_stat", "align_margin_db", "align_runner_db")] +
                 [(a, int, 0) for a in ("align_occurrences", "align_slips", "align_saturated", "align_ok")],
                 None),
    "FrameMeter": (ber.FrameMeter, (), dict(target_errors=200, conf=0.99),
                   ["reset", "add", "fer", "sync_miss"] + ST + LC,
                   [(a, int, 0) for a in ("frames", "sync_detected", "crc_passed", "errors", "enough")], None),
    "ConvEncoder": (coding.ConvEncoder, (POLY,), dict(k=7, invert=0),
                    ["reset", "encode", "encode_max_out"] + ST + LC, [],
                    "Build an encoder for the code the polynomials describe."),
    "Viterbi": (coding.Viterbi, (POLY,), dict(k=7, invert=0, depth=35),
                ["reset", "decode", "decode_max_out"] + ST + LC, [],
                "Build a decoder for the code the polynomials describe."),
    "ReedSolomon": (coding.ReedSolomon, (32,), dict(symbol_bits=8, field_poly=29, first_root=1, root_stride=1),
                    ["encode", "encode_max_out", "decode", "syndromes", "syndromes_max_out", "codeword_ok",
                     "generator"] + LC,
                    [(a, int, 0) for a in ("n", "k", "e", "nroots", "symbol_bits")],
                    "Create a codec for the code named by the five arguments."),
    "Interleaver": (coding.Interleaver, (4, 8), dict(unit_bits=1),
                    ["reset", "interleave", "interleave_max_out", "deinterleave", "deinterleave_max_out",
                     "deinterleave_soft", "deinterleave_soft_max_out"] + LC, IL_ATTRS,
                    "Build an interleaver over a rows x cols block of unit_bits units."),
    "Deinterleaver": (coding.Deinterleaver, (4, 8), dict(unit_bits=1),
                      ["reset", "deinterleave", "deinterleave_max_out", "deinterleave_soft",
                       "deinterleave_soft_max_out"] + LC, IL_ATTRS, "The RECEIVE face of the same interleaver."),
}
NAMES = sorted(TYPES)


def make(name, **kw):
    t, args, _, _, _, _ = TYPES[name]
    return t(*args, **kw)


def methods_of(t):
    return [k for k, v in vars(t).items() if type(v).__name__ == "method_descriptor"]


def attrs_of(t):
    return [k for k, v in vars(t).items() if type(v).__name__ == "getset_descriptor"]


def read_all(o, attrs):
    out = {}
    for a, _, _ in attrs:
        v = getattr(o, a)
        out[a] = "nan" if isinstance(v, float) and v != v else v
    return out


@pytest.mark.parametrize("name", NAMES)
def test_methods_and_attributes_in_table_order(name):
    t, _, _, methods, attrs, _ = TYPES[name]
    assert methods_of(t) == methods
    assert attrs_of(t) == [a for a, _, _ in attrs]


@pytest.mark.parametrize("name", NAMES)
def test_constructor_keywords_and_defaults(name):
    _, _, kw, _, attrs, _ = TYPES[name]
    a, b = make(name), make(name, **kw)          # every keyword by name, at its default
    assert read_all(a, attrs) == read_all(b, attrs)
    if hasattr(a, "get_state"):
        assert a.get_state() == b.get_state()


@pytest.mark.parametrize("name", NAMES)
def test_attribute_types_and_access(name):
    _, _, _, _, attrs, _ = TYPES[name]
    o = make(name)
    for a, typ, writable in attrs:
        v = getattr(o, a)
        assert type(v) is typ, (a, type(v))
        if writable:
            setattr(o, a, v)
            assert getattr(o, a) == v or v != v
            with pytest.raises(TypeError):
                delattr(o, a)
        else:
            with pytest.raises(AttributeError):
                setattr(o, a, v)


# Defaults the Parts fix beyond what the keywords show.
READBACK = [
    ("AGC", {}, dict(ref_db=0.0, loop_bw=0.0025, alpha=0.05, gain_db=0.0, applied_gain_db=0.0, decim=8,
                     clip_db=120.0)),
    ("LoopFilter", {}, dict(bn=0.01, zeta=0.707, t=1.0, integ=0.0)),
    ("Costas", {}, dict(bn=0.05, norm_freq=0.0, bn_fll=0.0, locked=False)),
    ("CarrierMpsk", {}, dict(bn=0.05, norm_freq=0.0, bn_fll=0.0, m=4)),
    ("CarrierNda", {}, dict(bn=0.01, norm_freq=0.0, m=4, n=4, sps=8, locked=False)),
    ("SymbolSync", {}, dict(bn=0.01, rate=4.0, locked=False)),
    ("RateSync", {}, dict(bn=0.01, locked=False, clipped=False)),
    ("Dll", {}, dict(bn=0.01, segments=1, symbol_window=0, locked=False)),
    ("MpskReceiver", {}, dict(m=4, sps=8.0, lock_time=-1, locked=0, lock=0.0, zeta=0.7071067811865476,
                              num_phases=64, bn_agc_ratio=0.05, lock_thresh=pytest.approx(0.07996199798482798, rel=1e-12),
                              timing_rate=8.0)),
    ("MpskReceiverR", {}, dict(m=4, sps=32.0, m_out=8)),
    ("BpskReceiver", {}, dict(m=2, sps=8.0, m_out=8)),
    ("FFT", {}, dict(n=1024, sign=-1)),
    ("FFT2D", {}, dict(ny=64, nx=64, sign=-1)),
    ("Corr", {}, dict(n=16, n_out=16, dwell=1, count=0)),
    ("Corr2D", {}, dict(ny=4, nx=8, ny_out=4, nx_out=8, n_out=32, dwell=1, count=0, col_out=-1)),
    ("CorrDetector", {}, dict(n=16, dwell=1, count=0, noise_lo=0, noise_hi=15, threshold=0.0, last_corr=None)),
    ("CorrDetector2D", {}, dict(n=32, ny=4, nx=8, noise_lo=0, noise_hi=31, threshold=0.0, last_corr=None)),
    ("PSD", {}, dict(n=1024, nfft=1024, bits=0, fs=1.0, full_scale=1.0, count=0, mode=0)),
    ("CarrierAcquisition", {}, dict(nfft=512, max_n_blocks=100000, ready=False, n_blocks=0)),
    ("BerMeter", {}, dict(m=4, target_errors=200, conf=0.99, errors=0, symbols=0, enough=0)),
    ("FrameMeter", {}, dict(frames=0, errors=0, enough=0)),
    ("ReedSolomon", {}, dict(n=255, k=223, e=16, nroots=32, symbol_bits=8)),
    ("Interleaver", {}, dict(rows=4, cols=8, unit_bits=1, block_bits=32, burst_len=4, separation=8)),
]


@pytest.mark.parametrize("name, kw, expect", READBACK, ids=[r[0] for r in READBACK])
def test_read_back_defaults(name, kw, expect):
    o = make(name, **kw)
    for a, v in expect.items():
        assert getattr(o, a) == v, a
    if name == "MpskReceiver":
        assert (round(o.sync_lock_thresh, 3), round(o.sync_lock_drop_thresh, 3)) == (0.165, 0.124)
        assert o.lock_drop_thresh == pytest.approx(0.03311025122312262, rel=1e-12)


# ---- documentation first lines ------------------------------------------------------
DOCS = {
    "AGC": {"step": "step(x) -> float _Complex", "steps": "steps(x[, out]) -> ndarray",
            "set_telemetry": "set_telemetry(tlm, prefix, decim) -> None",
            "reset": "Reset the AGC loop state to its post-create condition."},
    "LoopFilter": {"step": "step(x) -> double", "steps": "steps(x[, out]) -> ndarray",
                   "configure": "configure(bn, zeta, t) -> None", "reset": "reset() -> None"},
    "Costas": {"steps": "steps(x, out) -> ndarray", "steps_max_out": "steps_max_out() -> int",
               "set_telemetry": "set_telemetry(tlm, prefix, decim) -> None",
               "configure": "configure(bn, zeta) -> None",
               "configure_lock": "configure_lock(up_thresh, down_thresh, n_up, n_down) -> None",
               "reset": "reset() -> None"},
    "CarrierMpsk": {"steps": "steps(x, out) -> ndarray", "steps_max_out": "steps_max_out() -> int",
                    "configure": "configure(bn, zeta) -> None", "reset": "reset() -> None"},
    "Dll": {"steps": "steps(x, out) -> ndarray", "steps_max_out": "steps_max_out() -> int",
            "set_telemetry": "set_telemetry(tlm, prefix, decim) -> None", "configure": "configure(bn, zeta) -> None",
            "set_rate_aid": "set_rate_aid(rate_aid) -> None",
            "configure_lock": "configure_lock(pfa, n_looks, ref_snr_db) -> None",
            "configure_lock_raw": "configure_lock_raw(up_thresh, down_thresh, n_looks, alpha, n_up, n_down) -> None",
            "reset": "reset() -> None", "set_symbol_period": "set_symbol_period(partials_per_symbol) -> None",
            "set_lock_verify": "set_lock_verify(n_up, n_down) -> None",
            "set_code_phase": "set_code_phase(chips) -> None", "take_error_mean": "take_error_mean() -> float"},
    "SymbolSync": {"set_telemetry": "set_telemetry(tlm, prefix, decim) -> None",
                   "configure": "configure(bn, zeta) -> None",
                   "configure_lock": "configure_lock(rolloff, esno_min_db, pfa, pd) -> None",
                   "configure_lock_raw": "configure_lock_raw(avgs, up_thresh, down_thresh, n_up, n_down) -> None",
                   "reset": "reset() -> None"},
    "RateSync": {"set_telemetry": "set_telemetry(tlm, prefix, decim) -> None",
                 "configure": "configure(bn, zeta) -> None",
                 "configure_lock_raw": "configure_lock_raw(avgs, up_thresh, down_thresh, n_up, n_down) -> None",
                 "reset": "reset() -> None"},
    "CarrierNda": {"set_telemetry": "set_telemetry(tlm, prefix, decim) -> None",
                   "configure_lock": "configure_lock(up_thresh, down_thresh, n_up, n_down) -> None",
                   "reset": "reset() -> None"},
    "MpskReceiver": {"steps": "steps(x, out) -> ndarray", "steps_max_out": "steps_max_out() -> int",
                     "bits": "bits(x, out) -> ndarray",
                     "set_telemetry": "set_telemetry(tlm, prefix, decim) -> None", "reset": "reset() -> None"},
    "FFT": {"reset": "No-op reset (plans are immutable after creation).",
            "execute_cf64": "execute_cf64(x, out) -> ndarray", "execute_cf32": "execute_cf32(x, out) -> ndarray",
            "execute_inplace_cf64": "execute_inplace_cf64(x, out) -> ndarray",
            "execute_inplace_cf32": "execute_inplace_cf32(x, out) -> ndarray",
            "execute_ci16": "execute_ci16(iq) -> ndarray", "execute_ci8": "execute_ci8(iq) -> ndarray",
            "execute_cf64_max_out": "execute_cf64_max_out() -> int",
            "execute_cf32_max_out": "execute_cf32_max_out() -> int",
            "execute_inplace_cf64_max_out": "execute_inplace_cf64_max_out() -> int",
            "execute_inplace_cf32_max_out": "execute_inplace_cf32_max_out() -> int",
            "n": "Transform length (samples).", "sign": "-1 forward, +1 inverse."},
    "FFT2D": {"reset": "No-op reset (plans are immutable after creation).",
              "execute_cf64": "execute_cf64(x, out) -> ndarray", "execute_cf32_max_out": "execute_cf32_max_out() -> int",
              "ny": "Row count.", "nx": "Column count.", "sign": "-1 forward, +1 inverse."},
    "Corr": {"execute": "execute(x, out) -> ndarray", "execute_max_out": "execute_max_out() -> int",
             "n": "FFT / reference length (samples).", "n_out": "Output length (== n unless decoupled).",
             "dwell": "Integration depth; dump every dwell calls."},
    "Corr2D": {"execute": "execute(x, out) -> ndarray", "col_out": "Output column, or < 0 for the full map."},
    "CorrDetector": {"push": "push(x) -> list", "reset": "reset() -> None"},
    "CarrierAcquisition": {"steps": "steps(x) -> None"},
    "BerMeter": {"set_truth": "set_truth(truth) -> None",
                 "align": "align(rx, t0, n_marker, period, lag_span, pfa) -> int",
                 "score": "score(rx, lo, hi) -> int",
                 "ser": "ser() -> BerInterval record (p_hat, lo, hi, rel, conf, errors, symbols)",
                 "ber": "ber() -> BerInterval record (p_hat, lo, hi, rel, conf, errors, symbols)",
                 "interval": "interval(errors, symbols) -> BerInterval record (p_hat, lo, hi, rel, conf, errors, "
                             "symbols)"},
    "FrameMeter": {"add": "add(sync_ok, crc) -> None",
                   "fer": "fer() -> BerInterval record (p_hat, lo, hi, rel, conf, errors, symbols)",
                   "sync_miss": "sync_miss() -> BerInterval record (p_hat, lo, hi, rel, conf, errors, symbols)",
                   "reset": "Clear every counter; the configuration is untouched."},
    "ConvEncoder": {"encode": "encode(x, out) -> ndarray", "encode_max_out": "encode_max_out(n_in) -> int",
                    "reset": "Return the register to all-zero, keeping the code."},
    "Viterbi": {"decode": "decode(x, out) -> ndarray", "decode_max_out": "decode_max_out(n_in) -> int",
                "reset": "Return to the all-zero start state, discarding the traceback."},
    "ReedSolomon": {"encode": "encode(x, out) -> ndarray", "encode_max_out": "encode_max_out(n_in) -> int",
                    "decode": "decode(codeword) -> int", "syndromes": "syndromes(x, out) -> ndarray",
                    "syndromes_max_out": "syndromes_max_out(n_in) -> int",
                    "codeword_ok": "codeword_ok(codeword) -> int", "generator": "generator(out) -> int",
                    "n": "Symbols per codeword, `2^J - 1`.", "k": "Information symbols per codeword, `n - nroots`.",
                    "e": "Correctable symbols per codeword, `nroots / 2`.", "nroots": "Parity symbols per codeword, `2E`.",
                    "symbol_bits": "Symbol width `J`, in bits."},
    "Interleaver": {"interleave": "interleave(x, out) -> ndarray", "deinterleave": "deinterleave(x, out) -> ndarray",
                    "deinterleave_soft": "deinterleave_soft(x, out) -> ndarray",
                    "interleave_max_out": "interleave_max_out(n_in) -> int",
                    "deinterleave_max_out": "deinterleave_max_out(n_in) -> int",
                    "deinterleave_soft_max_out": "deinterleave_soft_max_out(n_in) -> int",
                    "reset": "No-op; an interleaver carries nothing between calls.",
                    "rows": "Interleaving depth -- codewords interleaved.", "cols": "Units per codeword.",
                    "unit_bits": "Bits per interleaved unit; 1 interleaves bits, 8 octets.",
                    "block_bits": "Bits in one block -- `rows * cols * unit_bits`. Every call takes a whole "
                                  "multiple of this."},
}
for _n in ("BpskReceiver", "MpskReceiverR"):
    DOCS[_n] = DOCS["MpskReceiver"]
DOCS["CorrDetector2D"] = DOCS["CorrDetector"]
DOCS["Deinterleaver"] = {k: v for k, v in DOCS["Interleaver"].items() if not k.startswith("interleave")}
SHARED_DOCS = {
    "__enter__": "Enter a context manager, returning this object.",
    "state_bytes": "Size in bytes of this object's serialized state.",
    "get_state": "Serialize this object's mutable state to bytes.",
    "set_state": "Restore mutable state from a `get_state()` blob.",
}


def first_line(obj):
    return (obj.__doc__ or "").split("\n")[0]


@pytest.mark.parametrize("name", NAMES)
def test_documentation_first_lines(name):
    t, _, _, methods, attrs, tdoc = TYPES[name]
    if tdoc is not None:
        assert first_line(t) == tdoc
    for m, line in DOCS.get(name, {}).items():
        assert first_line(vars(t)[m]) == line, m
    for m in methods:
        d = first_line(vars(t)[m])
        assert d, m
        if m in SHARED_DOCS:
            assert d == SHARED_DOCS[m]
        elif m == "__exit__":
            owner = "Interleaver" if name == "Deinterleaver" else name
            assert d == "Exit a context manager, releasing the %s." % owner
        elif m == "destroy":
            assert "release" in d.lower() and "at once" in d
        elif not d.startswith(m + "("):
            assert m == "reset", (m, d)          # reset may describe itself instead
    for a, _, _ in attrs:
        assert first_line(vars(t)[a]), a


def test_documentation_of_correlator_counts():
    assert "ny_out * nx_out — output element count." in vars(spectral.Corr2D)["n_out"].__doc__
    for t in (spectral.Corr, spectral.Corr2D):
        assert "0 to dwell - 1" in vars(t)["count"].__doc__
    d = vars(spectral.Corr2D)["execute_max_out"].__doc__
    assert "nx_out" in d and "ny" in d


def test_ber_interval_fields():
    t = ber.BerInterval
    assert t.__doc__ == ("Error-rate point estimate with an exact confidence interval: Clopper-Pearson for a fixed "
                         "window of N trials, Gamma/chi-square for a run stopped at its r-th error. Assert on `lo`, "
                         "never `p_hat`.")
    fields = [("p_hat", "Unbiased point estimate: `r/N` for a fixed window of N trials, `(r-1)/(N-1)` for a run "
                        "stopped at its r-th error."), ("lo", "Lower confidence limit."),
              ("hi", "Upper confidence limit."), ("rel", "Relative standard error `1/sqrt(r)`."),
              ("conf", "Confidence level used."), ("errors", "`r`."), ("symbols", "`N` (or bits, for a BER).")]
    assert t.n_sequence_fields == t.n_fields == 7
    for f, d in fields:
        assert vars(t)[f].__doc__ == d
    r = ber.BerMeter().interval(8, 20000)
    assert [type(v) for v in r] == [float] * 5 + [int] * 2
    assert tuple(r) == tuple(getattr(r, f) for f, _ in fields)


# ---- lifecycle and state ------------------------------------------------------------------
@pytest.mark.parametrize("name", NAMES)
def test_destroyed_guard_everywhere(name):
    t, _, _, methods, attrs, _ = TYPES[name]
    o = make(name)
    assert o.__enter__() is o
    assert o.destroy() is None and o.destroy() is None and o.__exit__(None, None, None) is None
    assert o.__enter__() is o
    for m in methods:
        if m in LC:
            continue
        f = getattr(o, m)
        try:
            f()
        except RuntimeError as e:
            assert str(e) == "destroyed", m
        except TypeError:        # a METH_O method needs its one argument first
            with pytest.raises(RuntimeError, match="^destroyed$"):
                f(b"")
        else:
            pytest.fail("%s ran on a destroyed %s" % (m, name))
    for a, _, writable in attrs:
        with pytest.raises(RuntimeError, match="^destroyed$"):
            getattr(o, a)
        if writable:
            with pytest.raises(RuntimeError, match="^destroyed$"):
                setattr(o, a, 0)


@pytest.mark.parametrize("name", [n for n in NAMES if "set_state" in TYPES[n][3]])
def test_state_method_errors(name):
    o = make(name)
    blob = o.get_state()
    assert type(blob) is bytes and len(blob) == o.state_bytes()
    assert blob[6] == 1 and int.from_bytes(blob[8:12], "little") == len(blob)
    with pytest.raises(TypeError, match="^set_state expects bytes$"):
        o.set_state(bytearray(blob))
    with pytest.raises(ValueError, match="^state blob size mismatch$"):
        o.set_state(blob + b"\0")
    with pytest.raises(ValueError, match="^set_state rejected the blob$"):
        o.set_state(b"XXXX" + blob[4:])
    with pytest.raises(ValueError, match="^set_state rejected the blob$"):
        o.set_state(bytes(len(blob)))

    class B(bytes):
        pass
    assert o.set_state(B(blob)) is None
    assert o.get_state() == blob


@pytest.mark.parametrize("name", [n for n in NAMES if "set_telemetry" in TYPES[n][3]])
def test_set_telemetry_errors(name, tlm):
    o = make(name)
    assert o.set_telemetry(tlm, "p") is None
    with pytest.raises(ValueError, match=r"^set_telemetry failed \(rc=-4\)$"):
        o.set_telemetry(tlm, "p", 0)
    assert o.set_telemetry(None, "p") is None
    assert o.set_telemetry(tlm=None, prefix="p", decim=1) is None


# ---- construction failures ----------------------------------------------------------
ENUM = "%s must be one of %s, got '%s'"
CREATE_ERRORS = [
    ("LoopFilter", (), dict(t=0.0), ValueError, "t must be in (0, inf), got 0"),
    ("Dll", (np.zeros(0, np.uint8),), {}, ValueError, "len(code) must be in [1, 2147483648] (at sps 2), got 0"),
    ("Dll", (CODE,), dict(segments=0), ValueError, "segments must be in [1, 1048576], got 0"),
    ("SymbolSync", (), dict(order="quartic"), ValueError,
     ENUM % ("order", '"linear", "parabolic", "cubic"', "quartic")),
    ("SymbolSync", (), dict(ted="mm"), ValueError, ENUM % ("ted", '"gardner", "dttl"', "mm")),
    ("RateSync", (), dict(pulse="rect"), ValueError, ENUM % ("pulse", '"iandd", "rrc"', "rect")),
    ("RateSync", (), dict(ted="x"), ValueError, ENUM % ("ted", '"gardner", "dttl"', "x")),
    ("RateSync", (), dict(m=3), ValueError, "m must be in {2, 4, 6, 8}, got 3"),
    ("CarrierMpsk", (), dict(m=3), ValueError, "m must be in {2, 4, 8}, got 3"),
    ("CarrierNda", (), dict(m=3), ValueError, "m must be in {2, 4, 8}, got 3"),
    ("MpskReceiver", (), dict(pulse="rect"), ValueError, ENUM % ("pulse", '"iandd", "rrc"', "rect")),
    ("MpskReceiver", (), dict(m=3), ValueError, "m must be in {2, 4, 8}, got 3"),
    ("MpskReceiverR", (), dict(sps=16.0, m_out=8), ValueError,
     "sps must be in (16, inf) for m_out 8 (the real input runs behind a 2:1 halfband), got 16"),
    ("BpskReceiver", (8e6, 0.0), {}, ValueError, "symbol_rate_hz must be in (0, 4000000] (half of sample_rate_hz), got 0"),
    ("FFT", (), dict(n=0), ValueError, "n must be in [1, 268435456], got 0"),
    ("FFT2D", (), dict(ny=0), ValueError, "ny must be in [1, 268435456], got 0"),
    ("Corr", (np.zeros(0, C64),), {}, ValueError, "ref length must be in [1, 268435456], got 0"),
    ("Corr", (REF,), dict(n_out=8), ValueError, "n_out must be in [%d, 268435456] or 0 (native), got 8" % len(REF)),
    ("Corr2D", (REF,), {}, ValueError, "ref must be a 2-D (ny, nx) array"),
    ("Corr2D", (REF2,), dict(dwell=0), ValueError, "dwell must be in [1, 18446744073709551615], got 0"),
    ("CorrDetector", (np.zeros(0, C64),), {}, ValueError, "ref length must be in [1, 134217728], got 0"),
    ("CorrDetector", (REF,), dict(noise_mode="avg"), ValueError,
     ENUM % ("noise_mode", '"mean", "median", "min", "max"', "avg")),
    ("CorrDetector2D", (REF,), {}, ValueError, "ref must be a 2-D array"),
    ("CorrDetector2D", (REF2,), dict(dwell=0), ValueError, "dwell must be in [1, 18446744073709551615], got 0"),
    ("PSD", (), dict(n=1), ValueError, "n must be in [2, 67108864], got 1"),
    ("PSD", (), dict(window="flat"), ValueError, ENUM % ("window", '"hann", "kaiser", "blackman-harris"', "flat")),
    ("PSD", (), dict(mode="avg"), ValueError, ENUM % ("mode", '"mean", "exp", "maxhold", "minhold"', "avg")),
    ("CarrierAcquisition", (8000.0, 1000.0), dict(pfa=1.0), ValueError, "pfa must be in (0, 1), got 1"),
    ("CarrierAcquisition", (8000.0, 1000.0), dict(psd_template=np.ones(100, np.float32)), ValueError,
     "len(psd_template) must be in {0, 512} (none or nfft), got 100"),
    ("CarrierAcquisition", (8000.0, 1000.0), dict(window="flat"), ValueError,
     ENUM % ("window", '"hann", "kaiser", "blackman-harris"', "flat")),
    ("BerMeter", (), dict(m=3), ValueError, "m must be in {2, 4, 8}, got 3"),
    ("BerMeter", (), dict(conf=1.0), ValueError, "conf must be in (0, 1), got 1"),
    ("FrameMeter", (), dict(conf=-0.5), ValueError, "conf must be in (0, 1), got -0.5"),
    ("ConvEncoder", (POLY,), dict(k=1), ValueError, "k must be in [2, 9], got 1"),
    ("Viterbi", (POLY,), dict(k=10), ValueError, "k must be in [2, 9], got 10"),
    ("ReedSolomon", (3,), {}, ValueError,
     "nroots must be in {2, 4, ..., 64} and below 2**symbol_bits - 1 = 255, got 3"),
    ("Interleaver", (), {}, ValueError, "rows must be in [1, 9223372036854775807], got 0"),
    ("Deinterleaver", (4, 0), {}, ValueError, "cols must be in [1, 9223372036854775807], got 0"),
]
RX_SENTENCE = (
    "MpskReceiver: invalid parameter (need m in {2,4,8}, sps >= m_out -- sps > 2*m_out on the real-input "
    "MpskReceiverR, whose cascade runs behind a 2:1 halfband, m_out even in [2, 8], 0 <= rrc_beta <= 1, "
    "rrc_span >= 1, num_phases a power of two >= 2, bn >= 0, zeta > 0, 0 < bn_agc_ratio < 1)")


@pytest.mark.parametrize("name, args, kw, exc, text", CREATE_ERRORS, ids=[c[0] for c in CREATE_ERRORS])
def test_construction_errors(name, args, kw, exc, text):
    t = TYPES[name][0]
    if text is None and "Receiver" in name:
        text = RX_SENTENCE
    with pytest.raises(exc) as ei:
        t(*args, **kw)
    assert str(ei.value) == text
    # a failed re-initialisation leaves the object empty, unless the arguments
    # were refused before anything was created: then it keeps its record
    o = make(name)
    with pytest.raises(exc):
        o.__init__(*args, **kw)
    attrs = TYPES[name][4]
    probe = (lambda: getattr(o, attrs[0][0])) if attrs else o.reset
    if exc is ValueError and (" must be one of " in text or " must be in " in text or "2-D" in text):
        probe()
    else:
        with pytest.raises(RuntimeError, match="^destroyed$"):
            probe()


# ---- output arrays ----------------------------------------------------------------------
# (name, method, x, output dtype, family A or the need of B, B0, B', B'')
BLOCKS = [
    ("AGC", "steps", np.ones(64, C64), C64, "A"),
    ("LoopFilter", "steps", np.ones(64), np.float64, "A"),
    ("Costas", "steps", np.ones(64, C64), C64, 64),
    ("CarrierMpsk", "steps", np.ones(64, C64), C64, 64),
    ("CarrierNda", "steps", np.ones(64, C64), C64, 64),
    ("SymbolSync", "steps", np.ones(64, C64), C64, 64),
    ("RateSync", "steps", np.ones(64, C64), C64, 64),
    ("Dll", "steps", np.ones(64, C64), C64, 64),
    ("MpskReceiver", "steps", np.ones(64, C64), C64, 64),
    ("MpskReceiver", "bits", np.ones(64, C64), np.uint8, 128),      # log2(m) bits per symbol
    ("MpskReceiverR", "steps", np.ones(64, np.float32), C64, 64),
    ("FFT", "execute_cf32", np.ones(1024, C64), C64, 1024),
    ("FFT", "execute_inplace_cf64", np.ones(1024), np.complex128, 1024),
    ("FFT2D", "execute_cf64", np.ones(4096), np.complex128, 4096),
    ("Corr", "execute", np.ones(16, C64), C64, 16),
    ("Corr2D", "execute", np.ones(32, C64), C64, 32),
    ("PSD", "psd_db", None, np.float32, 1024),
    ("ConvEncoder", "encode", np.ones(10, np.uint8), np.uint8, 20),
    ("Viterbi", "decode", np.ones(100, np.float32), np.uint8, 16),         # 50 groups less depth - 1
    ("ReedSolomon", "encode", np.ones(223, np.uint8), np.uint8, 255),
    ("ReedSolomon", "syndromes", np.ones(255, np.uint8), np.uint8, 32),
    ("Interleaver", "interleave", np.ones(32, np.uint8), np.uint8, 32),
    ("Deinterleaver", "deinterleave_soft", np.ones(32, np.float32), np.float32, 32),
]
OUT_TYPE = "^out must be a writable, C-contiguous ndarray of the output dtype$"


@pytest.mark.parametrize("name, method, x, dt, fam", BLOCKS, ids=["%s.%s" % b[:2] for b in BLOCKS])
def test_out_errors(name, method, x, dt, fam):
    o = make(name)
    f = getattr(o, method)
    args = (x,) if x is not None else (1,)
    big = np.zeros(8192, dt)
    ro = big.copy()
    ro.flags.writeable = False
    wrong = np.zeros(8192, np.int16)
    fortran = np.zeros((2, 4096), dt, order="F")
    for bad in (ro, wrong, fortran, list(big[:4])):
        with pytest.raises(TypeError, match=OUT_TYPE):
            f(*args, out=bad)
    n = 64 if x is None else x.size
    if fam == "A":
        with pytest.raises(ValueError, match=r"^out length 0 != input length %d$" % n):
            f(*args, out=np.zeros(0, dt))
    else:
        with pytest.raises(ValueError, match=r"^out has 1 elements, need >= %d$" % fam):
            f(*args, out=np.zeros(1, dt))


# ---- keywords of methods and functions ----------------------------------------------------
def _u8(n):
    return np.zeros(n, np.uint8)


# (what is called, keyword arguments); each call must parse
KEYWORD_CALLS = [
    (lambda: agc.settling_samples, dict(loop_bw=0.0025, alpha=0.05, gain_err_db=0.5, tol_db=1.0)),
    (lambda: agc.AGC().steps, dict(x=np.ones(4, C64), out=None)),
    (lambda: track.LoopFilter().steps, dict(x=np.ones(4), out=None)),
    (lambda: track.LoopFilter().configure, dict(bn=0.01, zeta=0.7, t=1.0)),
    (lambda: track.Costas().configure, dict(bn=0.01, zeta=0.7)),
    (lambda: track.Costas().configure_lock, dict(up_thresh=0.8, down_thresh=0.7, n_up=3, n_down=4)),
    (lambda: track.Costas().set_telemetry, dict(tlm=None, prefix="c", decim=1)),
    (lambda: track.Dll(CODE).steps, dict(x=np.ones(4, C64), out=None)),
    (lambda: track.Dll(CODE).configure, dict(bn=0.01, zeta=0.7)),
    (lambda: track.Dll(CODE).set_rate_aid, dict(rate_aid=0.0)),
    (lambda: track.Dll(CODE).configure_lock, dict(pfa=1e-3, n_looks=10, ref_snr_db=0.0)),
    (lambda: track.Dll(CODE).configure_lock, dict(pfa=1e-3, n_looks=10)),
    (lambda: track.Dll(CODE).configure_lock_raw, dict(up_thresh=1.0, down_thresh=0.5, n_looks=10, alpha=0.1,
                                                      n_up=2, n_down=2)),
    (lambda: track.Dll(CODE).set_symbol_period, dict(partials_per_symbol=0.0)),
    (lambda: track.Dll(CODE).set_lock_verify, dict(n_up=1, n_down=1)),
    (lambda: track.Dll(CODE).set_code_phase, dict(chips=1.0)),
    (lambda: track.SymbolSync().configure, dict(bn=0.01, zeta=0.7)),
    (lambda: track.SymbolSync().configure_lock, dict(rolloff=0.35, esno_min_db=10.0, pfa=1e-3, pd=0.9)),
    (lambda: track.SymbolSync().configure_lock_raw, dict(avgs=10, up_thresh=0.3, down_thresh=0.3, n_up=1, n_down=8)),
    (lambda: track.RateSync().configure, dict(bn=0.01, zeta=0.7)),
    (lambda: track.RateSync().configure_lock_raw, dict(avgs=10, up_thresh=0.3, down_thresh=0.3, n_up=1, n_down=8)),
    (lambda: track.CarrierMpsk().configure, dict(bn=0.01, zeta=0.7)),
    (lambda: track.CarrierNda().configure_lock, dict(up_thresh=0.5, down_thresh=0.4, n_up=3, n_down=4)),
    (lambda: track.MpskReceiver().bits, dict(x=np.ones(4, C64), out=None)),
    (lambda: spectral.kaiser_enbw, dict(w=np.ones(8, np.float32))),
    (lambda: spectral.kaiser_window, dict(w=np.ones(8, np.float32), beta=6.0)),
    (lambda: spectral.kaiser_beta_for_sidelobe, dict(atten_db=60.0)),
    (lambda: spectral.hann_window, dict(w=np.ones(8, np.float32))),
    (lambda: spectral.blackman_harris_window, dict(w=np.ones(8, np.float32))),
    (lambda: spectral.magnitude_db_cf32, dict(x=np.ones(8, C64), lin_floor=1e-12, offset_db=0.0)),
    (lambda: spectral.magnitude_db_cf64, dict(x=np.ones(8), lin_floor=1e-12, offset_db=0.0)),
    (lambda: spectral.find_peaks_f32, dict(db=np.ones(8, np.float32), n_peaks=2, min_db=-30.0)),
    (lambda: spectral.obw_from_power, dict(pwr=np.ones(8), fs=1.0, frac=0.5)),
    (lambda: spectral.noise_floor_db, dict(db=np.ones(8, np.float32))),
    (lambda: spectral.FFT(n=16).execute_cf32, dict(x=np.ones(16, C64), out=None)),
    (lambda: spectral.Corr(ref=REF).execute, dict(x=np.ones(16, C64), out=None)),
    (lambda: spectral.Corr2D(ref=REF2).execute, dict(x=np.ones(32, C64), out=None)),
    (lambda: spectral.PSD(n=16).accumulate, dict(x=np.ones(16, C64))),
    (lambda: spectral.PSD(n=16).accumulate_real, dict(x=np.ones(16, np.float32))),
    (lambda: spectral.PSD(n=16).psd_db, dict(count=1, out=None)),
    (lambda: spectral.PSD(n=16).band_power, dict(bands=np.ones(2), out=None)),
    (lambda: spectral.PSD(n=16).total_band_power, dict(bands=np.ones(2))),
    (lambda: spectral.PSD(n=16).occupied_bw, dict(fraction=0.9)),
    (lambda: spectral.PSD(n=16).snr, dict(lo_hz=0.0, hi_hz=0.1)),
    (lambda: spectral.PSD(n=16).sfdr, dict(min_db=-100.0)),
    (lambda: acquire.CarrierAcquisition(sample_rate_hz=8000.0, symbol_rate_hz=1000.0).steps, dict(x=np.ones(16, C64))),
    (lambda: ber.BerMeter().set_truth, dict(truth=_u8(8))),
    (lambda: ber.BerMeter().align, dict(rx=np.ones(8, C64), t0=0, n_marker=0, period=0, lag_span=0, pfa=0.0)),
    (lambda: ber.BerMeter().score, dict(rx=np.ones(8, C64), lo=0, hi=0)),
    (lambda: ber.BerMeter().interval, dict(errors=1, symbols=10)),
    (lambda: ber.FrameMeter().add, dict(sync_ok=1, crc=1)),
    (lambda: ber.ber_theory_ser, dict(m=4, esn0=1.0)),
    (lambda: ber.ber_theory_ber, dict(m=4, esn0=1.0)),
    (lambda: ber.ber_esn0_db_for_ser, dict(m=4, ser=1e-3)),
    (lambda: ber.ber_evm_scatter_floor_db, dict(m=4)),
    (lambda: ber.ber_settle_syms, dict(bn_timing=0.01, bn_carrier=0.01)),
    (lambda: ber.ber_lock_symbol, dict(flags=np.ones(8, np.uint8), sustain=200, min_frac=0.9)),
    (lambda: ber.ber_evm_db, dict(rx=np.ones(8, C64), lo=0, hi=0, m=4)),
    (lambda: ber.ber_settle_from, dict(budget=10, timing_lock=-1, carrier_lock=-1)),
    (lambda: coding.ConvEncoder(poly=POLY, k=7, invert=0).encode, dict(x=_u8(4), out=None)),
    (lambda: coding.Viterbi(poly=POLY, k=7, invert=0, depth=10).decode, dict(x=np.ones(4, np.float32), out=None)),
    (lambda: coding.ReedSolomon(nroots=32).encode, dict(x=_u8(223), out=None)),
    (lambda: coding.ReedSolomon(nroots=32).decode, dict(codeword=_u8(255))),
    (lambda: coding.ReedSolomon(nroots=32).syndromes, dict(x=_u8(255), out=None)),
    (lambda: coding.ReedSolomon(nroots=32).codeword_ok, dict(codeword=_u8(255))),
    (lambda: coding.ReedSolomon(nroots=32).generator, dict(out=_u8(33))),
    (lambda: coding.Interleaver(rows=2, cols=2, unit_bits=1).interleave, dict(x=_u8(4), out=None)),
    (lambda: coding.Deinterleaver(rows=2, cols=2, unit_bits=1).deinterleave_soft,
     dict(x=np.ones(4, np.float32), out=None)),
]


@pytest.mark.parametrize("i", range(len(KEYWORD_CALLS)))
def test_keywords(i):
    get, kw = KEYWORD_CALLS[i]
    f = get()
    f(**kw)
    if len(kw) > 1:                     # and positionally, in keyword order
        f(*kw.values())


# ---- the types' own error texts ---------------------------------------------------------
W_TYPE = "w must be a writable, C-contiguous ndarray of the output dtype"
OWN_ERRORS = [
    (lambda: coding.Interleaver(2, 2).interleave(_u8(5)), ValueError,
     "interleave: length 5 is not a whole number of blocks of block_bits = 4"),
    (lambda: coding.Interleaver(2, 2).deinterleave(_u8(6)), ValueError,
     "deinterleave: length 6 is not a whole number of blocks of block_bits = 4"),
    (lambda: coding.Deinterleaver(2, 2).deinterleave_soft(np.ones(5, np.float32)), ValueError,
     "deinterleave_soft: length 5 is not a whole number of blocks of block_bits = 4"),
    (lambda: coding.ReedSolomon(32).decode(np.zeros(255, np.int8)), TypeError,
     "codeword must be a writable, C-contiguous ndarray of the output dtype"),
    (lambda: coding.ReedSolomon(32).generator(np.zeros(33, np.int8)), TypeError,
     "out must be a writable, C-contiguous ndarray of the output dtype"),
    (lambda: ber.BerMeter().set_truth(np.array([5], np.uint8)), ValueError, "set_truth failed (rc=-4)"),
    (lambda: ber.BerMeter().set_truth(_u8(0)), ValueError, "set_truth failed (rc=-4)"),
    (lambda: track.Dll(CODE).set_symbol_period(1.0), ValueError, "set_symbol_period failed (rc=-4)"),
    (lambda: track.Dll(CODE).set_lock_verify(0, 1), ValueError, "set_lock_verify failed (rc=-4)"),
    (lambda: track.Dll(CODE).configure_lock(2.0, 10), ValueError, "configure_lock failed (rc=-4)"),
    (lambda: track.SymbolSync().configure_lock(0.35, 10.0, 2.0, 0.9), ValueError, "pfa must be in (0, 1), got 2"),
    (lambda: spectral.hann_window(np.zeros(8)), TypeError, W_TYPE),
    (lambda: spectral.kaiser_window(np.zeros(8, np.float32)[::2], 1.0), TypeError, W_TYPE),
    (lambda: spectral.blackman_harris_window([0.0] * 8), TypeError, W_TYPE),
]


@pytest.mark.parametrize("i", range(len(OWN_ERRORS)))
def test_own_error_texts(i):
    f, exc, text = OWN_ERRORS[i]
    with pytest.raises(exc) as ei:
        f()
    assert str(ei.value) == text


def test_small_fixed_results():
    for n in ("Costas", "SymbolSync", "RateSync", "CarrierMpsk", "CarrierNda", "MpskReceiver", "MpskReceiverR",
              "BpskReceiver", "Dll"):
        assert make(n).steps_max_out() == 0
    m = ber.BerMeter()
    assert type(m.ser(1, 2)) is type(m.ber("x")) is ber.BerInterval     # arguments ignored
    assert type(ber.FrameMeter().fer(1)) is type(ber.FrameMeter().sync_miss()) is ber.BerInterval
    assert spectral.PSD(n=16).psd_db() is None                           # B0 before a frame
    assert spectral.PSD(n=16).band_power(np.ones(2)).size == 0           # B: empty, not None
    assert spectral.Corr(REF, dwell=2).execute(REF) is None
    rec = spectral.CorrDetector(REF).push(REF)
    assert [type(v) for v in rec[0]] == [int, float, float, float]
    rec = spectral.CorrDetector2D(REF2).push(REF2)
    assert [type(v) for v in rec[0]] == [int, int, float, float, float]
    assert make("AGC").step(4.0) == 4 + 0j and make("AGC").applied_gain_db == 0.0


# name -> (magic, version, fixed size or None)
BLOBS = {"AGC": (b"AGC ", 3, 120), "LoopFilter": (b"LPFL", 1, 64), "Costas": (b"CSTS", 3, 232),
         "CarrierMpsk": (b"CMPK", 1, 192), "SymbolSync": (b"SYNC", 5, 304), "RateSync": (b"RATS", 2, None),
         "Dll": (b"DLL ", 13, None), "CarrierNda": (b"CNDA", 5, 768), "MpskReceiver": (b"MPSK", 6, None),
         "BpskReceiver": (b"MPSK", 6, None), "MpskReceiverR": (b"MPSR", 2, None), "Corr": (b"CORR", 1, None),
         "Corr2D": (b"CR2D", 1, None), "CorrDetector": (b"DET1", 1, None), "CorrDetector2D": (b"DET2", 1, None),
         "PSD": (b"PSD ", 1, None), "CarrierAcquisition": (b"CAQR", 1, None), "BerMeter": (b"BERM", 1, 64),
         "FrameMeter": (b"FRMM", 1, 48), "ConvEncoder": (b"CVEN", 1, 56), "Viterbi": (b"VTRB", 1, None)}


def test_blob_magics_versions_and_sizes():
    assert sorted(BLOBS) == sorted(n for n in NAMES if "get_state" in TYPES[n][3])
    for n, (magic, version, size) in BLOBS.items():
        b = make(n).get_state()
        assert b[:4] == magic and int.from_bytes(b[4:6], "little") == version, n
        assert size is None or len(b) == size, n
