"""CarrierNda: pull-in, the lock average against a Monte Carlo of
E[cos M phi], the sign of norm_freq, arm geometry, state blobs and the
Python face."""
import ctypes
import math
import struct

import numpy as np
from scipy import optimize
from scipy import signal as scipy_signal
import pytest

from conftest import SANITIZED, blob_set, header_variants, load_testlib
from orvane import telemetry, track
from track_signals import qpsk, shaped

CarrierNda = track.CarrierNda
N_SYM = 6000 if SANITIZED else 20000


def rotated(x, f):
    return (x * np.exp(2j * np.pi * f * np.arange(len(x)))).astype(np.complex64)


def probe_values(c, x, probe, decim=8):
    t = telemetry.Telemetry(1 << 18)
    c.set_telemetry(t, "car", decim)
    y = c.steps(x)
    pid = t.probe_id("car." + probe)
    return y, np.array([v for _, v, p in t.read() if p == pid])


@pytest.mark.parametrize("f", [0.002, -0.002, 0.001, -0.0007])
def test_pull_in_and_sign_of_norm_freq(f):
    """QPSK at 8 samples per symbol with a carrier offset: norm_freq follows
    the offset with its sign, to within 1e-5."""
    x = rotated(np.repeat(qpsk(N_SYM), 8), f)
    c = CarrierNda()
    _, freq = probe_values(c, x, "freq")
    assert abs(c.norm_freq - f) < 1e-5
    assert abs(np.mean(freq[len(freq) // 2:]) - f) < 1e-6
    assert c.locked and c.lock > 0.8


@pytest.mark.parametrize("m,snr_db", [(4, 3.0), (4, 8.0), (2, 0.0)])
def test_lock_average_matches_monte_carlo(m, snr_db):
    """The steady-state lock average against E[cos(M phi)] of the looks: the
    arm output (two-sample moving average of the ideally de-rotated noisy
    stream) once per arm length."""
    g = np.random.default_rng(17)
    n_sym = 10000                 # the average's time constant is about 2000 symbols here
    if m == 4:
        sym = qpsk(n_sym, seed=9)                    # at 45 degrees: the loop settles rotated by pi/4
        offset = np.pi / 4
    else:
        sym = g.choice([-1.0, 1.0], n_sym).astype(complex)
        offset = 0.0
    x = np.repeat(sym, 8)
    sigma = 10 ** (-snr_db / 20) / np.sqrt(2)

    def noise():
        return sigma * (g.standard_normal(len(x)) + 1j * g.standard_normal(len(x)))

    c = CarrierNda(bn=0.004, m=m)       # the bandwidth 0.002 realised before its gains were normalised
    _, lock = probe_values(c, rotated(x + noise(), 0.0005), "lock")
    v = x + noise()
    z = (v[0::2] + v[1::2]) / 2      # one look per arm length, on the arm's own windows
    mc = np.mean(np.cos(m * (np.angle(z) - offset)))
    assert np.mean(lock[3 * len(lock) // 4:]) == pytest.approx(mc, abs=0.05)


@pytest.mark.parametrize("sps,n,arm", [(8, 4, 2), (256, 4, 64), (1, 1, 1), (64, 1, 64), (12, 3, 4)])
def test_arm_geometry(sps, n, arm):
    c = CarrierNda(sps=sps, n=n)
    blob = c.get_state()
    assert (c.sps, c.n) == (sps, n)
    assert struct.unpack_from("<QQ", blob, 128) == (arm, 0) and struct.unpack_from("<Q", blob, 96)[0] == arm


# (arguments, the refusal): each names the argument and its range.
REFUSED = [
    (dict(sps=260, n=4), "sps / n (the arm length) must be in [1, 64], got 65"),
    (dict(sps=65, n=1), "sps / n (the arm length) must be in [1, 64], got 65"),
    (dict(sps=9, n=4), "sps must be a multiple of n (4), got 9"),
    (dict(sps=0), "sps must be in [1, 137438953408], got 0"),
    (dict(sps=-8), "sps must be in [1, 137438953408], got -8"),
    (dict(sps=2 ** 64 + 8), "sps must be in [1, 137438953408], got 18446744073709551624"),
    (dict(n=0), "n must be in [1, 2147483647], got 0"),
    (dict(n=-4), "n must be in [1, 2147483647], got -4"),
    (dict(n=2 ** 31), "n must be in [1, 2147483647], got 2147483648"),
    (dict(m=3), "m must be in {2, 4, 8}, got 3"),
    (dict(m=16), "m must be in [2, 8], got 16"),
    (dict(m=0), "m must be in [2, 8], got 0"),
    (dict(m=-4), "m must be in [2, 8], got -4"),
    (dict(m=2 ** 32 + 4), "m must be in [2, 8], got 4294967300"),
    (dict(bn=-0.01), "bn must be in [0, inf], got -0.01"),
    (dict(bn=math.nan), "bn must be in [0, inf], got nan"),
    (dict(bn=0.02), "bn must be in [0, 0.0133333333] (0.04 / (arm length + 1) per sample; the arm is 2 samples), "
                    "got 0.02"),
    (dict(bn=0.002, sps=64, n=2), "bn must be in [0, 0.00121212121] (0.04 / (arm length + 1) per sample; the arm "
                                  "is 32 samples), got 0.002"),
    (dict(zeta=0.0), "zeta must be in (0, 10], got 0"),
    (dict(zeta=10.5), "zeta must be in (0, 10], got 10.5"),
    (dict(zeta=math.inf), "zeta must be in (0, 10], got inf"),
    (dict(init_norm_freq=0.51), "init_norm_freq must be in [-0.5, 0.5], got 0.51"),
    (dict(init_norm_freq=3.25), "init_norm_freq must be in [-0.5, 0.5], got 3.25"),
    (dict(init_norm_freq=-math.inf), "init_norm_freq must be in [-0.5, 0.5], got -inf"),
]


@pytest.mark.parametrize("kw,msg", REFUSED)
def test_construction_refused(kw, msg):
    with pytest.raises(ValueError) as ei:
        CarrierNda(**kw)
    assert str(ei.value) == msg
    c = CarrierNda(init_norm_freq=0.001)
    before = c.get_state()
    with pytest.raises(ValueError):
        c.__init__(**kw)            # refused before anything is made: the old loop stays
    assert c.get_state() == before


@pytest.mark.parametrize("kw", [dict(bn=0.0), dict(bn=0.04 / 3), dict(zeta=10.0), dict(init_norm_freq=-0.5),
                                dict(init_norm_freq=0.5), dict(sps=256, n=4, bn=0.04 / 65), dict(sps=1, n=1)])
def test_range_edges_accepted(kw):
    c = CarrierNda(**kw)
    for k, v in kw.items():
        if k in ("bn", "sps", "n"):
            assert getattr(c, k) == v
    assert c.norm_freq == kw.get("init_norm_freq", 0.0)


@pytest.mark.parametrize("sps,n,bn", [(8, 4, 0.01), (16, 4, 0.008), (64, 4, 0.04 / 17), (256, 4, 0.04 / 65)])
def test_default_bandwidth_within_what_the_arm_allows(sps, n, bn):
    # 0.01 per sample, or the widest the arm realises.
    assert CarrierNda(sps=sps, n=n).bn == pytest.approx(bn, rel=1e-12)


def test_setters_refuse_what_the_loop_cannot_realise():
    c = CarrierNda(sps=16, n=2)                  # arm of 8: bn at most 0.04 / 9
    c.steps(rotated(np.repeat(qpsk(300), 16), 0.001))
    before = c.get_state()
    for name, value, msg in [
            ("bn", 0.005, "bn must be in [0, 0.00444444444] (0.04 / (arm length + 1) per sample; the arm is 8 "
                          "samples), got 0.005"),
            ("bn", -1e-9, "bn must be in [0, 0.00444444444] (0.04 / (arm length + 1) per sample; the arm is 8 "
                          "samples), got -1e-09"),
            ("bn", math.nan, "bn must be in [0, 0.00444444444] (0.04 / (arm length + 1) per sample; the arm is 8 "
                             "samples), got nan"),
            ("norm_freq", 0.75, "norm_freq must be in [-0.5, 0.5], got 0.75"),
            ("norm_freq", math.nan, "norm_freq must be in [-0.5, 0.5], got nan")]:
        with pytest.raises(ValueError) as ei:
            setattr(c, name, value)
        assert str(ei.value) == msg
        assert c.get_state() == before
    c.bn = 0.04 / 9
    c.norm_freq = -0.5
    assert c.bn == 0.04 / 9 and c.norm_freq == -0.5


def test_documented_lock_design_is_the_one_in_use():
    """The lock figures the documentation quotes are those of the design in
    use: its coefficient measured from the average's decay on zero looks,
    its thresholds and verify counts from the design function."""
    lib = load_testlib("ov_test_detection", {
        "ovt_det_cos_lock_design": (None, [ctypes.c_double] * 3 + [ctypes.POINTER(ctypes.c_double)])})
    d = (ctypes.c_double * 5)()
    lib.ovt_det_cos_lock_design(0.05, 1e-9, 0.999, d)   # mean look 0.05, 1e-9 per look, pd 0.999
    alpha, up, down, n_up, n_down = list(d)
    c = CarrierNda()
    c.steps(np.repeat(qpsk(2000), 8).astype(np.complex64))
    c.steps(np.zeros(8, np.complex64))                  # the arm empties
    l0 = c.lock
    c.steps(np.zeros(2000, np.complex64))               # 1000 looks of 0
    assert c.lock / l0 == pytest.approx((1 - alpha) ** 1000, rel=1e-9)
    doc, cfg = CarrierNda.__doc__, CarrierNda.configure_lock.__doc__
    assert "1/%d" % round(1 / alpha, -2) in doc and "about %d looks" % round(1 / alpha, -2) in CarrierNda.lock.__doc__
    for text in (doc, cfg):
        assert "about %.3f" % up in text and "about %.3f" % down in text
        assert "for %d looks" % n_up in text
        assert str(int(n_down)) in text


def test_zero_input_coasts():
    c = CarrierNda(init_norm_freq=0.01)
    c.steps(rotated(np.repeat(qpsk(500), 8), 0.011))
    lock0, f0 = c.lock, c.norm_freq
    y, e = probe_values(c, np.zeros(400, np.complex64), "e", decim=1)
    assert np.all(y == 0) and np.all(e[2:] == 0.0) and c.last_error == 0.0   # once the 2-sample arm is empty
    assert abs(c.norm_freq - f0) < 1e-4          # only the samples still in the arm moved it
    f1 = c.norm_freq
    c.steps(np.zeros(100, np.complex64))
    assert c.norm_freq == f1                      # the integrator is kept
    # Zero input gives looks of 0, one per arm length (250 in these 500
    # samples): the average decays by its coefficient, about 1/7300, per look.
    decay = (c.lock / lock0) ** (1 / 250)
    assert 0 < c.lock < lock0 and 1 - 2e-4 < decay < 1 - 1e-4


def test_reset_and_norm_freq_setter_clear_the_loop():
    x = rotated(np.repeat(qpsk(3000), 8), 0.001)
    c = CarrierNda(init_norm_freq=0.0005)
    first = c.steps(x)
    assert abs(c.norm_freq - 0.001) < 2e-5 and c.lock > 0.8
    c.reset()
    assert (c.norm_freq, c.lock, c.last_error, c.locked) == (0.0005, 0.0, 0.0, False)
    assert np.array_equal(c.steps(x), first)
    c.norm_freq = 0.0005
    assert (c.norm_freq, c.lock, c.locked) == (0.0005, 0.0, False)
    assert np.array_equal(c.steps(x), first)


def data_slope(sps, n, m):
    """The discriminator's slope on noise-free rectangular M-PSK over its slope
    on a bare carrier: the mean of cos(M phi) over the arm outputs, phi the
    angle a window straddling a symbol change (k of its L samples from the
    next symbol, the change any of the M points) points off the carrier; an
    exact cancellation (opposite symbols, half each) looks at nothing."""
    L = sps // n
    w = np.exp(2j * np.pi * np.arange(m) / m)
    total = sps - (L - 1)
    for k in range(1, L):
        z = (L - k) / L + k / L * w
        look = np.cos(m * np.angle(z))
        look[np.abs(z) < 1e-9] = 0.0
        total += look.mean()
    return total / sps


@pytest.mark.parametrize("sps,n,m,want", [(8, 4, 2, 15 / 16), (8, 4, 4, 0.84375), (2, 1, 4, 0.375), (8, 8, 8, 1.0),
                                          (3, 1, 2, 1.0)])
def test_data_slope_hand_values(sps, n, m, want):
    # sps 8, n 4: one window in 8 straddles a change, half and half; for BPSK
    # it cancels half the time (look 0), for QPSK it points 45 degrees off
    # (look -1) half the time: 1 - (1/8)(1 + 1/4) = 0.84375.
    assert data_slope(sps, n, m) == pytest.approx(want, abs=1e-12)


@pytest.mark.parametrize("sps,n,m", [(8, 4, 4), (8, 4, 2), (16, 2, 8), (64, 1, 4), (12, 3, 8), (256, 4, 2)])
def test_bn_setter_keeps_integrator(sps, n, m):
    c = CarrierNda(sps=sps, n=n, m=m, bn=0.0)
    c.steps(rotated(np.repeat(qpsk(300), sps), 0.001))
    f = c.norm_freq
    c.bn = 0.0005
    assert c.bn == 0.0005 and c.norm_freq == f
    kp, ki = struct.unpack_from("<dd", c.get_state(), 32)
    # The gain rule's gains over the discriminator's slope (2 on a bare
    # carrier, times the data's slope) and 2 pi (the NCO counts cycles).
    lf = track.LoopFilter(0.0005, 0.707, 1.0)
    k = 2 * 2 * math.pi * data_slope(sps, n, m)
    assert kp == pytest.approx(lf.kp / k, rel=1e-6) and ki == pytest.approx(lf.ki / k, rel=1e-6)


def test_configure_lock_counts_and_live_lock():
    c = CarrierNda()
    c.steps(rotated(np.repeat(qpsk(2000), 8), 0.001))
    assert c.locked
    assert c.configure_lock(0.6, 0.5, 0, 0) is None
    blob = c.get_state()
    assert struct.unpack_from("<ddIIII", blob, 712) == (0.6, 0.5, 1, 1, 0, 1)
    assert c.locked


def test_empty_and_lengths():
    c = CarrierNda()
    before = c.get_state()
    assert c.steps(np.zeros(0, np.complex64)).shape == (0,)
    assert c.get_state() == before
    assert c.steps(np.ones((3, 5), np.complex64)).shape == (15,)


def test_telemetry_probes():
    t = telemetry.Telemetry(1 << 10)
    c = CarrierNda()
    c.set_telemetry(t, "car")
    assert t.probe_names() == ["car.lock", "car.e", "car.freq", "car.locked"]
    c.steps(rotated(np.repeat(qpsk(10), 8), 0.001))
    recs = t.read()
    assert len(recs) == 4 * 80 and [p for _, _, p in recs[:8]] == [0, 1, 2, 3] * 2
    last = {p: v for _, v, p in recs[-4:]}
    assert last[0] == np.float32(c.lock) and last[1] == np.float32(c.last_error)
    assert last[2] == np.float32(c.norm_freq) and last[3] == float(c.locked)


# ---- state blobs ----------------------------------------------------------------------------
def test_blob_carries_no_telemetry_and_keeps_attachment():
    t = telemetry.Telemetry(1 << 12)
    c = CarrierNda()
    c.set_telemetry(t, "car")
    c.steps(rotated(np.repeat(qpsk(50), 8), 0.001))
    blob = c.get_state()
    assert len(blob) == c.state_bytes() == 768 and blob[-24:] == bytes(24)
    assert blob[:4] == b"CNDA" and struct.unpack_from("<HBBI", blob, 4) == (5, 1, 0, 768)
    t.read()
    c.set_state(blob)
    c.steps(np.ones(3, np.complex64))
    assert len(t.read()) == 12


def test_blob_continues_bit_identically_and_splits_agree():
    x = rotated(np.repeat(qpsk(1200), 8), -0.0013)
    want = CarrierNda(sps=8, n=2, m=4).steps(x)
    g = np.random.default_rng(8)
    for _ in range(3):
        c = CarrierNda(sps=8, n=2, m=4)
        cuts = np.sort(g.choice(np.arange(1, len(x)), 11, replace=False))
        assert np.array_equal(np.concatenate([c.steps(p) for p in np.split(x, cuts)]), want)
    a = CarrierNda(sps=8, n=2, m=4)
    head = a.steps(x[:4321])
    b = CarrierNda(sps=8, n=2, m=4, bn=0.005, init_norm_freq=0.3)  # bn and frequency come from the blob
    b.steps(x[:99])
    b.set_state(a.get_state())
    assert b.bn == a.bn and b.norm_freq == a.norm_freq
    assert np.array_equal(np.concatenate([head, b.steps(x[4321:])]), want)


# Loop states written through the blob: (offset, format, value); 704 is the
# pending phase correction, 48 the integrator, 112 bn (the restore derives
# the gains from it).
LOOP_STATES = [
    [],
    [(704, "d", -1e-20)],            # a tiny negative correction: the whole-turn clamp
    [(704, "d", -0.3), (48, "d", 0.01)],
    [(704, "d", 2.75)],              # beyond one cycle: the general rule
    [(48, "d", 1e-310)],             # a subnormal integrator
    [(112, "d", 1e-300)],            # gains too small for the scaled loop
    [(112, "d", 1e300)],             # gains that are not numbers
]


@pytest.mark.parametrize("m", [2, 4, 8])
@pytest.mark.parametrize("state", range(len(LOOP_STATES)))
@pytest.mark.parametrize("f", [0.0, 0.013])
def test_loop_forms_agree(m, state, f):
    # Without telemetry the loop runs a specialised form (per M, its filter
    # scaled by 2^32, table lines prefetched at a carrier offset); with it,
    # the plain one: both give the same bits.
    x = rotated(np.repeat(qpsk(700, seed=3), 8), f) + 0.05
    fast, plain = CarrierNda(sps=8, n=4, m=m), CarrierNda(sps=8, n=4, m=m)
    plain.set_telemetry(telemetry.Telemetry(1 << 16), "car")
    blob = bytearray(fast.get_state())
    for off, fmt, value in LOOP_STATES[state]:
        struct.pack_into("<" + fmt, blob, off, value)
    fast.set_state(bytes(blob))
    plain.set_state(bytes(blob))
    if state >= 5:      # the gains the rows ask for are in force
        kp, ki = struct.unpack_from("<dd", fast.get_state(), 32)
        assert (abs(kp) < 2.0 ** -700) if state == 5 else math.isnan(ki)
    for part in np.split(x, [1, 2000, 4000]):
        assert np.array_equal(fast.steps(part), plain.steps(part))
        assert fast.get_state() == plain.get_state()


HOSTILE = [
    ("arm index at its length", 136, "Q", 2),
    ("arm index huge", 136, "Q", 2 ** 63),
    ("arm length", 128, "Q", 65),
    ("arm length 4", 128, "Q", 4),
    ("arm_len", 96, "Q", 4),
    ("sps", 80, "Q", 16),
    ("m 3", 88, "I", 3),
    ("m 8", 88, "I", 8),
    ("n", 92, "i", 2),
    ("zeta", 120, "d", 0.5),
    ("locked 2", 740, "I", 2),
    ("n_up 0", 728, "I", 0),
    ("n_down 0", 732, "I", 0),
    ("lock average far below its looks", 688, "d", -1e300),
    ("lock average above its looks", 688, "d", 3.0),
    ("seed not a number", 104, "d", math.nan),
    ("seed beyond half a cycle", 104, "d", 0.75),
    ("seed huge", 104, "d", -1e300),
    ("integrator beyond a cycle per sample", 48, "d", 3.3),
]


@pytest.mark.parametrize("name,off,fmt,value", HOSTILE)
def test_hostile_blob_refused_object_unchanged(name, off, fmt, value):
    x = rotated(np.repeat(qpsk(200), 8), 0.001)
    c = CarrierNda()
    c.steps(x[:500])
    other = CarrierNda()
    other.steps(x)
    before = c.get_state()
    with pytest.raises(ValueError, match="^set_state rejected the blob$"):
        c.set_state(blob_set(other.get_state(), off, fmt, value))
    assert c.get_state() == before
    twin = CarrierNda()
    twin.steps(x[:500])
    assert np.array_equal(c.steps(x[500:]), twin.steps(x[500:]))


# Fields the loop derives and never changes: the NCO's increment and
# frequency (from the seed), the arm's reciprocal length, scale and gain.
@pytest.mark.parametrize("off, fmt, value", [
    (20, "I", 0x01000000), (24, "d", math.nan), (24, "d", 0.25), (144, "d", math.nan), (152, "d", 0.0),
    (160, "f", math.nan), (160, "f", 1e30), (160, "f", 0.0),
])
def test_derived_fields_of_a_blob_are_derived_again(off, fmt, value):
    x = rotated(np.repeat(qpsk(400), 8), 0.001)
    a = CarrierNda(init_norm_freq=0.002)
    a.steps(x[:1000])
    good = a.get_state()
    b = CarrierNda()
    b.set_state(blob_set(good, off, fmt, value))
    assert b.get_state() == good
    assert np.array_equal(a.steps(x[1000:]), b.steps(x[1000:]))
    assert b.norm_freq == a.norm_freq


@pytest.mark.parametrize("name,bad", header_variants(CarrierNda().get_state()))
def test_header_faults_refused(name, bad):
    c = CarrierNda()
    before = c.get_state()
    with pytest.raises(ValueError, match="^(state blob size mismatch|set_state rejected the blob)$"):
        c.set_state(bad)
    assert c.get_state() == before


def test_blob_from_another_geometry_refused():
    with pytest.raises(ValueError, match="^set_state rejected the blob$"):
        CarrierNda(m=4).set_state(CarrierNda(m=8).get_state())
    with pytest.raises(ValueError, match="^set_state rejected the blob$"):
        CarrierNda(sps=8, n=4).set_state(CarrierNda(sps=16, n=8).get_state())


def test_docstrings_and_attributes():
    assert CarrierNda.__doc__.split("\n")[0] == "Create an NDA carrier loop instance."
    firsts = {m: getattr(CarrierNda, m).__doc__.split("\n")[0] for m in ("steps", "configure_lock", "reset")}
    assert firsts == {"steps": "steps(x[, out]) -> ndarray",
                      "configure_lock": "configure_lock(up_thresh, down_thresh, n_up, n_down) -> None",
                      "reset": "reset() -> None"}
    c = CarrierNda(sps=16, n=2, m=8)
    assert (c.m, c.n, c.sps, c.locked, c.lock, c.last_error) == (8, 2, 16, False, 0.0, 0.0)
    for name in ("m", "n", "sps", "lock", "locked", "last_error"):
        with pytest.raises(AttributeError):
            setattr(c, name, 1)


def _overshoot(zeta):
    """Peak overshoot of the phase step response of the second-order loop
    H(s) = (2 zeta wn s + wn^2) / (s^2 + 2 zeta wn s + wn^2)."""
    t = np.linspace(0.0, 60.0, 6000)
    _, y = scipy_signal.step(([2 * zeta, 1.0], [1.0, 2 * zeta, 1.0]), T=t)
    return y.max() - 1.0


@pytest.mark.parametrize("m", [2, 4, 8])
@pytest.mark.parametrize("bn, zeta", [(0.01, 0.707), (0.004, 1.0), (0.002, 0.5)])
def test_realised_noise_bandwidth_and_damping(m, bn, zeta):
    # A small phase step on a bare carrier: the loop's phase correction per
    # sample (the PI output, exact in the blob) over the step is the
    # closed-loop impulse response h; its one-sided noise bandwidth is
    # sum(h^2)/2 per sample, and the overshoot of its running sum gives the
    # damping through the continuous second-order loop.  A one-sample arm:
    # no window straddles a symbol change, so a bare carrier and M-PSK see
    # the same slope (with longer arms the loop is sized for M-PSK, and a
    # bare carrier runs wider: test_nda_bandwidth.py).
    c = CarrierNda(bn=bn, zeta=zeta, sps=4, n=4, m=m)
    c.steps(np.ones(2000, np.complex64))
    th0 = 0.04
    x = np.full(int(12 / bn), np.exp(1j * th0), np.complex64)
    h = np.empty(x.size)
    for i in range(x.size):
        c.steps(x[i:i + 1])
        h[i] = 2 * math.pi * struct.unpack_from("<d", c.get_state(), 704)[0] / th0
    assert 0.5 * np.sum(h ** 2) == pytest.approx(bn, rel=0.1)
    s = np.cumsum(h)
    assert s[-1] == pytest.approx(1.0, abs=0.01)
    z = optimize.brentq(lambda z: _overshoot(z) - (s.max() - 1.0), 0.2, 3.0)
    assert z == pytest.approx(zeta, rel=0.1)


def _locked_trace(c, x, decim=64):
    t = telemetry.Telemetry(1 << 20)
    c.set_telemetry(t, "car", decim)
    c.steps(x)
    pid = t.probe_id("car.locked")
    return np.array([v for _, v, p in t.read() if p == pid])


@pytest.mark.parametrize("pulse, beta", [("iandd", 0.35), ("rrc", 0.2), ("rrc", 0.35), ("rrc", 1.0)])
@pytest.mark.parametrize("esno_db", [None, 10.0])
def test_lock_declared_and_held_on_band_limited_and_rectangular_qpsk(pulse, beta, esno_db):
    # Declared within a few thousand symbols of the start (pull-in from an
    # offset included), then held on every sample, never dropped.
    g = np.random.default_rng(23)
    x, _ = shaped(qpsk(16000, seed=5), 8, pulse=pulse, beta=beta)
    x = x.astype(complex)
    if esno_db is not None:
        var = 8 * np.mean(np.abs(x) ** 2) * 10 ** (-esno_db / 10)
        x = x + np.sqrt(var / 2) * (g.standard_normal(x.size) + 1j * g.standard_normal(x.size))
    locked = _locked_trace(CarrierNda(), rotated(x, 0.0003))
    first = int(np.argmax(locked > 0))
    assert locked[first] == 1.0 and first * 64 < 4000 * 8
    assert np.all(locked[first:] == 1.0)


def test_creation_is_quick():
    # The lock design behind the defaults is worked out once, not per loop:
    # a bank of loops is made in microseconds each.
    import time
    CarrierNda()
    best = math.inf
    for _ in range(3):
        t0 = time.perf_counter()
        for _ in range(200):
            CarrierNda()
        best = min(best, time.perf_counter() - t0)
    assert best < 0.02, best


def test_noise_alone_never_declares():
    g = np.random.default_rng(29)
    n_sym = 100000 if SANITIZED else 1000000
    chunk = (g.standard_normal(1 << 20) + 1j * g.standard_normal(1 << 20)).astype(np.complex64)
    for m in (2, 4, 8):
        c = CarrierNda(m=m)
        t = telemetry.Telemetry(1 << 16)
        c.set_telemetry(t, "car", 4096)
        done = 0
        while done < n_sym * 8:
            k = min(chunk.size, n_sym * 8 - done)
            c.steps(np.roll(chunk, done // 7)[:k])
            done += k
        pid = t.probe_id("car.locked")
        assert not any(v for _, v, p in t.read() if p == pid), m
        assert not c.locked
