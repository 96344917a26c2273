"""Hostile use of every stateful or block type of track, spectral, acquire,
ber and coding, as a caller could attack it from Python: mutated state blobs,
extreme numbers for every constructor argument, setter and numeric method,
and block calls with empty, short, foreign, strided, misaligned, read-only
or overlapping arrays.  Every case must end in the type's own error or in a
working object: never a crash, a hang, a wrap or a huge allocation."""
import math
import random
import re
import struct

import numpy as np
import pytest

from conftest import SANITIZED, blob_set
from orvane import acquire, ber, coding, spectral, telemetry, track

C64, C128, F32, F64, U8, I8, I16 = (np.complex64, np.complex128, np.float32, np.float64, np.uint8, np.int8,
                                    np.int16)
REFUSALS = (ValueError, OverflowError, MemoryError, TypeError)
HOSTILE = [math.nan, math.inf, -math.inf, 1e308, -1e308, 1e-320, -0.5, 0.5, -1, 0, 1, 3, 2**31, 2**32, 2**32 + 3,
           2**63, 2**64, 2**64 + 3, -2**63, 10**30]


def sig(n, dtype, seed=1):
    g = np.random.default_rng(seed)
    kind = np.dtype(dtype).kind
    if kind == "c":
        return (g.standard_normal(n) + 1j * g.standard_normal(n)).astype(dtype)
    if kind in "ui":
        return g.integers(0, 2 if dtype == U8 else 100, n).astype(dtype)
    return g.standard_normal(n).astype(dtype)


REF = sig(32, C64, 7)
REF2 = sig(64, C64, 8).reshape(8, 8)
CODE = sig(63, U8, 3)
K7 = [0o171, 0o133]
TRUTH = np.random.default_rng(5).integers(0, 4, 256)
RX = np.exp(1j * (np.pi / 2 * TRUTH + np.pi / 4)).astype(C64)


def ber_meter():
    b = ber.BerMeter(m=4)
    b.set_truth(TRUTH.astype(U8))
    return b


def ber_work(b):
    b.score(RX, 0, 256)
    b.align(RX, 0, 32, 256, 8, 1e-3)
    b.score(RX, 0, 256)


def frame_work(f):
    for i in range(12):
        f.add(i % 3 != 0, i % 5 != 0)
    f.fer()
    f.sync_miss()


# name: (factory, work (a short processing run), constructor (callable, fixed keywords, numeric keywords))
TYPES = {
    "LoopFilter": (lambda: track.LoopFilter(0.02), lambda o: o.steps(sig(64, F64)),
                   (track.LoopFilter, {}, ["bn", "zeta", "t"])),
    "Costas": (lambda: track.Costas(tsamps=4, bn_fll=0.01), lambda o: o.steps(sig(128, C64)),
               (track.Costas, {}, ["bn", "zeta", "init_norm_freq", "tsamps", "bn_fll"])),
    "CarrierMpsk": (lambda: track.CarrierMpsk(tsamps=4, m=4), lambda o: o.steps(sig(128, C64)),
                    (track.CarrierMpsk, {}, ["bn", "zeta", "init_norm_freq", "tsamps", "bn_fll", "m"])),
    "CarrierNda": (lambda: track.CarrierNda(), lambda o: o.steps(sig(128, C64)),
                   (track.CarrierNda, {}, ["bn", "zeta", "init_norm_freq", "sps", "n", "m"])),
    "Dll": (lambda: track.Dll(CODE, segments=3), lambda o: o.steps(sig(2 * 63 * 2, C64)),
            (track.Dll, {"code": CODE}, ["sps", "init_chip", "bn", "zeta", "spacing", "segments"])),
    "SymbolSync": (lambda: track.SymbolSync(sps=4), lambda o: o.steps(sig(128, C64)),
                   (track.SymbolSync, {}, ["sps", "bn", "zeta"])),
    "RateSync": (lambda: track.RateSync(sps=8.0), lambda o: o.steps(sig(256, C64)),
                 (track.RateSync, {"sps": 8.0}, ["sps", "beta", "span", "m", "num_phases", "bn", "zeta"])),
    "MpskReceiver": (lambda: track.MpskReceiver(pulse="rrc"), lambda o: (o.steps(sig(256, C64)), o.bits(sig(128, C64))),
                     (track.MpskReceiver, {}, ["m", "sps", "m_out", "rrc_beta", "rrc_span", "bn_carrier", "zeta",
                                               "bn_timing", "lock_thresh", "init_norm_freq", "differential",
                                               "num_phases", "agc", "bn_agc_ratio"])),
    "BpskReceiver": (lambda: track.BpskReceiver(8e6, 1e6), lambda o: (o.steps(sig(256, C64)), o.bits(sig(128, C64))),
                     (track.BpskReceiver, {"sample_rate_hz": 8e6, "symbol_rate_hz": 1e6},
                      ["sample_rate_hz", "symbol_rate_hz", "carrier_freq_hz", "rrc_beta", "rrc_span", "bn_carrier",
                       "bn_timing", "differential", "agc"])),
    "MpskReceiverR": (lambda: track.MpskReceiverR(sps=16.0),
                      lambda o: (o.steps(sig(512, F32)), o.bits(sig(256, F32))),
                      (track.MpskReceiverR, {}, ["m", "sps", "m_out", "rrc_beta", "rrc_span", "bn_carrier", "zeta",
                                                 "bn_timing", "lock_thresh", "init_norm_freq", "differential",
                                                 "num_phases", "agc", "bn_agc_ratio"])),
    "Corr": (lambda: spectral.Corr(REF, dwell=2), lambda o: [o.execute(sig(32, C64, s)) for s in range(3)],
             (spectral.Corr, {"ref": REF}, ["dwell", "nthreads", "n_out"])),
    "Corr2D": (lambda: spectral.Corr2D(REF2, dwell=2),
               lambda o: [o.execute(sig(64, C64, s).reshape(8, 8)) for s in range(3)],
               (spectral.Corr2D, {"ref": REF2}, ["dwell", "nthreads", "ny_out", "nx_out", "col_out"])),
    "CorrDetector": (lambda: spectral.CorrDetector(REF, dwell=2), lambda o: o.push(sig(200, C64)),
                     (spectral.CorrDetector, {"ref": REF}, ["dwell", "noise_lo", "noise_hi", "threshold", "nthreads"])),
    "CorrDetector2D": (lambda: spectral.CorrDetector2D(REF2, dwell=2), lambda o: o.push(sig(300, C64)),
                       (spectral.CorrDetector2D, {"ref": REF2},
                        ["dwell", "noise_lo", "noise_hi", "threshold", "nthreads"])),
    "PSD": (lambda: spectral.PSD(64, mode="exp", alpha=0.5),
            lambda o: (o.accumulate(sig(200, C64)), o.psd_db(), o.noise_floor()),
            (spectral.PSD, {"n": 64}, ["n", "fs", "beta", "pad", "full_scale", "bits", "alpha"])),
    "FFT": (lambda: spectral.FFT(48), lambda o: o.execute_cf32(sig(48, C64)),
            (spectral.FFT, {"n": 48}, ["n", "sign", "nthreads"])),
    "FFT2D": (lambda: spectral.FFT2D(4, 6), lambda o: o.execute_cf32(sig(24, C64)),
              (spectral.FFT2D, {"ny": 4, "nx": 6}, ["ny", "nx", "sign", "nthreads"])),
    "CarrierAcquisition": (lambda: acquire.CarrierAcquisition(8000.0, 1000.0), lambda o: o.steps(sig(2048, C64)),
                           (acquire.CarrierAcquisition, {"sample_rate_hz": 8000.0, "symbol_rate_hz": 1000.0},
                            ["sample_rate_hz", "symbol_rate_hz", "resolution_hz", "zero_pad", "beta", "pfa", "pd",
                             "design_snr", "max_n_blocks"])),
    "BerMeter": (ber_meter, ber_work, (ber.BerMeter, {}, ["m", "target_errors", "conf"])),
    "FrameMeter": (lambda: ber.FrameMeter(), frame_work, (ber.FrameMeter, {}, ["target_errors", "conf"])),
    "ReedSolomon": (lambda: coding.ReedSolomon(32), lambda o: o.encode(np.zeros(223, U8)),
                    (coding.ReedSolomon, {"nroots": 32},
                     ["nroots", "symbol_bits", "field_poly", "first_root", "root_stride"])),
    "Interleaver": (lambda: coding.Interleaver(rows=3, cols=4, unit_bits=2), lambda o: o.interleave(sig(48, U8)),
                    (coding.Interleaver, {"rows": 3, "cols": 4}, ["rows", "cols", "unit_bits"])),
    "Deinterleaver": (lambda: coding.Deinterleaver(rows=3, cols=4), lambda o: o.deinterleave(sig(12, U8)),
                      (coding.Deinterleaver, {"rows": 3, "cols": 4}, ["rows", "cols", "unit_bits"])),
    "Viterbi": (lambda: coding.Viterbi(K7, k=7, depth=35), lambda o: o.decode(sig(200, F32)),
                (coding.Viterbi, {"poly": K7}, ["k", "invert", "depth"])),
    "ConvEncoder": (lambda: coding.ConvEncoder(K7), lambda o: o.encode(sig(50, U8)),
                    (coding.ConvEncoder, {"poly": K7}, ["k", "invert"])),
}
# Other configurations whose state takes other paths: name: (factory, work)
ALTERNATES = {
    "Dll-symbol-period": (lambda: track.Dll(CODE, segments=4), lambda o: (
        o.set_symbol_period(5.5) if not o.symbol_window else None, o.steps(sig(63 * 2 * 3, C64)))),
    "SymbolSync-dttl-cubic": (lambda: track.SymbolSync(sps=5, ted="dttl", order="cubic"), lambda o: o.steps(sig(128, C64))),
    "RateSync-fractional": (lambda: track.RateSync(sps=3.3), lambda o: o.steps(sig(256, C64))),
    "MpskReceiver-8-differential": (lambda: track.MpskReceiver(m=8, sps=16.0, differential=1, pulse="rrc", m_out=4),
                                    lambda o: (o.steps(sig(256, C64)), o.bits(sig(128, C64)))),
    "Corr2D-interpolated": (lambda: spectral.Corr2D(REF2, ny_out=16, nx_out=16),
                            lambda o: [o.execute(sig(64, C64, s).reshape(8, 8)) for s in range(2)]),
    "CorrDetector-median": (lambda: spectral.CorrDetector(REF, dwell=3, noise_mode="median", noise_lo=2, noise_hi=20,
                                                          threshold=2.0), lambda o: o.push(sig(200, C64))),
    "PSD-maxhold": (lambda: spectral.PSD(48, pad=3, mode="maxhold", window="kaiser", beta=6.0, bits=12),
                    lambda o: (o.accumulate(sig(200, C64)), o.psd_db(), o.sfdr(-100.0), o.occupied_bw(0.9))),
    "Viterbi-k3-rate-1/3": (lambda: coding.Viterbi([5, 7, 3], k=3, depth=1, invert=2), lambda o: o.decode(sig(150, F32))),
}
KINDS = {**{n: t[:2] for n, t in TYPES.items()}, **ALTERNATES}
STATEFUL = [n for n in KINDS if hasattr(KINDS[n][0](), "get_state")]


def fresh(name):
    o = KINDS[name][0]()
    KINDS[name][1](o)
    return o


def survives(name, o):
    """After a hostile call that was accepted: the object still processes,
    its blob keeps its size and the object takes its own blob back."""
    factory, work = KINDS[name]
    size = o.state_bytes() if hasattr(o, "state_bytes") else None
    try:
        work(o)
    except REFUSALS:
        pass
    if size is not None:
        assert o.state_bytes() == size
        o.set_state(o.get_state())


# ---- (a) mutated state blobs ---------------------------------------------------------------
F64_SPECIAL = [math.nan, math.inf, -math.inf, 1e308, -1e308, 5e-324, -0.0, 1e18, -1e18, 2.0**32]
U64_SPECIAL = [0, 1, 7, 2**31, 2**32, 0xFFFFFFFF, 2**62, 2**63, 2**64 - 1]
U32_SPECIAL = [0, 1, 2, 3, 255, 65535, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0x7FC00000, 0x7F800000, 0xFF800000]
F32_SPECIAL = [math.nan, math.inf, -math.inf, 3e38, -3e38, 1e-45]


def mutate(blob, g):
    """One random fault: a bit flip, a byte, or a u32/u64/f64/f32 overwrite at
    an aligned offset, mostly past the 16-byte header."""
    b = bytearray(blob)
    lo = 16 if g.random() < 0.9 else 0
    kind = g.randrange(6)
    if kind == 0:
        b[g.randrange(lo, len(b))] ^= 1 << g.randrange(8)
    elif kind == 1:
        b[g.randrange(lo, len(b))] = g.randrange(256)
    elif kind == 2:
        v = g.choice(U32_SPECIAL) if g.random() < 0.7 else g.getrandbits(32)
        struct.pack_into("<I", b, 4 * g.randrange(lo // 4, len(b) // 4), v)
    elif kind == 3:
        v = g.choice(U64_SPECIAL) if g.random() < 0.7 else g.getrandbits(64)
        struct.pack_into("<Q", b, 8 * g.randrange(lo // 8, len(b) // 8), v)
    elif kind == 4:
        struct.pack_into("<d", b, 8 * g.randrange(lo // 8, len(b) // 8), g.choice(F64_SPECIAL))
    else:
        struct.pack_into("<f", b, 4 * g.randrange(lo // 4, len(b) // 4), g.choice(F32_SPECIAL))
    return bytes(b)


@pytest.mark.parametrize("name", STATEFUL)
def test_mutated_blob_refused_unchanged_or_object_keeps_working(name):
    o = fresh(name)
    base = o.get_state()
    size = o.state_bytes()
    g = random.Random(name)
    accepted = 0
    quota = 40 if SANITIZED else 100
    for i in range(100):
        if i >= quota and accepted:
            break                # the sanitised run stops early once one blob got through
        o.set_state(base)
        blob = mutate(base, g)
        try:
            o.set_state(blob)
        except ValueError:
            assert o.get_state() == base
            continue
        accepted += 1
        survives(name, o)
        assert o.state_bytes() == size
    assert accepted > 0      # the mutations reach fields past the checks too


# ---- (b) hostile numbers -------------------------------------------------------------------
@pytest.mark.parametrize("name", list(TYPES))
def test_hostile_constructor_numbers(name):
    ctor, fixed, numeric = TYPES[name][2]
    for key in numeric:
        for v in HOSTILE:
            try:
                o = ctor(**{**fixed, key: v})
            except REFUSALS:
                continue
            survives(name, o)


def writable_attributes(o):
    out = []
    for a in dir(type(o)):
        d = getattr(type(o), a)
        if a.startswith("_") or type(d).__name__ != "getset_descriptor":
            continue
        try:
            setattr(o, a, getattr(o, a))
        except AttributeError:
            continue
        except REFUSALS:
            pass
        out.append(a)
    return out


# Numeric methods, parsed from each docstring's signature; array arguments are
# covered by the block and array-method tests below.
ARRAY_ARGS = {"x", "rx", "truth", "bands", "codeword", "out", "iq", "flags", "w", "db", "pwr", "code", "tlm", "prefix"}
SHARED = {"destroy", "reset", "get_state", "set_state", "state_bytes", "set_telemetry"}


def numeric_methods(o):
    out = []
    for a in dir(type(o)):
        d = getattr(type(o), a)
        if a.startswith("_") or a in SHARED or type(d).__name__ != "method_descriptor":
            continue
        m = re.match(r"%s\(([^)]*)\)" % a, d.__doc__ or "")
        args = [s.strip(" []").split("=")[0] for s in m.group(1).replace("[", ",").split(",")] if m else []
        args = [s for s in args if s]
        if args and not set(args) & ARRAY_ARGS:
            out.append((a, len(args)))
    return out


@pytest.mark.parametrize("name", list(TYPES))
def test_hostile_setters_and_numeric_methods(name):
    o = fresh(name)
    calls = [(lambda o, v, a=a: setattr(o, a, v)) for a in writable_attributes(o)]
    for meth, nargs in numeric_methods(o):
        for pos in range(nargs):
            for filler in (1, 0.5):
                calls.append(lambda o, v, meth=meth, pos=pos, nargs=nargs, filler=filler:
                             getattr(o, meth)(*[v if i == pos else filler for i in range(nargs)]))
    for call in calls:
        o = fresh(name)
        for v in HOSTILE:
            try:
                call(o, v)
            except REFUSALS:
                continue
            survives(name, o)


def psd():
    return fresh("PSD")


DB = (np.random.default_rng(1).standard_normal(64) * 10).astype(F32)
# (label, factory or None, call(obj, *numbers), valid numbers)
ARRAY_METHODS = [
    ("align", ber_meter, lambda o, *a: o.align(RX, *a), [0, 32, 256, 8, 1e-3]),
    ("score", ber_meter, lambda o, *a: o.score(RX, *a), [0, 256]),
    ("interval", ber_meter, lambda o, *a: o.interval(*a), [3, 100]),
    ("band_power", psd, lambda o, *a: o.band_power(np.array([a], float)), [-0.1, 0.1]),
    ("total_band_power", psd, lambda o, *a: o.total_band_power(np.array([a], float)), [-0.1, 0.1]),
    ("snr", psd, lambda o, *a: o.snr(*a), [-0.1, 0.1]),
    ("sfdr", psd, lambda o, *a: o.sfdr(*a), [-60.0]),
    ("occupied_bw", psd, lambda o, *a: o.occupied_bw(*a), [0.99]),
    ("psd_db", psd, lambda o, *a: o.psd_db(*a), [1]),
    ("power_onesided", psd, lambda o, *a: o.power_onesided(*a), [1]),
    ("power_twosided", psd, lambda o, *a: o.power_twosided(*a), [1]),
    ("psd_dbhz", psd, lambda o, *a: o.psd_dbhz(*a), [1]),
    ("ber_evm_db", None, lambda o, *a: ber.ber_evm_db(RX, *a), [0, 256, 4]),
    ("ber_lock_symbol", None, lambda o, *a: ber.ber_lock_symbol(np.ones(300, U8), *a), [200, 0.9]),
    ("ber_settle_from", None, lambda o, *a: ber.ber_settle_from(*a), [100, 10, 20]),
    ("ber_settle_syms", None, lambda o, *a: ber.ber_settle_syms(*a), [0.01, 0.01]),
    ("ber_theory_ser", None, lambda o, *a: ber.ber_theory_ser(*a), [4, 10.0]),
    ("ber_theory_ber", None, lambda o, *a: ber.ber_theory_ber(*a), [4, 10.0]),
    ("ber_esn0_db_for_ser", None, lambda o, *a: ber.ber_esn0_db_for_ser(*a), [4, 1e-3]),
    ("ber_evm_scatter_floor_db", None, lambda o, *a: ber.ber_evm_scatter_floor_db(*a), [4]),
    ("find_peaks_f32", None, lambda o, *a: spectral.find_peaks_f32(DB, *a), [4, -10.0]),
    ("magnitude_db_cf32", None, lambda o, *a: spectral.magnitude_db_cf32(RX, *a), [1e-12, 0.0]),
    ("magnitude_db_cf64", None, lambda o, *a: spectral.magnitude_db_cf64(RX.astype(C128), *a), [1e-12, 0.0]),
    ("obw_from_power", None, lambda o, *a: spectral.obw_from_power(np.abs(DB), *a), [1.0, 0.99]),
    ("kaiser_window", None, lambda o, *a: spectral.kaiser_window(np.zeros(16, F32), *a), [5.0]),
    ("kaiser_beta_for_sidelobe", None, lambda o, *a: spectral.kaiser_beta_for_sidelobe(*a), [60.0]),
    ("bits_max_out", track.MpskReceiver, lambda o, *a: o.bits_max_out(*a), [100]),
    ("dll_steps_max_out", lambda: track.Dll(CODE), lambda o, *a: o.steps_max_out(*a), [100]),
    ("viterbi_decode_max_out", lambda: coding.Viterbi(K7), lambda o, *a: o.decode_max_out(*a), [100]),
    ("encoder_encode_max_out", lambda: coding.ConvEncoder(K7), lambda o, *a: o.encode_max_out(*a), [100]),
    ("rs_encode_max_out", lambda: coding.ReedSolomon(32), lambda o, *a: o.encode_max_out(*a), [100]),
    ("interleave_max_out", lambda: coding.Interleaver(rows=3, cols=4), lambda o, *a: o.interleave_max_out(*a), [48]),
    ("soft_max_out", lambda: coding.Deinterleaver(rows=3, cols=4),
     lambda o, *a: o.deinterleave_soft_max_out(*a), [48]),
]


@pytest.mark.parametrize("label,factory,call,valid", ARRAY_METHODS, ids=[c[0] for c in ARRAY_METHODS])
def test_hostile_numbers_beside_arrays(label, factory, call, valid):
    o = factory() if factory else None
    base = o.get_state() if hasattr(o, "get_state") else None
    for pos in range(len(valid)):
        for v in HOSTILE:
            args = list(valid)
            args[pos] = v
            try:
                call(o, *args)
            except REFUSALS:
                pass
            if base is not None:
                o.set_state(o.get_state())
                o.set_state(base)


@pytest.mark.parametrize("name", [n for n in TYPES if hasattr(TYPES[n][0](), "set_telemetry")])
def test_hostile_telemetry_decimation(name):
    o = fresh(name)
    for v in HOSTILE:
        try:
            o.set_telemetry(telemetry.Telemetry(256), "p", v)
        except REFUSALS:
            continue
        survives(name, o)


# ---- (c) block methods with awkward arrays -------------------------------------------------
# (type, method, input dtype, a valid input length, output dtype or None without `out`)
BLOCKS = [
    ("LoopFilter", "steps", F64, 64, F64), ("Costas", "steps", C64, 128, C64), ("CarrierMpsk", "steps", C64, 128, C64),
    ("CarrierNda", "steps", C64, 128, C64), ("Dll", "steps", C64, 504, C64), ("SymbolSync", "steps", C64, 128, C64),
    ("RateSync", "steps", C64, 256, C64), ("MpskReceiver", "steps", C64, 256, C64),
    ("MpskReceiver", "bits", C64, 256, U8), ("BpskReceiver", "steps", C64, 256, C64),
    ("BpskReceiver", "bits", C64, 256, U8), ("MpskReceiverR", "steps", F32, 512, C64),
    ("MpskReceiverR", "bits", F32, 512, U8), ("Corr", "execute", C64, 32, C64), ("Corr2D", "execute", C64, 64, C64),
    ("CorrDetector", "push", C64, 200, None), ("CorrDetector2D", "push", C64, 300, None),
    ("PSD", "accumulate", C64, 200, None), ("PSD", "accumulate_real", F32, 200, None),
    ("FFT", "execute_cf32", C64, 48, C64), ("FFT", "execute_cf64", C128, 48, C128),
    ("FFT", "execute_inplace_cf32", C64, 48, C64), ("FFT", "execute_inplace_cf64", C128, 48, C128),
    ("FFT", "execute_ci16", I16, 96, None), ("FFT", "execute_ci8", I8, 96, None),
    ("FFT2D", "execute_cf32", C64, 24, C64), ("FFT2D", "execute_cf64", C128, 24, C128),
    ("FFT2D", "execute_inplace_cf32", C64, 24, C64), ("FFT2D", "execute_inplace_cf64", C128, 24, C128),
    ("CarrierAcquisition", "steps", C64, 2048, None), ("BerMeter", "set_truth", U8, 64, None),
    ("ReedSolomon", "encode", U8, 223, U8), ("ReedSolomon", "syndromes", U8, 255, U8),
    ("ReedSolomon", "codeword_ok", U8, 255, None), ("ReedSolomon", "decode", U8, 255, None),
    ("Interleaver", "interleave", U8, 48, U8), ("Interleaver", "deinterleave", U8, 48, U8),
    ("Interleaver", "deinterleave_soft", F32, 48, F32), ("Viterbi", "decode", F32, 200, U8),
    ("ConvEncoder", "encode", U8, 50, U8),
]


def same(a, b):
    a, b = np.asarray(a), np.asarray(b)
    return a.dtype == b.dtype and a.shape == b.shape and a.tobytes() == b.tobytes()


def block_input(name, dtype, n):
    x = sig(n, dtype, 11)
    if name == "BerMeter":
        x %= 4
    return x


@pytest.mark.parametrize("name,method,dtype,n,odt", BLOCKS, ids=["%s.%s" % b[:2] for b in BLOCKS])
def test_block_methods_with_awkward_arrays(name, method, dtype, n, odt):
    x = block_input(name, dtype, n)

    def run(arr, out=None):
        o = fresh(name)
        r = getattr(o, method)(arr) if out is None else getattr(o, method)(arr, out=out)
        return r, (o.get_state() if hasattr(o, "get_state") else None)

    ref = run(x.copy())
    in_place = name == "ReedSolomon" and method == "decode"   # x is the writable codeword
    # short, foreign and odd-shaped inputs: the type's refusal or a result
    odd = [x[:0].copy(), x[:1].copy(), x.astype(C128 if dtype != C128 else C64), np.zeros(n),
           np.array([object()] * 3), np.array(["a"] * 3), x.reshape(1, -1).copy(), x[0]]
    for arr in odd:
        try:
            run(arr)
        except REFUSALS:
            pass
    # strided, byteswapped and misaligned inputs give the contiguous result
    strided = np.zeros(2 * n, dtype)
    strided[::2] = x
    raw = np.zeros(x.nbytes + 1, U8)[1:].view(dtype)
    raw[:] = x
    for arr in (strided[::2], x.astype(x.dtype.newbyteorder()), raw):
        if in_place and arr.dtype.itemsize == 1 and not arr.flags.c_contiguous:
            with pytest.raises(TypeError, match="writable, C-contiguous"):
                run(arr)
            continue
        r = run(arr)
        assert same(r[0], ref[0]) and r[1] == ref[1]
    if odt is None:
        return
    exact = name == "LoopFilter"          # its out takes exactly len(x) elements
    cap = n if exact else 4 * n + 2048
    r = run(x, np.zeros(cap, odt))
    assert same(r[0], ref[0]) and r[1] == ref[1]
    # every faulty out is refused before anything changes
    readonly = np.zeros(cap, odt)
    readonly.flags.writeable = False
    bad = [readonly, np.zeros(cap, F64 if odt != F64 else F32), np.zeros(2 * cap, odt)[::2], [0] * cap]
    if np.dtype(odt).itemsize > 1:
        bad += [np.zeros(cap, np.dtype(odt).newbyteorder()),
                np.zeros(cap * np.dtype(odt).itemsize + 1, U8)[1:].view(odt)]
    bad.append(np.zeros(0, odt))
    for out in bad:
        o = fresh(name)
        before = o.get_state() if hasattr(o, "get_state") else None
        with pytest.raises((TypeError, ValueError)):
            getattr(o, method)(x, out=out)
        if before is not None:
            assert o.get_state() == before
    # out overlapping x (shifted either way by whole output elements and by a
    # part of one) gives the result of separate buffers
    osz = np.dtype(odt).itemsize
    for shift in (-3 * osz, -osz, 1, osz, 3 * osz):
        buf = np.zeros(max(x.nbytes, cap * osz) + 2048, U8)
        xo = buf[1024:1024 + x.nbytes].view(dtype)
        xo[:] = x
        ov = buf[1024 + shift:1024 + shift + cap * osz]
        if (1024 + shift) % osz:
            continue                       # misaligned: refused above
        r = run(xo, ov.view(odt))
        assert same(r[0], ref[0]) and r[1] == ref[1], shift
    if dtype == odt:                        # in place, where x can hold every output the call may make
        xs = x.copy()
        try:
            r = run(xs, xs)
        except ValueError as e:
            assert "need >=" in str(e)
        else:
            assert same(r[0], ref[0]) and r[1] == ref[1]


# ---- regressions ---------------------------------------------------------------------------
def test_dll_lock_counts_beyond_the_restore_cap_refused():
    d = fresh("Dll")
    before = d.get_state()
    with pytest.raises(ValueError, match="configure_lock_raw failed"):
        d.configure_lock_raw(3.0, 2.5, 2**31, 0.01, 2, 2)
    assert d.get_state() == before
    d.configure_lock_raw(3.0, 2.5, 2**31 - 1, 0.01, 2, 2)
    d.set_state(d.get_state())           # its own blob always restores


def test_dll_blob_restores_after_the_symbol_mode_is_turned_off():
    d = fresh("Dll")
    d.set_symbol_period(3)
    TYPES["Dll"][1](d)
    d.set_symbol_period(0)
    TYPES["Dll"][1](d)
    d.set_state(d.get_state())
    assert d.symbol_window == 0


def test_full_meter_counts_stop_instead_of_wrapping():
    f = ber.FrameMeter()
    blob = bytearray(f.get_state())
    struct.pack_into("<4Q", blob, 16, 2**64 - 1, 2**64 - 1, 5, 3)      # frames, sync, crc, errors
    f.set_state(bytes(blob))
    f.add(True, 0)
    assert (f.frames, f.sync_detected, f.errors) == (2**64 - 1, 2**64 - 1, 3)
    assert f.sync_miss().errors == 0
    f.set_state(f.get_state())
    # errors, symbols, bit errors, bits, skipped
    for counts in [(10, 2**64 - 1, 0, 0, 0), (0, 0, 10, 2**64 - 100, 0), (0, 0, 0, 0, 2**64 - 10)]:
        b = fresh("BerMeter")                                          # aligned: a score counts 224 symbols
        blob = bytearray(b.get_state())
        struct.pack_into("<5Q", blob, 16, *counts)
        b.set_state(bytes(blob))
        assert b.score(np.zeros(256, C64), 0, 256) == 0                # errors among them, none counted
        assert (b.errors, b.symbols, b.bit_errors, b.bits, b.skipped) == counts
        b.set_state(b.get_state())


@pytest.mark.parametrize("readout", ["psd_db", "psd_dbhz", "power_twosided", "power_onesided"])
def test_readout_count_beyond_the_readout_allocates_nothing_larger(readout):
    p = fresh("PSD")
    want = getattr(p, readout)()
    for count in (2**40, 2**62):      # 4 TiB and beyond any allocation
        assert same(getattr(p, readout)(count), want)
    with pytest.raises(ValueError, match="need >= 1099511627776"):
        getattr(p, readout)(2**40, out=np.zeros(want.size, F32))


@pytest.mark.parametrize("spike", [1e6, -2e5])
def test_rate_sync_blob_restores_after_a_spike_drives_its_rate_beyond_capacity(spike):
    r = track.RateSync(sps=3.3)
    x = sig(2000, C64)
    x[300] = spike                      # the timing loop's control jumps by hundreds
    r.steps(x)
    r.steps(sig(3000, C64, 2))
    r.set_state(r.get_state())


@pytest.mark.parametrize("off,value", [(72, 3), (72, -1), (140, 2), (140, -1)], ids=["order3", "order-1", "ted2", "ted-1"])
def test_symbol_sync_refuses_unknown_interpolator_or_detector_in_a_blob(off, value):
    s = track.SymbolSync(sps=4, order="parabolic", ted="dttl")
    s.steps(sig(64, C64))
    good = s.get_state()
    assert struct.unpack_from("<i", good, 72)[0] == struct.unpack_from("<i", good, 140)[0] == 1
    with pytest.raises(ValueError):
        s.set_state(blob_set(good, off, "i", value))
    assert s.get_state() == good
