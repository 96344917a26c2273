"""The Costas loop and the decision-directed M-PSK carrier loop: bit-exact
against a NumPy model, pull-in, FLL assist, ramp tracking, BER, continuity,
blobs, telemetry, lock behaviour and the binding rules."""
import math
import struct

import numpy as np
import pytest
from scipy.special import erfc

from conftest import blob_set, header_variants
from orvane.track import CarrierMpsk, Costas
from track_loop_models import CarrierModel, carrier_stream, gains

C64 = np.complex64


def make(kind, bn=0.05, zeta=0.707, f0=0.0, tsamps=16, bn_fll=0.0, m=4):
    if kind == "costas":
        return Costas(bn, zeta, f0, tsamps, bn_fll)
    return CarrierMpsk(bn, zeta, f0, tsamps, bn_fll, m)


def labels_of(kind, m):
    return 2 if kind == "costas" else m


# ---- anchors ---------------------------------------------------------------------
def test_bpsk_anchor():
    rng = np.random.default_rng(1)
    x, _ = carrier_stream(rng, 4000, 16, 2, 0.003, phase=0.0)
    c = Costas(bn=0.05, zeta=0.707, tsamps=16)
    y = c.steps(x)
    assert len(y) == 4000
    assert round(c.norm_freq, 3) == 0.003 and c.lock_metric > 0.9 and c.locked


def test_qpsk_anchor():
    rng = np.random.default_rng(2)
    x, _ = carrier_stream(rng, 400, 16, 4, 0.002, phase=0.0)
    c = CarrierMpsk(bn=0.04, zeta=0.707, tsamps=16, bn_fll=0.02, m=4)
    assert len(c.steps(x)) == 400
    assert round(c.norm_freq, 3) == 0.002 and round(c.lock_metric, 1) == 1.0


# ---- bit-exact against the model -----------------------------------------------------
@pytest.mark.parametrize("kind,m,bn_fll", [("costas", 2, 0.0), ("costas", 2, 0.02), ("mpsk", 2, 0.0),
                                           ("mpsk", 4, 0.02), ("mpsk", 8, 0.01), ("mpsk", 8, 0.0)])
@pytest.mark.parametrize("tsamps", [8, 5])   # 5: the frequency's division by tsamps is a true division
def test_prompts_and_state_match_model(kind, m, bn_fll, tsamps):
    rng = np.random.default_rng(m + int(bn_fll * 100))
    x, _ = carrier_stream(rng, 700, tsamps, m, 0.0031, esno_db=12, phase=1.1)
    model = CarrierModel(0.05, 0.707, 0.001, tsamps, bn_fll, None if kind == "costas" else m)
    want = model.run(x)
    loop = make(kind, 0.05, 0.707, 0.001, tsamps, bn_fll, m)
    got = loop.steps(x)
    assert np.array_equal(got, want)
    assert (loop.norm_freq, loop.lock_metric, loop.last_error) == (model.freq, model.lock_metric, model.last_error)
    if kind == "costas":
        assert loop.locked == bool(model.lockdet.locked)


@pytest.mark.parametrize("m", [2, 4, 8])
def test_decisions_near_every_boundary_match_the_arctangent_rule(m):
    # With bn 0 and one sample per symbol the prompt is the sample itself, so
    # the discriminator exposes the decision made for each crafted point.
    off = np.pi / 4 if m == 4 else 0.0
    edges = off + np.pi / m + 2 * np.pi * np.arange(m) / m
    deltas = np.array([0.0, 1e-12, 1e-9, 3e-7, 1e-6, 3e-6, 1e-4, 0.1])
    ang = (edges[:, None] + np.concatenate([deltas, -deltas])[None, :]).ravel()
    rng = np.random.default_rng(m)
    ang = np.concatenate([ang, rng.uniform(-np.pi, np.pi, 400)])
    r = 10.0 ** rng.uniform(-20, 20, ang.size)
    pts = list((r * np.exp(1j * ang)).astype(C64))
    pts += [0j, complex(0.0, -1.0), complex(-1.0, 0.0), complex(np.inf, 1.0), complex(1.0, np.nan),
            complex(-np.inf, -np.inf), complex(3e-45, -3e-45), complex(-3e38, 3e38)]
    x = np.array(pts, C64)
    model = CarrierModel(0.0, 0.707, 0.0, 1, 0.0, m)
    with np.errstate(all="ignore"):   # the infinite and huge points overflow as they do in the core
        model.run(x)
    loop = CarrierMpsk(bn=0.0, tsamps=1, m=m)
    got = []
    for i in range(x.size):
        loop.steps(x[i:i + 1])
        got.append(loop.last_error)
    np.testing.assert_array_equal(np.array(got), np.array(model.errors))


# ---- tracking ----------------------------------------------------------------------------
@pytest.mark.parametrize("kind,m,offset,bn,bn_fll", [
    ("costas", 2, 0.003, 0.05, 0.0),
    ("costas", 2, -0.002, 0.02, 0.005),
    ("mpsk", 2, 0.002, 0.05, 0.0),
    ("mpsk", 4, 0.002, 0.04, 0.005),
    ("mpsk", 4, -0.001, 0.03, 0.0),
    ("mpsk", 8, 0.0005, 0.03, 0.005),
    ("mpsk", 8, -0.0008, 0.02, 0.0),
])
def test_pull_in_table(kind, m, offset, bn, bn_fll):
    rng = np.random.default_rng(7)
    x, _ = carrier_stream(rng, 3000, 16, m, offset, esno_db=40)
    loop = make(kind, bn, 0.707, 0.0, 16, bn_fll, m)
    loop.steps(x)
    assert abs(loop.norm_freq - offset) < 1e-5
    assert loop.lock_metric > 0.99
    if kind == "costas":
        assert loop.locked


@pytest.mark.parametrize("kind,m,offset", [("costas", 2, 0.01), ("mpsk", 4, -0.005)])
def test_fll_assist_acquires_where_the_loop_alone_fails(kind, m, offset):
    results = []
    for bn_fll in (0.0, 0.01):
        rng = np.random.default_rng(1)
        x, _ = carrier_stream(rng, 3000, 16, m, offset, esno_db=40)
        loop = make(kind, 0.01, 0.707, 0.0, 16, bn_fll, m)
        loop.steps(x)
        results.append(abs(loop.norm_freq - offset))
    assert results[0] > 1e-3          # the phase loop alone never pulls in
    assert results[1] < 1e-5          # with the FLL it locks on the carrier


@pytest.mark.parametrize("kind,m,sign", [("costas", 2, 1), ("mpsk", 4, -1)])
def test_frequency_ramp_leaves_error_r_over_ki(kind, m, sign):
    # A carrier whose frequency ramps by R rad/symbol per symbol needs
    # integ to grow by R each symbol: in steady state e = R / ki.
    tsamps, bn, n_sym = 16, 0.05, 3000
    _, ki = gains(bn, 0.707)
    R = sign * 0.12 * ki
    ramp = R / (2 * np.pi * tsamps * tsamps)     # cycles per sample per sample
    rng = np.random.default_rng(3)
    x, _ = carrier_stream(rng, n_sym, tsamps, m, 0.001, ramp=ramp)
    loop = make(kind, bn, 0.707, 0.001, tsamps, 0.0, m)
    y = loop.steps(x).astype(np.complex128)
    if kind == "costas":
        e = np.sign(y.real) * y.imag / np.abs(y)
    else:
        e = np.sin(np.angle(y * np.exp(-1j * np.pi / 4)) - np.pi / 2 * np.round(
            np.angle(y * np.exp(-1j * np.pi / 4)) / (np.pi / 2)))
    steady = e[n_sym // 2:].mean()
    assert steady == pytest.approx(R / ki, rel=0.05)
    # The loop's frequency is the integrator plus the proportional phase jump
    # kp * e per symbol; together they follow the carrier.
    kp = gains(bn, 0.707)[0]
    truth = 0.001 + ramp * (n_sym * tsamps - tsamps / 2)
    assert loop.norm_freq + kp * steady / (2 * np.pi * tsamps) == pytest.approx(truth, rel=1e-3)


def theory_ber_bpsk(ebn0_db):
    return 0.5 * erfc(math.sqrt(10 ** (ebn0_db / 10)))


@pytest.mark.parametrize("kind,m", [("costas", 2), ("mpsk", 2), ("mpsk", 4)])
def test_ber_at_7_db_near_theory(kind, m):
    n_sym = 60000
    bits_per = int(math.log2(m))
    esno = 7.0 + 10 * math.log10(bits_per)
    rng = np.random.default_rng(11)
    x, labels = carrier_stream(rng, n_sym, 8, m, 0.0007, esno_db=esno, phase=2.0)
    loop = make(kind, 0.01, 0.707, 0.0, 8, 0.0, m)
    y = loop.steps(x)
    skip = 3000     # pull-in from 0.0056 cycles per symbol at this bandwidth and Es/N0
    best = None
    off = np.pi / 4 if m == 4 else 0.0
    for rot in range(m):   # resolve the M-fold phase ambiguity against the data
        z = y[skip:] * np.exp(-2j * np.pi * rot / m)
        dec = np.round((np.angle(z) - off) * m / (2 * np.pi)).astype(int) % m
        if m == 4:   # Gray map: two bits per quadrant label
            gray = np.array([[0, 0], [0, 1], [1, 1], [1, 0]])
            errs = np.sum(gray[dec] != gray[labels[skip:]])
        else:
            errs = np.sum(dec != labels[skip:])
        best = errs if best is None else min(best, errs)
    ber = best / ((n_sym - skip) * bits_per)
    theory = theory_ber_bpsk(7.0)
    assert 0.6 * theory < ber < 1.5 * theory


# ---- continuity -------------------------------------------------------------------------
@pytest.mark.parametrize("kind,m", [("costas", 2), ("mpsk", 4), ("mpsk", 8)])
def test_random_splits_and_blobs_are_bit_identical(kind, m):
    rng = np.random.default_rng(5)
    x, _ = carrier_stream(rng, 400, 13, m, 0.004, esno_db=10)
    ref = make(kind, 0.05, 0.707, 0.001, 13, 0.02, m)
    want = ref.steps(x)
    for trial in range(4):
        cuts = np.sort(rng.integers(0, x.size + 1, size=int(rng.integers(1, 12))))
        loop = make(kind, 0.05, 0.707, 0.001, 13, 0.02, m)
        outs = []
        for piece in np.split(x, cuts):
            outs.append(loop.steps(piece).copy())
            if trial % 2:   # hand the state over to a fresh object after every piece
                nxt = make(kind, 0.09, 0.1, -0.2, 5, 0.0, m)
                nxt.set_state(loop.get_state())
                loop = nxt
        assert np.array_equal(np.concatenate(outs), want)
        assert loop.get_state() == ref.get_state()


def test_prompt_count_follows_the_partial_symbol():
    c = Costas(tsamps=10)
    assert len(c.steps(np.ones(7, C64))) == 0
    assert len(c.steps(np.ones(25, C64))) == 3       # floor((7 + 25) / 10)
    assert len(Costas(tsamps=0).steps(np.ones(9, C64))) == 9    # tsamps 0 acts as 1


def test_capacity_is_input_length_and_out_view():
    c = Costas(tsamps=4)
    out = np.full(40, 9 + 9j, C64)
    y = c.steps(np.ones(40, C64), out=out)
    assert len(y) == 10 and y.base is out and np.all(out[10:] == 9 + 9j)
    with pytest.raises(ValueError, match="out has 39 elements, need >= 40"):
        c.steps(np.ones(40, C64), out=np.zeros(39, C64))
    assert c.steps_max_out() == 0


# ---- lifecycle and tuning -------------------------------------------------------------------
@pytest.mark.parametrize("kind", ["costas", "mpsk"])
def test_reset_and_reseed(kind):
    rng = np.random.default_rng(9)
    x, _ = carrier_stream(rng, 500, 16, 4 if kind == "mpsk" else 2, 0.002)
    loop = make(kind, f0=0.0015)
    first = loop.steps(x)
    loop.reset()
    assert loop.norm_freq == 0.0015 and loop.lock_metric == 0.0 and loop.last_error == 0.0
    if kind == "costas":
        assert not loop.locked
    assert np.array_equal(loop.steps(x), first)
    loop.norm_freq = 0.0021
    assert loop.norm_freq == 0.0021 and loop.lock_metric == 0.0
    loop.steps(x)
    loop.reset()
    assert loop.norm_freq == 0.0021


@pytest.mark.parametrize("kind", ["costas", "mpsk"])
def test_configure_keeps_frequency_and_lock(kind):
    rng = np.random.default_rng(4)
    x, _ = carrier_stream(rng, 2000, 16, 4 if kind == "mpsk" else 2, 0.002)
    loop = make(kind)
    loop.steps(x)
    f, lm = loop.norm_freq, loop.lock_metric
    loop.configure(0.02, 1.0)
    assert (loop.norm_freq, loop.lock_metric, loop.bn) == (f, lm, 0.02)
    loop.bn = 0.03
    assert loop.bn == 0.03 and loop.norm_freq == f
    loop.bn_fll = 0.25
    assert loop.bn_fll == 0.25
    if kind == "costas":
        assert loop.locked
        loop.configure_lock(0.9, 0.8, 0, 0)      # counts 0 act as 1; the lock survives
        assert loop.locked
        loop.steps(np.zeros(16, C64))            # one metric below 0.8 drops it
        assert loop.locked == (loop.lock_metric >= 0.8)


def test_all_zero_input():
    c = Costas(tsamps=8)
    c.steps(np.ones(800, C64))
    lm = c.lock_metric
    y = c.steps(np.zeros(160, C64))
    assert np.all(y == 0) and c.last_error == 0.0
    assert c.lock_metric == pytest.approx(lm * 0.9 ** 20)


def test_noise_alone_does_not_hold_lock():
    rng = np.random.default_rng(6)
    x, _ = carrier_stream(rng, 1000, 16, 2, 0.001, esno_db=15)
    c = Costas(tsamps=16)
    c.steps(x)
    assert c.locked
    noise = (rng.standard_normal(16 * 2000) + 1j * rng.standard_normal(16 * 2000)).astype(C64)
    c.steps(noise)
    assert not c.locked and c.lock_metric < 0.78


def test_order_and_creation_errors():
    with pytest.raises(ValueError, match=r"^m must be in \{2, 4, 8\}, got 3$"):
        CarrierMpsk(m=3)
    with pytest.raises(ValueError, match=r"^m must be in \{2, 4, 8\}, got -4$"):
        CarrierMpsk(m=-4)
    for bad in (-1, 2 ** 64):
        with pytest.raises(OverflowError):
            Costas(tsamps=bad)
    with pytest.raises(OverflowError):
        Costas().configure_lock(0.9, 0.8, 2 ** 32, 1)
    assert CarrierMpsk(m=8).m == 8


# ---- blobs --------------------------------------------------------------------------------
# The tuning both loops share (bytes 16-127): what the constructor accepts,
# the frequency (NCO at 24, integrator at 48 in radians per symbol) within a
# cycle per sample.
TUNING_FAULTS = [("bn 0.2", 96, "d", 0.2), ("bn nan", 96, "d", float("nan")), ("zeta 0", 104, "d", 0.0),
                 ("zeta 11", 104, "d", 11.0), ("bn_fll 0.3", 112, "d", 0.3), ("seed 0.75", 88, "d", 0.75),
                 ("seed nan", 88, "d", float("nan")), ("tsamps 2**33", 80, "Q", 2 ** 33),
                 ("frequency 2", 24, "d", 2.0), ("integrator 1e300", 48, "d", 1e300)]
BLOB_FAULTS = {
    "costas": [("tsamps 0", 80, "Q", 0), ("acc_count at tsamps", 136, "Q", 16), ("have_prev 2", 152, "I", 2),
               ("n_up 0", 184, "I", 0), ("n_down 0", 188, "I", 0), ("locked 2", 196, "I", 2),
               ("unmodulated average 3", 208, "d", 3.0),
               ("unmodulated average nan", 208, "d", float("nan"))] + TUNING_FAULTS,
    "mpsk": [("tsamps 0", 80, "Q", 0), ("m 3", 128, "I", 3), ("m 0", 128, "I", 0), ("m 16", 128, "I", 16),
             ("acc_count at tsamps", 144, "Q", 16), ("have_prev 2", 168, "I", 2)] + TUNING_FAULTS,
}


@pytest.mark.parametrize("kind", ["costas", "mpsk"])
def test_hostile_blobs_refused_with_the_object_unchanged(kind):
    rng = np.random.default_rng(8)
    x, _ = carrier_stream(rng, 300, 16, 4, 0.003, esno_db=15)
    loop = make(kind, bn_fll=0.01)
    loop.steps(x[:3000])
    good = loop.get_state()
    assert struct.unpack_from("<Q", good, 136 if kind == "costas" else 144)[0] == 8    # a partial symbol
    assert len(good) == loop.state_bytes() == (232 if kind == "costas" else 192)
    cases = [(n, b) for n, b in header_variants(good)]
    cases += [(n, blob_set(good, off, fmt, v)) for n, off, fmt, v in BLOB_FAULTS[kind]]
    for name, blob in cases:
        with pytest.raises(ValueError):
            loop.set_state(blob)
        assert loop.get_state() == good, name
    twin = make(kind, bn_fll=0.01)
    twin.set_state(good)
    assert np.array_equal(loop.steps(x[3000:]), twin.steps(x[3000:]))


@pytest.mark.parametrize("kind", ["costas", "mpsk"])
def test_blob_gains_are_derived_from_its_tuning(kind):
    # kp, ki (32, 40) and the FLL gain (120) follow from bn, zeta and bn_fll:
    # other values in a blob change nothing (a ki of 3.3 ran norm_freq off
    # without bound).
    rng = np.random.default_rng(8)
    x, _ = carrier_stream(rng, 300, 16, 4, 0.003, esno_db=15)
    loop = make(kind, bn_fll=0.01)
    loop.steps(x[:3000])
    good = loop.get_state()
    bad = blob_set(blob_set(blob_set(good, 32, "d", 3.3), 40, "d", 3.3), 120, "d", 1e6)
    twin = make(kind)
    twin.set_state(bad)
    assert twin.get_state() == good
    assert np.array_equal(loop.steps(x[3000:]), twin.steps(x[3000:]))


@pytest.mark.parametrize("kind", ["costas", "mpsk"])
def test_blob_installs_its_tuning_and_accepts_pad_and_reserved(kind):
    src = make(kind, bn=0.02, tsamps=8, bn_fll=0.01, m=8)
    src.steps(np.ones(20, C64))
    dst = make(kind, bn=0.07, tsamps=32, m=2)
    blob = blob_set(blob_set(src.get_state(), 7, "B", 5), 12, "I", 0xDEADBEEF)
    dst.set_state(blob)
    assert dst.get_state() == src.get_state()
    assert (dst.bn, dst.bn_fll) == (0.02, 0.01)
    if kind == "mpsk":
        assert dst.m == 8
    assert len(dst.steps(np.ones(12, C64))) == 2      # 4 samples pending + 12 at tsamps 8


def test_costas_blob_layout():
    c = Costas(bn=0.02, zeta=0.8, init_norm_freq=0.01, tsamps=10, bn_fll=0.03)
    c.steps(np.ones(25, C64))
    b = c.get_state()
    assert b[:4] == b"CSTS" and struct.unpack_from("<HBBII", b, 4) == (3, 1, 0, 232, 0)
    assert struct.unpack_from("<Q", b, 80)[0] == 10 and struct.unpack_from("<5d", b, 88) == (
        0.01, 0.02, 0.8, 0.03, 0.12)
    assert struct.unpack_from("<Q", b, 136)[0] == 5 and struct.unpack_from("<I", b, 152)[0] == 1
    assert struct.unpack_from("<d", b, 160)[0] == c.lock_metric
    assert struct.unpack_from("<ddIIII", b, 168) == (0.85, 0.78, 8, 32, 0, 0)
    assert struct.unpack_from("<d", b, 200)[0] == c.last_error
    # The unmodulated look's average (a constant input: the second prompt's
    # look, the cosine of the seed's turn over a symbol, weighted 1/64), then
    # the reserved tail.
    assert 0.8 / 64 < struct.unpack_from("<d", b, 208)[0] <= 1 / 64 and b[216:] == bytes(16)
    m = CarrierMpsk(tsamps=10, m=8)
    m.steps(np.ones(25, C64))
    b = m.get_state()
    assert b[:4] == b"CMPK" and struct.unpack_from("<HBBI", b, 4) == (1, 1, 0, 192)
    assert struct.unpack_from("<I", b, 128)[0] == 8 and struct.unpack_from("<Q", b, 144)[0] == 5
    assert struct.unpack_from("<dd", b, 176) == (m.lock_metric, m.last_error)


# ---- telemetry ----------------------------------------------------------------------------
def test_telemetry_four_records_per_symbol(tlm):
    c = Costas(tsamps=8)
    c.set_telemetry(tlm, "car")
    assert tlm.probe_names() == ["car.lock", "car.e", "car.freq", "car.locked"]
    c.steps(np.ones(8 * 100 + 3, C64))
    recs = tlm.read()
    assert len(recs) == 400
    assert [p for _, _, p in recs[:8]] == [0, 1, 2, 3] * 2
    last = [v for _, v, _ in recs[-4:]]
    assert last == [np.float32(c.lock_metric), np.float32(c.last_error), np.float32(c.norm_freq),
                    float(c.locked)]
    with pytest.raises(ValueError, match=r"^set_telemetry failed \(rc=-4\)$"):
        c.set_telemetry(tlm, "x", 0)
    c.steps(np.ones(8, C64))
    assert len(tlm.read()) == 4                      # the old attachment still works
    c.set_state(c.get_state())                       # a restore keeps the attachment
    c.steps(np.ones(8, C64))
    assert len(tlm.read()) == 4
    c.set_telemetry(None, "car")
    c.steps(np.ones(8, C64))
    assert tlm.read() == []


# ---- binding rules ----------------------------------------------------------------------------
def test_docstrings_and_defaults():
    assert Costas.__doc__.split("\n")[0] == "Costas type."
    assert CarrierMpsk.__doc__.split("\n")[0] == "Create an M-PSK carrier loop instance."
    firsts = {"steps": "steps(x, out) -> ndarray", "steps_max_out": "steps_max_out() -> int",
              "set_telemetry": "set_telemetry(tlm, prefix, decim) -> None",
              "configure": "configure(bn, zeta) -> None",
              "configure_lock": "configure_lock(up_thresh, down_thresh, n_up, n_down) -> None",
              "reset": "reset() -> None"}
    for name, first in firsts.items():
        assert getattr(Costas, name).__doc__.split("\n")[0] == first
        if name not in ("set_telemetry", "configure_lock"):
            assert getattr(CarrierMpsk, name).__doc__.split("\n")[0] == first
    assert not hasattr(CarrierMpsk, "set_telemetry") and not hasattr(CarrierMpsk, "locked")
    c = Costas()
    assert (c.bn, c.bn_fll, c.norm_freq, c.locked, c.lock_metric) == (0.05, 0.0, 0.0, False, 0.0)
    assert len(c.steps(np.ones(128, C64))) == 2        # tsamps 64 by default
    assert CarrierMpsk().m == 4
    for name in ("lock_metric", "locked", "last_error"):
        with pytest.raises(AttributeError):
            setattr(c, name, 1.0)
