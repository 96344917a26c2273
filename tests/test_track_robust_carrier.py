"""Costas, CarrierMpsk, CarrierNda and Dll off their design point: impulses,
non-finite samples, level steps, cold starts at large amplitude and bursts
after silence.  After each disturbance the loop resumes on its own, its
error rate (code-phase error for the Dll) is that of an undisturbed loop,
no running value of its state blob is NaN, and on noise alone its lock
drops."""
import math
import os
import zlib
import struct

import numpy as np
import pytest
from scipy.special import erfc

from conftest import SANITIZED, blob_set
from orvane import track
from test_track_dll import phase_error, rand_code, spread

C64 = np.complex64
ESNO_DB = 10.0
SETTLE = 2000                       # symbols allowed to resume after a disturbance
MEASURE = 6000 if SANITIZED else 20000
PULL_IN = 3000                      # symbols before a disturbance inside the stream
SEED = int(os.environ.get("ROBUST_SEED", "0"))


def qfunc(x):
    return 0.5 * erfc(x / math.sqrt(2))


def ser_theory(m, esno_db):
    g = 10 ** (esno_db / 10)
    if m == 2:
        return qfunc(math.sqrt(2 * g))
    q = qfunc(math.sqrt(g))
    return 2 * q - q * q


def error_bound(m, n):
    """Symbol errors of n decisions within 0.5 dB of theory: the mean at
    Es/N0 - 0.5 dB plus four standard deviations (and two for tiny means)."""
    mu = ser_theory(m, ESNO_DB - 0.5) * n
    return mu + 4 * math.sqrt(mu) + 2


# ---- disturbances: (x, index where it ends) from a clean-with-noise stream ---------
def burst_after(prefix):
    def f(x, at, rng):
        n = at // 1000 * 1000      # whole symbols and epochs of silence before the stream
        return np.concatenate([prefix(rng, n), x]).astype(C64), n
    return f


def one(value):
    def f(x, at, rng):
        x = x.copy()
        x[at] = value
        return x, at + 1
    return f


def nan_run(x, at, rng):
    x = x.copy()
    x[at:at + 1000] = np.nan
    return x, at + 1000


def step(gain):
    def f(x, at, rng):
        x = x.copy()
        x[at:] = x[at:] * gain
        return x, at
    return f


def scaled(gain):
    return lambda x, at, rng: ((x * gain).astype(C64), 0)


DISTURBANCES = {
    "one 1e3": one(1e3),
    "one 1e30": one(1e30),
    "one nan": one(np.nan),
    "one inf": one(np.inf),
    "1000 nan": nan_run,
    "burst 1e30": lambda x, at, rng: (np.where(np.arange(x.size) // 1000 == at // 1000, C64(1e30), x).astype(C64),
                                      (at // 1000 + 1) * 1000),
    "step +60 dB": step(1e3),
    "step -60 dB": step(1e-3),
    "cold 50": scaled(50.0),
    "cold 500": scaled(500.0),
    "after zeros": burst_after(lambda rng, n: np.zeros(n)),
    "after -80 dB": burst_after(lambda rng, n: 1e-4 * (rng.standard_normal(n) + 1j * rng.standard_normal(n))),
}


def no_nan(blob, doubles, floats=()):
    for off in doubles:
        assert not math.isnan(struct.unpack_from("<d", blob, off)[0]), off
    for off in floats:
        assert not math.isnan(struct.unpack_from("<f", blob, off)[0]), off


# Offsets of the running floating-point values of each blob.
COSTAS_F64 = [24, 48, 160, 200]
COSTAS_F32 = [128, 132, 144, 148]
MPSK_F64 = [24, 48, 160, 176, 184]
MPSK_F32 = [132, 136, 152, 156]
NDA_F64 = [24, 48, 688, 696, 704]
NDA_F32 = [164, 168] + list(range(172, 684, 4))
DLL_F64 = [16 + 16, 160, 168, 272, 336, 456, 480, 496, 520]
DLL_F32 = list(range(312, 336, 4)) + [444, 448]


# ---- the carrier loops --------------------------------------------------------------
TSAMPS = 8
FREQ = 0.0004


def carrier_case(kind):
    """(m, loop, decide(outputs) -> prompts per symbol)."""
    if kind == "costas":
        return 2, track.Costas(bn=0.02, tsamps=TSAMPS, bn_fll=0.002), lambda y: y
    if kind == "mpsk":
        return 4, track.CarrierMpsk(bn=0.02, tsamps=TSAMPS, bn_fll=0.002, m=4), lambda y: y
    return 4, track.CarrierNda(bn=0.006, sps=TSAMPS, n=4, m=4), \
        lambda y: y[: y.size // TSAMPS * TSAMPS].reshape(-1, TSAMPS).sum(axis=1)


def symbol_errors(p, k, m, off):
    """Errors of the decisions on prompts p (points at off + 2 pi k / m)
    against labels k, over the best of the loop's m phase ambiguities (a sync
    word would resolve it downstream)."""
    lab = np.round((np.angle(p) - off) * m / (2 * np.pi)).astype(np.int64) % m
    return min(int(np.count_nonzero((lab - k - r) % m)) for r in range(m))


@pytest.mark.parametrize("kind", ["costas", "mpsk", "nda"])
@pytest.mark.parametrize("dist", list(DISTURBANCES))
def test_carrier_loops_resume_after_disturbance(kind, dist):
    rng = np.random.default_rng(zlib.crc32((kind + dist).encode()) + SEED)
    m, loop, decide = carrier_case(kind)
    n_sym = PULL_IN + 2 + SETTLE + MEASURE + 200
    s = np.exp(1j * (2 * np.pi * rng.integers(0, m, n_sym) / m + (np.pi / 4 if m == 4 else 0.0)))
    k = np.round((np.angle(s) - (np.pi / 4 if m == 4 else 0.0)) * m / (2 * np.pi)).astype(np.int64) % m
    t = np.arange(n_sym * TSAMPS)
    x = np.repeat(s, TSAMPS) * np.exp(1j * (2 * np.pi * FREQ * t + 0.3))
    x = x + np.sqrt(TSAMPS * 10 ** (-ESNO_DB / 10) / 2) * (rng.standard_normal(t.size) + 1j * rng.standard_normal(t.size))
    x = x.astype(C64)
    at = PULL_IN * TSAMPS + 3
    xd, end = DISTURBANCES[dist](x, at, rng)
    lead = xd.size - x.size        # samples put in front of the stream
    y = loop.steps(xd)
    assert y.size == (xd.size // TSAMPS if kind != "nda" else xd.size)   # one output per symbol (sample)
    assert lead % TSAMPS == 0
    # The first symbol measured: whole symbols after the disturbance ended,
    # plus the settling allowance (counted in the stream's own symbols).
    first = -(-(end - lead) // TSAMPS) + SETTLE
    y = y[lead:] if kind == "nda" else y[lead // TSAMPS:]
    p = decide(y)[first:first + MEASURE]
    assert p.size == MEASURE
    assert np.all(np.isfinite(p))
    # The M-th-power loop settles with the QPSK points on the axes.
    off = np.pi / 4 if kind == "mpsk" else 0.0
    errors = symbol_errors(p, k[first:first + MEASURE], m, off)
    assert errors <= error_bound(m, MEASURE), (errors, ser_theory(m, ESNO_DB) * MEASURE)
    assert math.isfinite(loop.norm_freq) and abs(loop.norm_freq - FREQ) < 2e-4
    blob = loop.get_state()
    if kind == "costas":
        no_nan(blob, COSTAS_F64, COSTAS_F32)
        assert loop.locked
    elif kind == "mpsk":
        no_nan(blob, MPSK_F64, MPSK_F32)
    else:
        no_nan(blob, NDA_F64, NDA_F32)
    # Noise alone: the lock drops within its down count and the time its
    # average takes to fall below the drop level (CarrierNda's average is
    # long: about 7300 looks, two samples each here).
    if kind != "mpsk":      # CarrierMpsk reports no lock decision
        n = 150000 if kind == "nda" else 200 * TSAMPS
        loop.steps((rng.standard_normal(n) + 1j * rng.standard_normal(n)).astype(C64))
        assert not loop.locked


@pytest.mark.parametrize("kind", ["costas", "mpsk"])
def test_fll_cross_product_beyond_float_range_stays_finite(kind):
    # Prompts near the float range (finite) make the FLL's single-precision
    # cross product overflow; the loop forms it in double there.
    m = 2 if kind == "costas" else 4
    loop = (track.Costas(bn=0.02, tsamps=4, bn_fll=0.01) if kind == "costas"
            else track.CarrierMpsk(bn=0.02, tsamps=4, bn_fll=0.01, m=m))
    x = (3e37 * np.exp(1j * (np.pi / 4 + 0.02 * np.arange(4 * 50)))).astype(C64)
    loop.steps(x)
    assert math.isfinite(loop.norm_freq) and math.isfinite(loop.lock_metric)


def test_nda_huge_arm_output_keeps_its_angle():
    # An arm output whose power overflows the float range still steers by its
    # angle (taken at a smaller scale), and the arm's sum recovers exactly
    # once the huge samples have left.
    a = track.CarrierNda(bn=0.01, sps=8, n=4, m=4)
    b = track.CarrierNda(bn=0.01, sps=8, n=4, m=4)
    x = np.full(64, np.exp(1j * (np.pi / 4 + 0.1)), C64)
    a.steps(x * C64(1e25))
    b.steps(x)
    assert a.last_error == pytest.approx(b.last_error, rel=1e-5)
    a.steps(x)
    b.steps(x)
    assert a.last_error == pytest.approx(b.last_error, rel=1e-5)


@pytest.mark.parametrize("kind, off, fmt, value", [
    ("costas", 160, "d", math.nan), ("costas", 200, "d", math.inf), ("costas", 144, "f", math.nan),
    ("mpsk", 176, "d", math.nan), ("mpsk", 160, "d", math.nan), ("mpsk", 152, "f", math.inf),
    ("nda", 48, "d", math.nan), ("nda", 688, "d", math.nan), ("nda", 704, "d", math.inf),
    ("nda", 172, "f", math.nan), ("nda", 164, "f", math.nan),
])
def test_restores_refuse_non_finite_running_values(kind, off, fmt, value):
    loop = {"costas": lambda: track.Costas(tsamps=4), "mpsk": lambda: track.CarrierMpsk(tsamps=4),
            "nda": lambda: track.CarrierNda()}[kind]()
    loop.steps(np.exp(2j * np.pi * 0.01 * np.arange(64)).astype(C64))
    before = loop.get_state()
    with pytest.raises(ValueError, match="^set_state rejected the blob$"):
        loop.set_state(blob_set(before, off, fmt, value))
    assert loop.get_state() == before


@pytest.mark.parametrize("kind, fields", [
    ("mpsk", [(152, "f", 3e38)]),                                  # a wiped prompt far beyond its norm
    ("mpsk", [(152, "f", 1.0), (156, "f", 1.0), (160, "d", 1.0)]),  # |1 + 1j| against a norm of 1
    ("mpsk", [(176, "d", -1e300)]), ("mpsk", [(176, "d", 3.0)]),    # lock metrics off their range
    ("costas", [(160, "d", -1e300)]), ("costas", [(160, "d", 3.0)]),
])
def test_restores_refuse_running_values_the_loop_never_leaves(kind, fields):
    loop = track.Costas(tsamps=4) if kind == "costas" else track.CarrierMpsk(tsamps=4, bn_fll=0.01)
    loop.steps(np.exp(2j * np.pi * 0.01 * np.arange(64)).astype(C64))
    before = loop.get_state()
    if kind == "mpsk":
        assert struct.unpack_from("<I", before, 168)[0] == 1       # the FLL holds a previous prompt
        prev, norm = complex(*struct.unpack_from("<ff", before, 152)), struct.unpack_from("<d", before, 160)[0]
        assert abs(prev) <= norm * (1 + 1e-6)
    bad = before
    for off, fmt, value in fields:
        bad = blob_set(bad, off, fmt, value)
    with pytest.raises(ValueError, match="^set_state rejected the blob$"):
        loop.set_state(bad)
    assert loop.get_state() == before


# ---- Dll ----------------------------------------------------------------------------
DLL_L, DLL_SPS = 31, 2
EPOCH = DLL_L * DLL_SPS
DLL_MEASURE = 1500 if SANITIZED else 5000
DELAY = 7.3


def dll_stream(rng, n, seed):
    code = rand_code(DLL_L)
    # 10 dB per epoch: the prompt's coherent sum of EPOCH samples against its noise.
    x, pos = spread(code, DLL_SPS, n, delay=DELAY, rate=5e-6, noise=math.sqrt(EPOCH / 10.0), seed=seed)
    return code, x, pos


def dll_track(d, x, pos, lead):
    """Steps one epoch at a time; the code-phase error after each (NaN inside
    the lead-in, where there is no truth) and the outputs."""
    err, outs = [], 0
    for i in range(0, x.size - EPOCH + 1, EPOCH):
        outs += d.steps(x[i:i + EPOCH]).size
        j = i + EPOCH - lead
        err.append(phase_error(d, pos[j], DLL_SPS, DLL_L) if 0 <= j < pos.size else np.nan)
    return np.array(err), outs


# A code loop fed noise alone from its start has no code phase to hold (its
# error is random, its phase walks); meeting the signal chips away from it is
# acquisition's work, so the burst after noise is left out here.
@pytest.mark.parametrize("dist", [d for d in DISTURBANCES if d != "after -80 dB"])
def test_dll_resumes_after_disturbance(dist):
    rng = np.random.default_rng(zlib.crc32(dist.encode()) + SEED)
    n = (PULL_IN + SETTLE + DLL_MEASURE + 40) * EPOCH
    code, x, pos = dll_stream(rng, n, 11)
    at = PULL_IN // 3 * EPOCH + 17
    xd, end = DISTURBANCES[dist](x, at, rng)
    lead = xd.size - x.size
    assert lead % EPOCH == 0
    d = track.Dll(code, sps=DLL_SPS, init_chip=(DELAY - 0.3 - lead / DLL_SPS) % DLL_L, bn=0.01)
    err, outs = dll_track(d, xd, pos, lead)
    assert abs(outs - xd.size // EPOCH) <= 2        # one prompt per epoch throughout
    # The same stream undisturbed is the reference: the half-chip replica
    # lets the error wander slowly, the same way in both.
    twin, _ = dll_track(track.Dll(code, sps=DLL_SPS, init_chip=DELAY - 0.3, bn=0.01), x, pos, 0)
    first = -(-(end - lead) // EPOCH) + SETTLE
    e = err[lead // EPOCH:][first:first + DLL_MEASURE]
    ref = twin[first:first + DLL_MEASURE]
    assert e.size == DLL_MEASURE and np.all(np.isfinite(e))
    rms, rms_ref = float(np.sqrt(np.mean(e ** 2))), float(np.sqrt(np.mean(ref ** 2)))
    assert np.max(np.abs(e)) < 0.5 and rms < max(1.3 * rms_ref, rms_ref + 0.05), (rms, rms_ref)
    assert d.locked and math.isfinite(d.code_rate) and math.isfinite(d.noise_est)
    no_nan(d.get_state(), DLL_F64, DLL_F32)
    # Noise alone: the detector drops within its down count (2 decisions of
    # 20 looks) plus the decision in progress.
    noise = (rng.standard_normal(60 * EPOCH) + 1j * rng.standard_normal(60 * EPOCH)).astype(C64)
    d.steps(noise)
    assert not d.locked


def test_dll_single_outlier_blinds_the_detector_briefly():
    # One finite 1e30 sample: the noise average takes it clipped, so the lock
    # is back within a few decisions (the plain average stayed blind for
    # about 130k looks).
    rng = np.random.default_rng(3)
    code, x, pos = dll_stream(rng, 2000 * EPOCH, 4)
    d = track.Dll(code, sps=DLL_SPS, init_chip=DELAY - 0.3, bn=0.01)
    d.steps(x[:500 * EPOCH])
    assert d.locked
    ne = d.noise_est
    xb = x[500 * EPOCH:].copy()
    xb[5] = 1e30
    lost = 0
    for i in range(0, xb.size, EPOCH):
        d.steps(xb[i:i + EPOCH])
        lost += not d.locked
    assert lost <= 100
    assert d.noise_est < 1.2 * ne


@pytest.mark.parametrize("gain", [1e3, 1e-3])
def test_dll_noise_average_follows_a_level_step(gain):
    rng = np.random.default_rng(8)
    code, x, pos = dll_stream(rng, 2000 * EPOCH, 6)
    d = track.Dll(code, sps=DLL_SPS, init_chip=DELAY - 0.3, bn=0.01)
    d.steps(x[:500 * EPOCH])
    assert d.locked
    unlocked = 0
    xb = (x[500 * EPOCH:] * gain).astype(C64)
    for i in range(0, xb.size, EPOCH):
        d.steps(xb[i:i + EPOCH])
        unlocked += not d.locked
    assert unlocked <= 200
    # Noise alone stepping up by 60 dB declares nothing.
    noise = (rng.standard_normal(3000 * EPOCH) + 1j * rng.standard_normal(3000 * EPOCH)).astype(C64)
    d = track.Dll(code, sps=DLL_SPS, bn=0.01)
    d.steps(noise[:1000 * EPOCH])
    noise[1000 * EPOCH:] *= 1e3
    for i in range(1000 * EPOCH, noise.size, 4 * EPOCH):
        d.steps(noise[i:i + 4 * EPOCH])
        assert not d.locked


@pytest.mark.parametrize("off, fmt, value", [
    (480, "d", math.nan), (480, "d", -1.0), (480, "d", math.inf), (456, "d", math.nan), (456, "d", -1.0),
    (456, "d", 31.0), (456, "d", math.inf), (496, "d", math.nan), (496, "d", -1.0), (32, "d", math.nan),
    (476, "i", 8), (476, "i", -8),
])
def test_dll_restore_refuses_poisoned_detector_state(off, fmt, value):
    d = track.Dll(rand_code(31), sps=2)
    d.steps(np.ones(500, C64))
    before = d.get_state()
    with pytest.raises(ValueError, match="^set_state rejected the blob$"):
        d.set_state(blob_set(before, off, fmt, value))
    assert d.get_state() == before
    d.set_state(blob_set(before, 476, "i", 7))       # a run in progress is a valid state


@pytest.mark.parametrize("code_len, sps, segments", [(2, 1, 3), (31, 2, 64), (31, 1, 32)])
def test_dll_segments_beyond_the_epoch_refused(code_len, sps, segments):
    with pytest.raises(ValueError, match=r"segments must be <= sps \* len\(code\) \(%d\)" % (code_len * sps)):
        track.Dll(rand_code(code_len), sps=sps, segments=segments)
    track.Dll(rand_code(code_len), sps=sps, segments=code_len * sps)   # one sample per partial is enough


def test_dll_partials_never_stall_at_a_rate_far_above_nominal():
    # One sample per partial and the code NCO driven 30% fast: partial
    # boundaries are stepped over, and a wrap closes what is open, so every
    # wrap still emits one whole epoch of partials.
    d = track.Dll(rand_code(31), sps=2, segments=62, bn=0.0)
    d.set_rate_aid(0.3)
    d.steps(np.ones(62, C64))     # the aid enters at the first loop update
    n = 62 * 200
    y = d.steps(np.ones(n, C64))
    assert abs(y.size - 62 * n * 1.3 / 62) <= 2 * 62


def hyp_energies(blob, segments):
    hyp_count, ring_size = struct.unpack_from("<QQ", blob, 584)
    off = 704 + 48 * segments + 32 * ring_size
    return np.array(struct.unpack_from("<%dd" % hyp_count, blob, off))


@pytest.mark.parametrize("alpha", [math.nan, math.inf, -1.0, 2.0])
def test_dll_symbol_period_search_weight_is_the_modes_own(alpha):
    # The search's averaging weight is a constant of the symbol-period mode:
    # a blob holding another restores with the mode's (NaN or 2.0 turned the
    # energies NaN or sent them off without bound, and the loop's own blob was
    # then refused).
    L, sps, seg = 31, 2, 4
    code = rand_code(L)
    x, _ = spread(code, sps, 40 * L * sps, delay=0.3, noise=0.3)
    d = track.Dll(code, sps=sps, bn=0.01, segments=seg)
    d.set_symbol_period(8.0)
    d.steps(x[:20 * L * sps])
    good = d.get_state()
    assert struct.unpack_from("<d", good, 624)[0] == 0.03125
    twin = track.Dll(code, sps=sps, bn=0.01, segments=seg)
    twin.set_symbol_period(8.0)
    twin.set_state(blob_set(good, 624, "d", alpha))
    assert twin.get_state() == good
    d.steps(x[20 * L * sps:])
    twin.steps(x[20 * L * sps:])
    assert twin.get_state() == d.get_state()
    e = hyp_energies(twin.get_state(), seg)
    assert np.all(np.isfinite(e)) and np.all(e >= 0)


@pytest.mark.parametrize("value", [np.nan, 1e30])
def test_dll_symbol_period_search_survives_a_bad_sample(value):
    # In symbol-period mode every window's power enters its hypothesis's
    # average: a non-finite one is skipped, an outsized one clipped, so the
    # averages stay finite (the loop's own blob restores) and within a small
    # factor of what they were, and the loop stays locked.
    L, sps, seg = 31, 2, 4
    code = rand_code(L)
    sym_chips = 2.0 * L
    bits = 1 - 2 * np.random.default_rng(4).integers(0, 2, 100000)
    data = lambda pos: bits[np.floor((pos + 7.0) / sym_chips).astype(np.int64)]
    x, _ = spread(code, sps, 400 * L * sps, delay=0.3, noise=0.3, data=data)
    d = track.Dll(code, sps=sps, bn=0.01, segments=seg)
    d.set_symbol_period(8.0)
    d.steps(x[:300 * L * sps])
    before = hyp_energies(d.get_state(), seg)
    xb = x[300 * L * sps:].copy()
    xb[101] = value
    d.steps(xb[:4 * L * sps])
    after = hyp_energies(d.get_state(), seg)
    assert np.all(np.isfinite(after)) and after.max() < 2 * before.max()
    d.set_state(d.get_state())
    d.steps(xb[4 * L * sps:])
    assert d.locked
