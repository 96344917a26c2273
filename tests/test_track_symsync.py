"""The symbol synchroniser: bit-exact against a per-sample NumPy model,
timing recovery over detectors, levels and clock offsets, the DTTL level
normalisation, lock design, continuity, blobs, telemetry and binding rules."""
import math
import struct

import numpy as np
import pytest
from scipy.stats import norm

from conftest import blob_set, header_variants
from orvane.track import SymbolSync
from track_loop_models import SymsyncModel, gains, timing_stream

C64 = np.complex64
DEFAULT_MEAN = 0.43995390523284744


def lock_fields(s):
    return struct.unpack_from("<QQd", s.get_state(), 216), struct.unpack_from("<ddIIII", s.get_state(), 240)


def gauss_threshold(mean, pd, pfa):
    a, b = norm.isf(pfa), norm.isf(pd)
    return a * mean / (a - b)


# ---- anchors ---------------------------------------------------------------------
def test_square_wave_anchor():
    s = SymbolSync(sps=4, bn=0.02, zeta=0.707)
    y = s.steps(np.repeat(np.array([1, -1, 1, -1], C64), 128))
    assert len(y) == 127                        # 128 wraps, the first only primes
    assert np.any(y.real > 0) and np.any(y.real < 0)
    assert round(s.rate, 1) == 4.0


def test_fresh_lock_geometry():
    s = SymbolSync()
    (look_count, avgs, lock_stat), (up, down, n_up, n_down, run, locked) = lock_fields(s)
    assert (avgs, look_count, n_up, n_down, run, locked) == (133, 0, 1, 8, 0, 0)
    assert up == down == pytest.approx(gauss_threshold(DEFAULT_MEAN, 0.9, 1e-3), rel=1e-12)
    assert 0.3105 < up < 0.311
    assert (s.locked, s.lock_stat, s.rate, s.timing_error) == (False, 0.0, 4.0, 0.0)
    before = s.get_state()
    s.configure_lock(rolloff=0.35, esno_min_db=10.0, pfa=1e-3, pd=0.9)
    assert s.get_state() == before
    s.configure_lock(0.5, 6.0, 1e-4, 0.99)
    mean = (1 - np.exp(-0.275 * 10 ** 0.6)) * (0.5 * 0.6 + 0.26)
    (_, avgs, _), (up, down, *_r) = lock_fields(s)
    assert avgs == int(np.ceil(1.343 * ((norm.isf(1e-4) - norm.isf(0.99)) / mean) ** 2))
    assert up == down == pytest.approx(gauss_threshold(mean, 0.99, 1e-4), rel=1e-12)


@pytest.mark.parametrize("args,msg", [
    ((0.35, 10.0, 0.9, 0.9), "pd must be in (0.9, 1), got 0.9"),
    ((0.35, 10.0, 0.0, 0.9), "pfa must be in (0, 1), got 0"),
    ((0.35, 10.0, 1.0, 0.9), "pfa must be in (0, 1), got 1"),
    ((0.35, 10.0, 1e-3, 1.0), "pd must be in (0.001, 1), got 1"),
    ((0.35, 10.0, float("nan"), 0.9), "pfa must be in (0, 1), got nan"),
    ((0.35, 10.0, 1e-3, float("nan")), "pd must be in (0.001, 1), got nan"),
    ((-1.0, 10.0, 1e-3, 0.9), "rolloff must be in [0, 1], got -1"),
    ((1.5, 10.0, 1e-3, 0.9), "rolloff must be in [0, 1], got 1.5"),
    ((0.35, float("inf"), 1e-3, 0.9), "esno_min_db must be in [-100, 100], got inf"),
    ((0.35, float("nan"), 1e-3, 0.9), "esno_min_db must be in [-100, 100], got nan"),
])
def test_configure_lock_refusals_change_nothing(args, msg):
    s = SymbolSync()
    before = s.get_state()
    with pytest.raises(ValueError) as ei:
        s.configure_lock(*args)
    assert str(ei.value) == msg
    assert s.get_state() == before


BN_ZETA_REFUSED = [
    (dict(bn=-0.01), "bn must be in [0, 0.1], got -0.01"),
    (dict(bn=0.11), "bn must be in [0, 0.1], got 0.11"),
    (dict(bn=math.nan), "bn must be in [0, 0.1], got nan"),
    (dict(bn=math.inf), "bn must be in [0, 0.1], got inf"),
    (dict(zeta=0.0), "zeta must be in (0, 10], got 0"),
    (dict(zeta=-0.5), "zeta must be in (0, 10], got -0.5"),
    (dict(zeta=12.0), "zeta must be in (0, 10], got 12"),
    (dict(zeta=math.nan), "zeta must be in (0, 10], got nan"),
]


@pytest.mark.parametrize("kw,msg", BN_ZETA_REFUSED)
def test_loop_parameters_refused_by_constructor_and_setters(kw, msg):
    with pytest.raises(ValueError) as ei:
        SymbolSync(**kw)
    assert str(ei.value) == msg
    s = SymbolSync(sps=4, bn=0.02)
    s.steps(np.ones(64, C64))
    before = s.get_state()
    with pytest.raises(ValueError) as ei:
        s.__init__(**kw)                 # refused before anything is made: the old record stays
    assert str(ei.value) == msg and s.get_state() == before
    args = dict(bn=0.02, zeta=0.707)
    args.update(kw)
    with pytest.raises(ValueError) as ei:
        s.configure(**args)
    assert str(ei.value) == msg and s.get_state() == before
    if "bn" in kw:
        with pytest.raises(ValueError) as ei:
            s.bn = kw["bn"]
        assert str(ei.value) == msg and s.get_state() == before


def test_range_edges_accepted():
    s = SymbolSync(bn=0.1, zeta=10.0)
    s.configure(0.0, 1e-9)
    s.bn = 0.1
    assert s.bn == 0.1


def test_sps_two_alternates_mid_and_on_time():
    s = SymbolSync(sps=2, bn=0.0)
    assert struct.unpack_from("<I", s.get_state(), 136)[0] == 0x80000000
    x = np.arange(1, 21).astype(C64)
    y = s.steps(x)
    assert len(y) == 9 and np.array_equal(y.real, np.arange(3, 21, 2) + 0.0)   # the window lags one sample


# ---- bit-exact against the model -----------------------------------------------------
@pytest.mark.parametrize("order", ["linear", "parabolic", "cubic"])
@pytest.mark.parametrize("ted", ["gardner", "dttl"])
def test_symbols_and_state_match_model(order, ted):
    rng = np.random.default_rng(len(order) + len(ted))
    x, _ = timing_stream(rng, 900, 4, 700, 0.31, 0.7, 20)
    x[1500:1700] = 0                            # silence: the DTTL decides +1 on a part that is exactly 0
    model = SymsyncModel(4, 0.02, 0.707, order, ted, thresh=gauss_threshold(DEFAULT_MEAN, 0.9, 1e-3))
    want = model.run(x)
    s = SymbolSync(4, 0.02, 0.707, order, ted)
    got = s.steps(x)
    assert np.array_equal(got, want)
    assert (s.rate, s.timing_error, s.lock_stat) == (model.rate, model.timing_error, model.lock_stat)


@pytest.mark.parametrize("sps,ppm,bn", [(3, -4000, 0.03), (20, 2500, 0.03), (37, -900, 0.03), (32, 0, 0.0)])
def test_symbols_match_model_at_other_rates(sps, ppm, bn):
    # Short jumps between instants are counted, long ones divided: both rules
    # must give the instants of a one-sample-at-a-time NCO, also when the
    # distance is a whole number of increments (sps 32 with the loop frozen).
    rng = np.random.default_rng(sps)
    x, _ = timing_stream(rng, 260, sps, ppm, 0.45, 1.3, 25)
    model = SymsyncModel(sps, bn, 0.707, "cubic", "gardner", thresh=gauss_threshold(DEFAULT_MEAN, 0.9, 1e-3))
    s = SymbolSync(sps, bn, 0.707)
    assert np.array_equal(s.steps(x), model.run(x)) and s.rate == model.rate


# ---- timing recovery -----------------------------------------------------------------------
@pytest.mark.parametrize("bn", [math.nan, math.inf, 1e300])
def test_gains_without_meaning_hold_the_rate(bn):
    # A bandwidth that gives gains that are not numbers moves nothing: the
    # loop keeps the rate it tracked (it ran to the 1.5 sps bound, losing a
    # third of the symbols).
    rng = np.random.default_rng(1)
    x, T = timing_stream(rng, 6000, 4, 300, 0.3, 1.0, 20)
    s = SymbolSync(sps=4, bn=0.01)
    s.steps(x[:12000])
    r0 = s.rate
    assert abs(r0 / T - 1) < 1e-3
    # The setters refuse such a bandwidth; a blob carries its gains.
    kp, ki = gains(bn, 0.707)
    b = bytearray(s.get_state())
    struct.pack_into("<dd", b, 80, kp, ki)
    struct.pack_into("<d", b, 168, bn)
    s.set_state(bytes(b))
    assert not (math.isfinite(kp) and math.isfinite(ki))
    y = s.steps(x[12000:])
    assert abs(len(y) - (len(x) - 12000) / T) <= 3 and abs(s.rate / r0 - 1) < 1e-3


@pytest.mark.parametrize("ted", ["gardner", "dttl"])
def test_noise_alone_does_not_walk_the_rate_away(ted):
    # Without lock the integrator leaks back to the nominal rate: 50000
    # symbols of noise at the signal's floor leave the rate within a few
    # percent of nominal (without the leak, at bn 0.02, it walked 3-30%,
    # some runs to the bound), and a signal arriving then is acquired within
    # a few hundred symbols (from out there it never was).
    worst, slowest = 0.0, 0
    for seed in range(4):
        rng = np.random.default_rng(seed)
        x, T = timing_stream(rng, 3000, 4, 300, 0.3, 1.0, 15)
        n = 4 * 50000
        floor = np.sqrt(10 ** -1.5 / 2) * (rng.standard_normal(n) + 1j * rng.standard_normal(n))
        s = SymbolSync(sps=4, bn=0.02, ted=ted)
        s.steps(floor.astype(C64))
        worst = max(worst, abs(s.rate / 4 - 1))
        k = 0
        while k < len(x) and not (s.locked and abs(s.rate / T - 1) < 2e-3):
            s.steps(x[k:k + 400])
            k += 400
        slowest = max(slowest, k // 4)
    assert worst < 0.08 and slowest <= 1000, (worst, slowest)


@pytest.mark.parametrize("ted", ["gardner", "dttl"])
@pytest.mark.parametrize("amp", [0.05, 1.0, 20.0])
@pytest.mark.parametrize("ppm", [-2000, 1000])
def test_recovers_timing_across_levels_and_clock_offsets(ted, amp, ppm):
    rng = np.random.default_rng(3)
    x, T = timing_stream(rng, 3000, 4, ppm, 0.37, amp, 25)
    s = SymbolSync(sps=4, bn=0.01, zeta=0.707, order="cubic", ted=ted)
    y = s.steps(x).astype(np.complex128) / amp
    assert abs(len(y) - len(x) / T) <= 2
    assert s.rate == pytest.approx(T, rel=1e-3)
    tail = y[len(y) // 2:]
    decided = (np.sign(tail.real) + 1j * np.sign(tail.imag)) / np.sqrt(2)
    evm = np.sqrt(np.mean(np.abs(tail - decided) ** 2))
    assert evm < 0.08                            # about -22 dB at 25 dB Es/N0
    assert s.locked


@pytest.mark.parametrize("ted", ["gardner", "dttl"])
def test_detector_output_does_not_depend_on_level(ted):
    # Open loop (bn 0) on one stream at three levels: once the power average
    # has settled, the normalised error is the same at every level.
    rng = np.random.default_rng(12)
    x, _ = timing_stream(rng, 2500, 4, 0, 0.2, 1.0, 30)
    errs = []
    for amp in (0.05, 1.0, 20.0):
        s = SymbolSync(sps=4, bn=0.0, ted=ted)
        s.steps(x * np.float32(amp))
        errs.append(s.timing_error)
    assert errs[0] != 0.0
    assert errs[0] == pytest.approx(errs[1], rel=1e-3) and errs[2] == pytest.approx(errs[1], rel=1e-3)


def test_noise_alone_does_not_hold_lock():
    rng = np.random.default_rng(4)
    x, _ = timing_stream(rng, 2000, 4, 0, 0.1, 1.0, 25)
    s = SymbolSync(sps=4, bn=0.01)
    s.steps(x)
    assert s.locked
    n = 4 * 133 * 12                             # 12 decisions; 8 below the threshold drop the lock
    s.steps((rng.standard_normal(n) + 1j * rng.standard_normal(n)).astype(C64))
    assert not s.locked and s.lock_stat < 0.3


def test_configure_lock_raw_and_reset():
    rng = np.random.default_rng(6)
    x, _ = timing_stream(rng, 1500, 4, 500, 0.2, 1.0, 25)
    s = SymbolSync(sps=4, bn=0.01)
    first = s.steps(x)
    assert s.locked
    s.configure_lock_raw(0, 0.9, 0.9, 0, 3)           # every look decides; drop after 3
    (look_count, avgs, _), (up, down, n_up, n_down, run, locked) = lock_fields(s)
    assert (look_count, avgs, up, down, n_up, n_down, run, locked) == (0, 1, 0.9, 0.9, 1, 3, 0, 1)
    s.steps(np.zeros(4 * 2 + 1, C64))                  # two symbols of silence: still locked
    assert s.locked
    s.steps(np.zeros(4, C64))
    assert not s.locked
    s.reset()
    assert (s.rate, s.timing_error, s.locked, s.lock_stat) == (4.0, 0.0, False, 0.0)
    assert lock_fields(s)[0][1] == 1                   # the lock geometry is kept
    s.configure_lock(0.35, 10.0, 1e-3, 0.9)
    assert np.array_equal(s.steps(x), first)


def test_configure_and_bn():
    s = SymbolSync(bn=0.01)
    s.steps(np.ones(100, C64))
    st = s.get_state()
    s.configure(0.03, 1.0)
    assert s.bn == 0.03 and s.get_state()[16:24] == st[16:24]        # NCO carried over
    s.bn = 0.05
    assert s.bn == 0.05 and struct.unpack_from("<d", s.get_state(), 176)[0] == 1.0


# ---- continuity -------------------------------------------------------------------------
@pytest.mark.parametrize("order,ted", [("cubic", "gardner"), ("linear", "dttl"), ("parabolic", "gardner")])
def test_random_splits_and_blobs_are_bit_identical(order, ted):
    rng = np.random.default_rng(8)
    x, _ = timing_stream(rng, 600, 5, -1500, 0.4, 2.0, 20)
    ref = SymbolSync(5, 0.02, 0.707, order, ted)
    want = ref.steps(x)
    cuts_list = [np.arange(1, x.size)]                  # one sample at a time: every mid/wrap boundary
    cuts_list += [np.sort(rng.integers(0, x.size + 1, size=int(rng.integers(1, 15)))) for _ in range(5)]
    for trial, cuts in enumerate(cuts_list):
        s = SymbolSync(5, 0.02, 0.707, order, ted)
        outs = []
        for piece in np.split(x, cuts):
            outs.append(s.steps(piece).copy())
            if trial % 2 and trial:
                nxt = SymbolSync(9, 0.05, 0.3, "linear", "dttl")
                nxt.set_state(s.get_state())
                s = nxt
        assert np.array_equal(np.concatenate(outs), want)
        assert s.get_state() == ref.get_state()


def test_capacity_is_input_length_and_out_view():
    s = SymbolSync(sps=4)
    out = np.zeros(100, C64)
    y = s.steps(np.ones(100, C64), out=out)
    assert len(y) == 24 and y.base is out
    with pytest.raises(ValueError, match="out has 99 elements, need >= 100"):
        s.steps(np.ones(100, C64), out=np.zeros(99, C64))
    assert s.steps_max_out() == 0


# ---- blobs --------------------------------------------------------------------------------
BLOB_FAULTS = [  # (name, [(offset, format, value), ...])
    ("sps 1 with its increment 0", [(128, "Q", 1), (136, "I", 0)]),
    ("sps 0 with its increment 0", [(128, "Q", 0), (136, "I", 0)]),
    ("sps 2**33 with its increment 0", [(128, "Q", 2 ** 33), (136, "I", 0)]),
    ("increment not that of sps", [(136, "I", 0x40000001)]),
    ("sps not that of the increment", [(128, "Q", 5)]),
    ("have_prev 2", [(144, "I", 2)]),
    ("look_count at avgs", [(216, "Q", 133)]),
    ("avgs 0", [(224, "Q", 0)]),
    ("n_up 0", [(256, "I", 0)]), ("n_down 0", [(260, "I", 0)]), ("locked 2", [(268, "I", 2)]),
    # The increment within the rates the loop keeps to (2/3 to 2 times nominal
    # here): a stopped or crawling NCO would never mark another instant.
    ("increment 0", [(20, "I", 0)]), ("increment 1", [(20, "I", 1)]),
    ("increment below 2/3 of nominal", [(20, "I", 0x2AAAAAAA - 1)]),
    ("increment above twice nominal", [(20, "I", 0x80000001)]),
]


def patched(blob, fields):
    for off, fmt, v in fields:
        blob = blob_set(blob, off, fmt, v)
    return blob


def test_hostile_blobs_refused_with_the_object_unchanged():
    rng = np.random.default_rng(2)
    x, _ = timing_stream(rng, 400, 4, 300, 0.3, 1.0, 20)
    s = SymbolSync(sps=4)
    s.steps(x[:777])
    good = s.get_state()
    assert len(good) == s.state_bytes() == 304
    cases = header_variants(good) + [(n, patched(good, f)) for n, f in BLOB_FAULTS]
    for name, blob in cases:
        with pytest.raises(ValueError):
            s.set_state(blob)
        assert s.get_state() == good, name
    twin = SymbolSync(sps=4)
    twin.set_state(good)
    assert np.array_equal(s.steps(x[777:]), twin.steps(x[777:]))
    # The extremes the loop can drive its increment to are states it restores.
    for inc in (0x2AAAAAAA, 0x80000000):
        twin.set_state(blob_set(good, 20, "I", inc))
        assert twin.steps(x[777:]).size > 0


def test_blob_layout_and_parameters_travel():
    s = SymbolSync(sps=8, bn=0.02, zeta=0.9, order="parabolic", ted="dttl")
    s.steps(np.exp(1j * np.arange(50)).astype(C64))
    b = s.get_state()
    assert b[:4] == b"SYNC" and struct.unpack_from("<HBBI", b, 4) == (5, 1, 0, 304)
    assert b[76:80] == bytes(4) and b[164:168] == bytes(4) and b[272:] == bytes(32)
    # bytes 24-39, reserved in the layout: the rate measurement under way (the
    # last instant's fraction of a sample, samples since it, 1 once started)
    q, since, valid = struct.unpack_from("<dII", b, 24)
    assert 0.0 <= q < 1.0 and since < 8 and valid == 1
    assert struct.unpack_from("<i", b, 72)[0] == 1
    assert struct.unpack_from("<QIiI", b, 128) == (8, 0x20000000, 1, 1)
    assert struct.unpack_from("<dd", b, 168) == (0.02, 0.9)
    assert struct.unpack_from("<dd", b, 184) == (s.timing_error, s.rate)
    hist = np.frombuffer(b[40:72], C64)
    assert np.array_equal(hist, np.exp(1j * np.arange(46, 50)).astype(C64))
    other = SymbolSync(sps=3)
    other.set_state(blob_set(blob_set(b, 7, "B", 9), 12, "I", 77))    # pad and reserved are not checked
    assert other.get_state() == b and other.rate == s.rate


# ---- telemetry ----------------------------------------------------------------------------
def test_telemetry_five_records_per_symbol(tlm):
    s = SymbolSync(sps=4)
    s.set_telemetry(tlm, "sync")
    assert tlm.probe_names() == ["sync.e", "sync.freq", "sync.rate", "sync.lock", "sync.locked"]
    s.steps(np.ones(4, C64))                   # the priming instant emits nothing
    assert tlm.read() == []
    y = s.steps(np.repeat(np.array([1, -1], C64), 100))
    recs = tlm.read()
    assert len(recs) == 5 * len(y) and [p for _, _, p in recs[:10]] == [0, 1, 2, 3, 4] * 2
    inc = struct.unpack_from("<I", s.get_state(), 20)[0]
    assert [v for _, v, _ in recs[-5:]] == [np.float32(s.timing_error), np.float32(inc / 0x40000000 - 1),
                                            np.float32(s.rate), np.float32(s.lock_stat), float(s.locked)]
    s.set_telemetry(None, "sync")
    s.steps(np.ones(40, C64))
    assert tlm.read() == []


# ---- binding rules ----------------------------------------------------------------------------
@pytest.mark.parametrize("kw,msg", [
    ({"order": "quadratic"}, "order must be one of \"linear\", \"parabolic\", \"cubic\", got 'quadratic'"),
    ({"ted": "mm"}, "ted must be one of \"gardner\", \"dttl\", got 'mm'"),
    ({"sps": 1}, r"sps must be in \[2, 2\*\*32\], got 1"),
    ({"sps": 0}, r"sps must be in \[2, 2\*\*32\], got 0"),
    ({"sps": 2 ** 32 + 1}, r"sps must be in \[2, 2\*\*32\]"),
])
def test_construction_refusals(kw, msg):
    with pytest.raises(ValueError, match=msg):
        SymbolSync(**kw)
    with pytest.raises(OverflowError):
        SymbolSync(sps=-4)
    with pytest.raises(OverflowError):
        SymbolSync().configure_lock_raw(1, 0.5, 0.5, 2 ** 32, 1)


def test_docstrings_and_defaults():
    assert SymbolSync.__doc__.split("\n")[0] == "SymbolSync type."
    firsts = {"steps": "steps(x, out) -> ndarray", "steps_max_out": "steps_max_out() -> int",
              "set_telemetry": "set_telemetry(tlm, prefix, decim) -> None",
              "configure": "configure(bn, zeta) -> None",
              "configure_lock": "configure_lock(rolloff, esno_min_db, pfa, pd) -> None",
              "configure_lock_raw": "configure_lock_raw(avgs, up_thresh, down_thresh, n_up, n_down) -> None",
              "reset": "reset() -> None"}
    for name, first in firsts.items():
        assert getattr(SymbolSync, name).__doc__.split("\n")[0] == first
    s = SymbolSync()
    b = s.get_state()
    assert struct.unpack_from("<i", b, 72)[0] == 2 and struct.unpack_from("<Q", b, 128)[0] == 4
    assert struct.unpack_from("<i", b, 140)[0] == 0
    assert struct.unpack_from("<dd", b, 168) == (0.01, 0.707)
    for name in ("rate", "timing_error", "lock_stat", "locked"):
        with pytest.raises(AttributeError):
            setattr(s, name, 1.0)
