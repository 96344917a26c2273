"""The AGC loop: anchors, steady state, block chunking, settling design."""
import math
import re
import struct

import numpy as np
import pytest

from orvane import agc, telemetry

DBL_MIN = 2.2250738585072014e-308


def cf(values):
    return np.asarray(values, dtype=np.complex64)


def test_first_samples_anchor():
    a = agc.AGC(0.0, 0.0025, 0.05)
    assert a.step(1 + 0j) == 1 + 0j
    assert a.gain_db == 0.0
    b = agc.AGC(0.0, 0.0025, 0.05)
    assert b.step(4.0) == 4 + 0j           # unity gain on the first sample
    assert round(b.gain_db, 6) == -0.024276  # the fast conversions, not the library log


def test_block_levels_to_reference():
    a = agc.AGC()
    a.steps(cf(np.full(1000, 4.0)))
    assert round(a.gain_db, 1) == -12.0
    y = a.steps(cf(np.full(8, 4.0)))
    assert np.all(np.round(np.abs(y) ** 2, 2) == 1.0)
    a.reset()
    assert (a.gain_db, a.applied_gain_db) == (0.0, 0.0)


def test_quiet_block_is_amplified():
    a = agc.AGC(ref_db=0, loop_bw=0.05)
    y = a.steps(cf(0.1 * np.ones(200)))
    assert abs(y[-1]) > abs(y[0])


@pytest.mark.parametrize("ref_db", [-20.0, 0.0, 10.0])
@pytest.mark.parametrize("in_db", [-30.0, 0.0, 20.0])
@pytest.mark.parametrize("decim", [1, 8, 32])
def test_steady_state_within_002_db(ref_db, in_db, decim):
    bw = 0.05 / (4 * decim)   # the pairing rule 4*decim*loop_bw <= 0.05
    a = agc.AGC(ref_db, bw, 0.05)
    a.decim = decim
    n = int(60 / (4 * bw)) // decim * decim + 40 * decim
    ph = np.exp(2j * np.pi * 0.013 * np.arange(n))
    y = a.steps(cf(10 ** (in_db / 20) * ph))
    p_db = 10 * np.log10(np.mean(np.abs(y[-20 * decim:].astype(np.complex128)) ** 2))
    assert abs(p_db - ref_db) < 0.02
    assert abs(a.gain_db - (ref_db - in_db)) < 0.02


def test_block_chunks_and_decim_zero(tlm):
    a = agc.AGC()
    a.set_telemetry(tlm, "agc")
    a.steps(cf(np.ones(10)))                 # chunks of 8 and 2
    assert len(tlm.read()) == 2 * 2
    a.decim = 0
    a.steps(cf(np.ones(5)))                  # 0 behaves as 1: one update per sample
    assert len(tlm.read()) == 5 * 2
    with pytest.raises(ValueError, match=r"^decim must be in \[0, 4294967296\], got -1$"):
        a.decim = -1                          # refused, never wrapped to 2^64 - 1
    assert a.decim == 0
    a.decim = 2 ** 32                         # the longest chunk: one chunk per call
    a.steps(cf(np.ones(100)))
    assert len(tlm.read()) == 2


def test_short_last_chunk_uses_its_own_coefficients():
    # A block of 10 with decim 8 runs chunks of 8 and 2, the same as two calls;
    # the 2-sample chunk uses w = 1-(1-alpha)^2 and k = 1-(1-4 bw)^2.
    x = cf(np.full(10, 3.0))
    a, b = agc.AGC(0, 0.01, 0.2), agc.AGC(0, 0.01, 0.2)
    ya = a.steps(x)
    yb = np.concatenate([b.steps(x[:8]), b.steps(x[8:])])
    assert np.array_equal(ya, yb)
    c = agc.AGC(0, 0.01, 0.2)
    c.steps(x[:8])
    gain8, p_avg, g0 = struct.unpack_from("<3d", c.get_state(), 64)
    c.steps(x[8:])
    g1 = 10 ** (gain8 / 20)
    y = 3.0 * (g0 + np.arange(1, 3) * (g1 - g0) / 2)
    m = np.mean(y ** 2)
    w2, k2 = 1 - 0.8 ** 2, 1 - 0.96 ** 2
    p_avg = (m - p_avg) * w2 + p_avg
    expected = gain8 - 10 * math.log10(p_avg) * k2
    assert c.gain_db == pytest.approx(expected, abs=1e-3)


def test_gain_update_period_holds_gain():
    a = agc.AGC(0.0, 0.001, 0.5)
    a.gain_update_period = 4
    x = 2.0 + 0j
    outs, gains = [], []
    for _ in range(12):
        outs.append(a.step(x))
        gains.append(a.gain_db)
    # gain recomputed on samples 1, 5, 9; loop updated after samples 4, 8, 12
    assert outs[0] == outs[1] == outs[2] == outs[3]
    assert outs[4] == outs[5] == outs[6] == outs[7] != outs[3]
    assert gains[0] == gains[1] == gains[2] == 0.0 and gains[3] != 0.0
    assert gains[3] == gains[4] == gains[5] == gains[6] != gains[7]
    # the loop gain is scaled by the period: 4 * 4 * loop_bw
    p_avg = 1.0
    for _ in range(4):
        p_avg = (4.0 - p_avg) * 0.5 + p_avg
    assert gains[3] == pytest.approx(-10 * math.log10(p_avg) * 16 * 0.001, rel=2e-3)


def test_nan_and_huge_inputs():
    a = agc.AGC()
    y = a.step(complex(float("nan"), 1.0))
    assert y.real == pytest.approx(-999451.5) and y.imag == 1.0
    y = a.steps(cf([complex(float("nan"), float("nan"))] * 8))
    assert np.all(y.real == np.float32(-999451.5)) and np.all(y.imag == np.float32(-999451.5))
    b = agc.AGC()
    b.steps(cf(np.full(16, 1e30)))
    assert math.isfinite(b.gain_db)


@pytest.mark.parametrize("path", ["step", "steps"])
def test_huge_input_saturates_detector(path):
    # A finite power beyond 2^257 enters the detector as 2^257, so the
    # average stays finite and decays again on ordinary input.
    a = agc.AGC(0.0, 0.0025, 0.5)
    a.decim = 1
    blob = bytearray(a.get_state())
    struct.pack_into("<dd", blob, 64, 300.0, 1.0)   # gain_db: 1e30 * 1e15 overflows float power
    a.set_state(bytes(blob))
    a.step(1e30 + 0j) if path == "step" else a.steps(cf([1e30]))
    p_avg = struct.unpack_from("<d", a.get_state(), 72)[0]
    assert p_avg == (2.0 ** 257 - 1.0) * 0.5 + 1.0
    for _ in range(4):
        a.step(1 + 0j) if path == "step" else a.steps(cf([1]))
    p_avg = struct.unpack_from("<d", a.get_state(), 72)[0]
    assert math.isfinite(p_avg) and p_avg < 2.0 ** 253


@pytest.mark.parametrize("path", ["step", "steps"])
@pytest.mark.parametrize("bad", [complex(math.inf, 0), complex(math.nan, 0), complex(0, -math.inf)])
def test_non_finite_input_is_no_measurement(path, bad):
    # A NaN or infinite sample says nothing about the level: the loop neither
    # sees nor counts it, so a run of them leaves the AGC where it was (it
    # used to crash the gain by thousands of dB).
    a, twin = agc.AGC(0.0, 0.0025, 0.5), agc.AGC(0.0, 0.0025, 0.5)
    a.decim = twin.decim = 1
    x = cf(0.3 * np.exp(2j * np.pi * 0.01 * np.arange(64)))
    a.steps(x), twin.steps(x)
    for _ in range(1000):
        a.step(bad) if path == "step" else a.steps(cf([bad]))
    # detector, gain command and update count as they were (the gain last
    # applied is the command, loaded as usual)
    assert a.get_state()[64:80] == twin.get_state()[64:80] and a.get_state()[88:96] == twin.get_state()[88:96]
    for _ in range(40):
        a.steps(x)
    assert abs(a.gain_db - 20 * math.log10(1 / 0.3)) < 0.5     # levelled


def test_blob_layout():
    a = agc.AGC(1.5, 0.01, 0.25)
    a.decim, a.clip_db, a.gain_update_period = 5, 30.0, 3
    a.step(2 + 0j)
    blob = a.get_state()
    assert len(blob) == 120 and blob[:4] == b"AGC " and struct.unpack_from("<HBBII", blob, 4) == (3, 1, 0, 120, 0)
    fields = struct.unpack_from("<dddQdQdddQf", blob, 16)
    assert fields[:6] == (1.5, 0.01, 0.25, 5, 30.0, 3)
    assert fields[6] == a.gain_db == 0.0               # period 3: no loop update yet
    assert fields[7] == (4.0 - 10 ** 0.15) * 0.25 + 10 ** 0.15   # detector seeded at 10^(ref_db/10)
    assert fields[8] == 1.0 and fields[9] == 1           # g_last, update_count
    assert fields[10] == np.float32(999451.5)            # clip_lin: from create, not yet refreshed
    assert blob[100:] == bytes(20)


def test_zero_gain_reads_dbl_min():
    a = agc.AGC()
    assert a.applied_gain_db == 0.0
    blob = bytearray(a.get_state())
    struct.pack_into("<d", blob, 64, -7000.0)   # gain_db
    a.set_state(bytes(blob))
    assert a.step(1 + 1j) == 0j
    assert a.applied_gain_db == 20 * math.log10(DBL_MIN)


def test_telemetry_anchor_4096_samples():
    t = telemetry.Telemetry(2048)
    a = agc.AGC()
    a.set_telemetry(t, "agc")
    assert t.probe_names() == ["agc.gain_db", "agc.level_db"]
    a.steps(cf(np.full(4096, 0.5)))
    recs = t.read()
    gid, lid = t.probe_id("agc.gain_db"), t.probe_id("agc.level_db")
    gains = [v for _, v, p in recs if p == gid]
    levels = [v for _, v, p in recs if p == lid]
    assert len(gains) == len(levels) == 512
    assert round(gains[-1], 1) == 6.0 and round(levels[-1], 1) == 0.0
    assert round(a.gain_db, 1) == 6.0


# ---- settling design -------------------------------------------------------------

@pytest.mark.parametrize("args,name,text", [
    ((0.0025, 1.5, 12.0, 1.0), "alpha", "(0, 1]"), ((0.0, 0.05, 12.0, 1.0), "loop_bw", "(0, 0.5]"),
    ((0.0025, 0.05, 12.0, 0.0), "tol_db", "(0, inf]"), ((0.0025, 0.05, math.inf, 1.0), "gain_err_db", "(-inf, inf)"),
    ((0.0025, math.nan, 12.0, 1.0), "alpha", "(0, 1]"), ((-1.0, 0.05, 12.0, 1.0), "loop_bw", "(0, 0.5]"),
    ((0.0025, 0.0, 12.0, 1.0), "alpha", "(0, 1]"), ((0.0025, 0.05, 12.0, math.nan), "tol_db", "(0, inf]"),
    ((0.75, 0.05, 12.0, 1.0), "loop_bw", "(0, 0.5]"),
])
def test_settling_invalid_arguments_raise(args, name, text):
    # Once answered 0, the same as "does not settle": now the argument and
    # its range are named.
    with pytest.raises(ValueError, match="^" + re.escape("%s must be in %s, got " % (name, text))):
        agc.settling_samples(*args)


def test_settling_within_tolerance_is_one():
    assert agc.settling_samples(0.0025, 0.05, 0.5, 1.0) == 1
    assert agc.settling_samples(loop_bw=0.0025, alpha=0.05, gain_err_db=-1.0, tol_db=1.0) == 1


def model_last_outside(bw, alpha, err, tol, n):
    """Independent model of the per-sample loop with exact log/pow."""
    amp = np.float32(10 ** (-err / 20))
    gain_db, p_avg, last = 0.0, 1.0, 0
    for i in range(1, n + 2):
        g = np.float32(10 ** (gain_db / 20))
        ga = np.float32(g * amp)
        yr, yi = np.float32(ga * np.float32(0.6)), np.float32(ga * np.float32(0.8))
        p = float(yr) ** 2 + float(yi) ** 2
        p_avg = p if alpha >= 1 else (p - p_avg) * alpha + p_avg
        gain_db += (0.0 - 10 * math.log10(p_avg + 1e-30)) * 4 * bw
        if abs(gain_db - err) > tol:
            last = i
    return last


@pytest.mark.parametrize("bw,alpha,err,tol", [
    (0.0025, 1.0, 12.0, 1.0), (0.0025, 1.0, -20.0, 0.5), (0.01, 0.3, 6.0, 0.25),
    (0.0025, 0.005, 12.0, 1.0),   # underdamped: overshoots and leaves the band again
])
def test_settling_matches_loop_model(bw, alpha, err, tol):
    n = int(16 / bw)
    got = agc.settling_samples(bw, alpha, err, tol)
    assert abs(got - (model_last_outside(bw, alpha, err, tol, n) + 1)) <= 2


def test_settling_first_order_closed_form():
    # alpha = 1: the error shrinks by (1 - 4 bw) per sample.
    bw, err, tol = 0.0025, 12.0, 1.0
    closed = math.ceil(math.log(tol / err) / math.log(1 - 4 * bw))
    assert abs(agc.settling_samples(bw, 1.0, err, tol) - closed) <= 2


def test_settling_underdamped_counts_last_exit():
    n = agc.settling_samples(0.0025, 0.005, 12.0, 1.0)
    assert 700 < n < 740   # first entry near 372 would be the wrong answer


def test_settling_tiny_bandwidth_is_bounded():
    # The work is bounded; a loop that cannot settle in the budget gives 0.
    assert agc.settling_samples(1e-300, 0.05, 12.0, 1.0) == 0
    # and the documentation states that budget
    assert "min(floor(16/loop_bw), 2**26) + 1 samples" in " ".join(agc.settling_samples.__doc__.split())


# ---- an independent model of the loop ------------------------------------------------------
# The Part's arithmetic in Python doubles and NumPy float32 scalars: the fast
# dB conversions, the per-sample loop and the block path with its ramps,
# chunk coefficients and clip rules.  The block path's float32 power sum
# follows the core's lane order (eight lanes, four samples at a time), so
# outputs and state compare bit for bit.
F32 = np.float32
P_MAX = 2.0 ** 257
FIELDS = ("ref_db", "loop_bw", "alpha", "decim", "clip_db", "gain_update_period", "gain_db", "p_avg",
          "g_last", "update_count", "clip_lin")


def _d2u(v):
    return struct.unpack("<Q", struct.pack("<d", v))[0]


def _u2d(u):
    return struct.unpack("<d", struct.pack("<Q", u))[0]


def db_to_amp(d):
    y = d * 0.16609640474436813
    if not abs(y) <= 1023.0:
        y = 1023.0 if y > 1023.0 else -1023.0
    b = math.floor(y)
    f = y - b
    c = 0.6931471805599453 * f
    p = (((f * 0.028881132523331052 + 0.16666666666666666) * c + 0.5) * c + 1.0) * c + 1.0
    return _u2d((b + 1023) << 52) * p


def power_to_db(p):
    q = p + 1e-30
    if not (1e-30 <= q <= P_MAX):
        q = 1e-30 if q < 1e-30 else P_MAX
    bits = _d2u(q)
    e = ((bits >> 52) & 0x7FF) - 1023
    m = _u2d((bits & ((1 << 52) - 1)) | (0x3FF << 52))
    u = (m - 1.0) / (m + 1.0)
    return (e + (u * u * 0.3333333333333333 + 1.0) * (2.885390081777927 * u)) * 3.010299956639812


def clip(v, c):
    return c if v > c else (v if v >= -c else -c)   # NaN goes to -c


class Model:
    def __init__(self, blob):
        self.__dict__.update(zip(FIELDS, struct.unpack_from("<dddQdQdddQf", blob, 16)))
        self.clip_lin = F32(self.clip_lin)

    def state(self):
        return tuple(getattr(self, f) for f in FIELDS)

    def step(self, x):
        P = self.gain_update_period or 1
        if self.update_count == 0:
            self.g_last = db_to_amp(self.gain_db)
        g = F32(self.g_last)
        yr, yi = F32(x.real) * g, F32(x.imag) * g
        p = float(yr) * float(yr) + float(yi) * float(yi)
        if not 0.0 <= p <= P_MAX:
            # a non-finite sample is no measurement; a finite one saturates
            if not (math.isfinite(x.real) and math.isfinite(x.imag)):
                return complex(clip(yr, self.clip_lin), clip(yi, self.clip_lin))
            p = P_MAX
        self.p_avg = p if self.alpha >= 1.0 else (p - self.p_avg) * self.alpha + self.p_avg
        self.update_count += 1
        if self.update_count >= P:
            level = power_to_db(self.p_avg)
            self.gain_db = (self.ref_db - level) * ((P * 4.0) * self.loop_bw) + self.gain_db
            self.clip_lin = F32(db_to_amp(self.clip_db))
            self.update_count = 0
        return complex(clip(yr, self.clip_lin), clip(yi, self.clip_lin))

    @staticmethod
    def _coef(v, L, nan_is_zero):
        if v <= 0.0 or (nan_is_zero and math.isnan(v)):
            return 0.0
        if v >= 1.0:
            return 1.0
        return -math.expm1(L * math.log1p(-v))

    def steps(self, x):
        n = len(x)
        y = np.zeros(n, np.complex64)
        D = self.decim if self.decim > 1 else 1
        c = F32(db_to_amp(self.clip_db))
        g0 = self.g_last
        for start in range(0, n, D):
            L = min(D, n - start)
            if L == 1:
                w, k = self.alpha, 4.0 * self.loop_bw
            else:
                w, k = self._coef(self.alpha, L, True), self._coef(4.0 * self.loop_bw, L, False)
            g1 = db_to_amp(self.gain_db)
            s = (g1 - g0) * (1.0 / L)
            acc = [F32(0)] * 8
            finite = []
            for j in range(L):
                g = F32((j + 1) * s + g0)
                re, im = F32(x[start + j].real) * g, F32(x[start + j].imag) * g
                lane = 2 * (j % 4) if j < L - L % 4 else 0
                acc[lane] += re * re
                acc[lane + 1] += im * im
                y[start + j] = complex(clip(re, c), clip(im, c))
                if math.isfinite(x[start + j].real) and math.isfinite(x[start + j].imag):
                    finite.append(float(re) * float(re) + float(im) * float(im))
            P = ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]))
            m = (1.0 / L) * float(P)
            if not 0.0 <= m <= P_MAX:
                # the power of the chunk's finite samples; none: no measurement
                m = sum(finite) / len(finite) if finite else None
                if m is not None and not m <= P_MAX:
                    m = P_MAX
            if m is not None:
                self.p_avg = m if w >= 1.0 else (m - self.p_avg) * w + self.p_avg
                self.gain_db = (self.ref_db - power_to_db(self.p_avg)) * k + self.gain_db
            g0 = g1
        self.g_last = g0
        return y


def _same(a, b):
    """Bit-for-bit equality of two state tuples (NaN equal to NaN)."""
    return [struct.pack("<d", float(u)) for u in a] == [struct.pack("<d", float(v)) for v in b]


def _stream(n, seed):
    g = np.random.default_rng(seed)
    amp = np.repeat(g.choice([0.05, 0.4, 1.0, 3.0, 12.0], size=n // 50 + 1), 50)[:n]
    return (amp * np.exp(2j * np.pi * g.uniform(size=n))).astype(np.complex64)


def test_block_path_matches_model_sample_by_sample():
    a = agc.AGC(-3.0, 0.004, 0.1)
    a.clip_db = 4.0
    m = Model(a.get_state())
    x = _stream(1200, 1)
    x[333] = complex(np.nan, 1.0)
    # calls of assorted lengths restart the chunking; decim and clip_db change
    # between calls and take effect at once
    cuts = [0, 7, 20, 21, 100, 357, 500, 640, 641, 900, 1200]
    for i, (lo, hi) in enumerate(zip(cuts[:-1], cuts[1:])):
        if i == 4:
            a.decim = m.decim = 5
        if i == 6:
            a.clip_db = m.clip_db = -2.0
        if i == 8:
            a.decim = m.decim = 0
        got = a.steps(x[lo:hi])
        want = m.steps(x[lo:hi])
        assert got.view(np.uint32).tolist() == want.view(np.uint32).tolist(), (lo, hi)
        assert _same(Model(a.get_state()).state()[:10], m.state()[:10])


@pytest.mark.parametrize("field,value", [("g_last", float("nan")), ("gain_db", float("nan")),
                                         ("alpha", float("nan")), ("loop_bw", float("nan")), ("alpha", 1.5),
                                         ("loop_bw", -0.1)])
def test_blob_values_the_loop_cannot_reach_are_refused(field, value):
    # These once restored and ran (NaN gains silence the output for good,
    # a negative bandwidth or NaN coefficient runs the loop away).
    a = agc.AGC(0.0, 0.01, 0.3)
    a.clip_db = 10.0
    before = a.get_state()
    off = 16 + 8 * FIELDS.index(field)
    with pytest.raises(ValueError, match="^set_state rejected the blob$"):
        a.set_state(struct.pack_into("<d", blob := bytearray(before), off, value) or bytes(blob))
    assert a.get_state() == before


@pytest.mark.parametrize("field,value", [("g_last", 0.0), ("gain_db", 300.0), ("alpha", 1.0), ("loop_bw", 0.0)])
def test_block_path_extreme_gain_matches_model(field, value):
    a = agc.AGC(0.0, 0.01, 0.3)
    a.clip_db = 10.0
    off = 16 + 8 * FIELDS.index(field)
    a.set_state(struct.pack_into("<d", blob := bytearray(a.get_state()), off, value) or bytes(blob))
    m = Model(a.get_state())
    x = _stream(64, 2)
    for part in (x[:13], x[13:]):
        assert a.steps(part).view(np.uint32).tolist() == m.steps(part).view(np.uint32).tolist()
    assert _same(Model(a.get_state()).state()[:10], m.state()[:10])


def test_per_sample_path_matches_model_and_clip_timing():
    a = agc.AGC(2.0, 0.003, 0.2)
    a.gain_update_period = 3
    a.clip_db = 3.0
    m = Model(a.get_state())
    x = _stream(300, 3)
    for i, v in enumerate(x):
        if i == 100:
            # mid-period: the new clip level reaches step at the next gain update
            a.clip_db = m.clip_db = -6.0
            a.step(v), m.step(v)
            assert struct.unpack_from("<f", a.get_state(), 96)[0] == np.float32(db_to_amp(3.0))
            continue
        got = a.step(complex(v))
        want = m.step(v)
        assert np.array([got, want], np.complex64).view(np.uint64).tolist()[0] == \
            np.array([want], np.complex64).view(np.uint64).tolist()[0], i
    assert _same(Model(a.get_state()).state(), m.state())


@pytest.mark.parametrize("mid", [1, 2, 4])
def test_restore_mid_period_brings_back_clip_and_held_gain(mid):
    # Snapshot inside a hold period after a clip_db change: the restored
    # object holds the same gain (g_last) and clips at the same level
    # (clip_lin) until its next update, bit for bit.
    a = agc.AGC(0.0, 0.01, 0.25)
    a.gain_update_period = 5
    a.clip_db = 6.0
    x = _stream(200, 4) * np.complex64(3.0)
    for v in x[:20]:
        a.step(complex(v))
    a.clip_db = -10.0                 # reaches clip_lin only at the next update
    for v in x[20:20 + mid]:
        a.step(complex(v))
    blob = a.get_state()
    b = agc.AGC()
    b.set_state(blob)
    assert b.get_state() == blob
    g_last, _, clip_lin = struct.unpack_from("<dQf", blob, 80)
    assert clip_lin == np.float32(db_to_amp(6.0)) and g_last != 1.0
    for v in x[20 + mid:]:
        assert a.step(complex(v)) == b.step(complex(v))
    assert a.get_state() == b.get_state()
