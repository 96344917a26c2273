"""RateSync: timing recovery on analytically shaped streams (fractional
delay, +-1000 ppm clock), the detector's slope, lock reporting, the planner's
two-samples-per-symbol rule, state blobs and the Python face."""
import math
import struct

import numpy as np
import pytest

from conftest import SANITIZED, blob_set, header_variants
from orvane import telemetry, track
from track_lib import GARDNER, IANDD, RRC, loop_bind, ratesync_run
from track_signals import evm_qpsk, qpsk, shaped

RateSync = track.RateSync
N_SYM = 2500 if SANITIZED else 8000


def run_with_probes(r, x, probe):
    """Steps x with the six probes attached; returns the symbols and the
    values of one probe ("e", "ctrl", "rate", "lock", "locked", "mu")."""
    t = telemetry.Telemetry(1 << 20)
    r.set_telemetry(t, "s", 1)
    y = r.steps(x)
    pid = t.probe_id("s." + probe)
    vals = np.array([v for _, v, p in t.read() if p == pid])
    r.set_telemetry(None, "s")
    return y, vals


@pytest.mark.parametrize("pulse,sps,m,evm_max", [("rrc", 8.0, 2, 0.02), ("rrc", 5.3, 2, 0.02), ("rrc", 8.0, 4, 0.02),
                                                 ("iandd", 8.0, 4, 0.15)])
@pytest.mark.parametrize("ppm", [-1000.0, 0.0, 1000.0])
def test_recovers_timing_and_clock(pulse, sps, m, evm_max, ppm):
    s = qpsk(N_SYM, seed=7)
    x, sps_true = shaped(s, sps, pulse, delay=0.37, ppm=ppm)
    r = RateSync(sps=sps, pulse=pulse, m=m, bn=0.01)
    y, rate = run_with_probes(r, x, "rate")
    # every symbol but the matched stage's warm-up (taps + 1 outputs) and the first strobe
    taps = loop_bind(sps, m, GARDNER, IANDD if pulse == "iandd" else RRC)[2]
    assert abs(len(y) - (len(x) / sps_true - (taps + 1) / m - 1)) <= 2
    conv = len(rate) // 3
    assert abs(np.mean(rate[conv:]) / sps_true - 1) < 1e-3
    assert evm_qpsk(y[conv:]) < evm_max
    assert r.locked


def test_detector_slope_is_unity_with_loop_frozen():
    """bn = 0: the strobes stay where the converter puts them, so shifting
    the stream by a known delay moves the timing offset by exactly that; the
    mean timing_error against the delay has slope -1 where the loop settles
    (the crossing where the strobes sit on the eye's peak), at any symbol
    power since the detector is normalised by the strobes' power."""
    s = qpsk(1500 if SANITIZED else 3000, seed=3)

    def mean_error(d, amp):
        x, _ = shaped(s, 8.0, "rrc", delay=d)
        _, e = run_with_probes(RateSync(sps=8.0, m=2, bn=0.0), amp * x, "e")
        return np.mean(e[50:-50])

    grid = np.linspace(-0.5, 0.5, 11)
    errs = [mean_error(d, 1.0) for d in grid]
    # the crossing where the error falls through zero
    i = next(i for i in range(10) if errs[i] > 0 >= errs[i + 1])
    d0 = grid[i] - errs[i] * (grid[i + 1] - grid[i]) / (errs[i + 1] - errs[i])
    offsets = np.array([-0.08, -0.04, 0.0, 0.04, 0.08])
    for amp in (1.0, 30.0, 0.01):
        slope = np.polyfit(offsets, [mean_error(d0 + o, amp) for o in offsets], 1)[0]
        assert slope == pytest.approx(-1.0, abs=0.05), amp


def nrz(n_sym, amp=0.25, seed=2):
    return shaped(amp * np.sqrt(2) * qpsk(n_sym, seed), 8.0, "iandd")[0]


def test_nrz_lock_reporting_and_retuning():
    r = RateSync(sps=8.0, pulse="iandd", m=4, bn=0.01)
    r.steps(nrz(3000))
    assert round(r.rate, 1) == 8.0 and r.lock_stat > 0.55 and r.locked
    assert r.configure(0.002, 0.707) is None
    assert r.locked and r.bn == 0.002
    assert r.configure_lock_raw(64, 0.5, 0.4, 2, 4) is None
    assert (r.locked, r.lock_stat) == (False, 0.0)


def test_reset_reproduces_first_run():
    x = shaped(qpsk(600), 8.0, "rrc", delay=0.2, ppm=300)[0]
    r = RateSync(sps=8.0)
    first = r.steps(x)
    assert r.reset() is None
    assert r.ctrl == 0.0 and not r.locked and r.rate == 8.0
    assert np.array_equal(r.steps(x), first)


# Each refused argument is named with its range (ValueError, never a
# MemoryError from a failed create or an OverflowError from a conversion).
REFUSED = [
    (dict(m=3), "m must be in {2, 4, 6, 8}, got 3"),
    (dict(m=10), "m must be in [2, 8], got 10"),
    (dict(m=0), "m must be in [2, 8], got 0"),
    (dict(m=-1), "m must be in [2, 8], got -1"),
    (dict(m=2 ** 64 + 2), "m must be in [2, 8], got 18446744073709551618"),
    (dict(num_phases=48), "num_phases must be in {2, 4, 8, ..., 65536} (a power of two), got 48"),
    (dict(num_phases=1), "num_phases must be in [2, 65536], got 1"),
    (dict(num_phases=2 ** 17), "num_phases must be in [2, 65536], got 131072"),
    (dict(num_phases=3 * 2 ** 14), "num_phases must be in {2, 4, 8, ..., 65536} (a power of two), got 49152"),
    (dict(num_phases=2 ** 64 + 1024), "num_phases must be in [2, 65536], got 18446744073709552640"),
    (dict(beta=1.5), "beta must be in [0, 1], got 1.5"),
    (dict(beta=-0.1), "beta must be in [0, 1], got -0.1"),
    (dict(beta=math.nan), "beta must be in [0, 1], got nan"),
    (dict(pulse="iandd", beta=1.5), "beta must be in [0, 1], got 1.5"),
    (dict(span=0), "span must be in [1, 64], got 0"),
    (dict(span=-1), "span must be in [1, 64], got -1"),
    (dict(span=65), "span must be in [1, 64], got 65"),
    (dict(span=2 ** 40), "span must be in [1, 64], got 1099511627776"),
    (dict(zeta=0.0), "zeta must be in (0, 10], got 0"),
    (dict(zeta=11.0), "zeta must be in (0, 10], got 11"),
    (dict(bn=-0.01), "bn must be in [0, 0.1], got -0.01"),
    (dict(bn=math.nan), "bn must be in [0, 0.1], got nan"),
    (dict(bn=0.5), "bn must be in [0, 0.1], got 0.5"),
    (dict(bn=math.inf), "bn must be in [0, 0.1], got inf"),
    (dict(sps=1.5), "sps must be in [2, inf), got 1.5"),
    (dict(sps=math.nan), "sps must be in [2, inf), got nan"),
    (dict(sps=math.inf), "sps must be in [2, inf), got inf"),
    (dict(sps=3.0, m=4), "sps must be in [4, inf) (at least m), got 3"),
]


@pytest.mark.parametrize("kw,msg", REFUSED, ids=[str(k) for k, _ in REFUSED])
def test_construction_refused(kw, msg):
    with pytest.raises(ValueError) as e:
        RateSync(**kw)
    assert str(e.value) == msg


def test_construction_the_converter_cannot_build_is_a_value_error():
    # Every argument within its range, but too many taps for the bank.
    with pytest.raises(ValueError, match=r"^RateSync: invalid parameter .*cannot be built"):
        RateSync(sps=1e9)


@pytest.mark.parametrize("kw", [dict(num_phases=2 ** 16, span=1), dict(span=64, num_phases=2), dict(m=8, sps=8.0)])
def test_construction_at_the_bounds(kw):
    RateSync(**kw).steps(np.zeros(16, np.complex64))


@pytest.mark.parametrize("kw,exc", [(dict(pulse="sinc"), "pulse must be one of \"iandd\", \"rrc\", got 'sinc'"),
                                    (dict(ted="mm"), "ted must be one of \"gardner\", \"dttl\", got 'mm'")])
def test_word_arguments(kw, exc):
    with pytest.raises(ValueError, match="^" + exc + "$"):
        RateSync(**kw)



@pytest.mark.parametrize("sps", [24.0, 48.0])
def test_two_samples_per_symbol_rule_keeps_evm_low(sps):
    """At 24 and 48 samples per symbol with m = 2, a CIC of 16 (32) would
    leave the matched stage 1.5 samples per symbol; the plan takes 8 (16)."""
    s = qpsk(3000 if SANITIZED else 6000, seed=11)
    x, _ = shaped(s, sps, "rrc", delay=0.21, ppm=200)
    r = RateSync(sps=sps, m=2, bn=0.01)
    y = r.steps(x)
    assert evm_qpsk(y[len(y) // 3:]) < 0.02
    assert r.locked


@pytest.mark.parametrize("call,msg", [
    (lambda r: r.configure(-1.0, 0.707), "bn must be in [0, 0.1], got -1"),
    (lambda r: r.configure(0.2, 0.707), "bn must be in [0, 0.1], got 0.2"),
    (lambda r: r.configure(0.02, 0.0), "zeta must be in (0, 10], got 0"),
    (lambda r: r.configure(0.02, math.nan), "zeta must be in (0, 10], got nan"),
    (lambda r: setattr(r, "bn", -1.0), "bn must be in [0, 0.1], got -1"),
    (lambda r: setattr(r, "bn", math.nan), "bn must be in [0, 0.1], got nan"),
    (lambda r: setattr(r, "bn", 1e300), "bn must be in [0, 0.1], got 1e+300"),
    (lambda r: r.configure_lock_raw(-1, 0.3, 0.3, 1, 8), "avgs must be in [0, 4294967295], got -1"),
    (lambda r: r.configure_lock_raw(64, math.nan, 0.3, 1, 8), "up_thresh must be in [-inf, inf], got nan"),
    (lambda r: r.configure_lock_raw(64, 0.3, math.nan, 1, 8), "down_thresh must be in [-inf, inf], got nan"),
    (lambda r: r.configure_lock_raw(64, 0.3, 0.3, 2 ** 32, 8), "n_up must be in [0, 4294967295], got 4294967296"),
    (lambda r: r.configure_lock_raw(64, 0.3, 0.3, 1, -8), "n_down must be in [0, 4294967295], got -8"),
])
def test_setters_refuse_values_out_of_range(call, msg):
    r = RateSync(bn=0.01)
    before = r.get_state()
    with pytest.raises(ValueError) as e:
        call(r)
    assert str(e.value) == msg
    assert r.bn == 0.01 and r.get_state() == before
    r.bn = 0.03
    assert r.bn == 0.03
    r.configure(0.04, 10.0)        # the widest this pulse and detector track at
    assert r.bn == 0.04


def test_clipped():
    r = RateSync(sps=8.0)                         # halfbands only
    r.steps(np.full(64, 1e6, np.complex64))
    assert r.clipped is False
    c = RateSync(sps=64.0, m=4)                   # a CIC stage
    c.steps(np.full(64, 1.5 + 0j, np.complex64))  # within the CIC full scale [-2, 2)
    assert c.clipped is False
    c.steps(np.full(64, 2.5 + 0j, np.complex64))
    assert c.clipped is True
    c.reset()
    assert c.clipped is False


def test_telemetry_six_probes_in_order():
    tlm = telemetry.Telemetry(1 << 12)
    r = RateSync(sps=8.0)
    r.set_telemetry(tlm, "sync")
    assert tlm.probe_names() == ["sync.e", "sync.ctrl", "sync.rate", "sync.lock", "sync.locked", "sync.mu"]
    x = shaped(qpsk(300), 8.0)[0]
    y = r.steps(x)
    recs = tlm.read()
    assert len(recs) == 6 * len(y)
    assert [p for _, _, p in recs[:12]] == [0, 1, 2, 3, 4, 5] * 2
    last = {p: v for _, v, p in recs[-6:]}
    assert last[0] == np.float32(r.timing_error) and last[1] == np.float32(r.ctrl)
    assert last[2] == np.float32(r.rate) and last[4] == float(r.locked)
    assert 0.0 <= last[5] < 1.0


# ---- state blobs ----------------------------------------------------------------------------
def rats_layout(r):
    """(offset of the RCVT member, offset of the RSLP member) in r's blob."""
    n = r.state_bytes()
    return 16, n - 216


def test_blob_layout():
    r = RateSync(sps=8.0)
    r.steps(shaped(qpsk(200), 8.0)[0])
    blob = r.get_state()
    c, l = rats_layout(r)
    assert blob[:4] == b"RATS" and struct.unpack_from("<HBBI", blob, 4) == (2, 1, 0, len(blob))
    assert blob[c:c + 4] == b"RCVT" and blob[l:l + 4] == b"RSLP" and blob[l + 152:l + 156] == b"LPFL"
    assert struct.unpack_from("<d", blob, l + 16)[0] == r.ctrl
    assert struct.unpack_from("<d", blob, l + 32)[0] == r.rate
    assert struct.unpack_from("<d", blob, l + 48)[0] == r.lock_stat


def test_blob_continues_bit_identically_and_splits_agree():
    x = shaped(qpsk(1500), 8.0, "rrc", delay=0.1, ppm=-500)[0]
    want = RateSync(sps=8.0).steps(x)
    g = np.random.default_rng(4)
    for _ in range(3):
        r = RateSync(sps=8.0)
        cuts = np.sort(g.choice(np.arange(1, len(x)), 9, replace=False))
        assert np.array_equal(np.concatenate([r.steps(p) for p in np.split(x, cuts)]), want)
    a = RateSync(sps=8.0)
    head = a.steps(x[:5000])
    b = RateSync(sps=8.0)
    b.steps(x[:777])                              # any state; the blob replaces it
    b.set_state(a.get_state())
    assert np.array_equal(np.concatenate([head, b.steps(x[5000:])]), want)


def loop_field(off, fmt, value):
    return lambda r, blob: blob_set(blob, rats_layout(r)[1] + off, fmt, value)


HOSTILE = [
    ("have_prev 2", loop_field(56, "Q", 2)),
    ("locked 2", loop_field(148, "I", 2)),
    ("line_fill beyond m/2 + 1", loop_field(80, "Q", 3)),
    ("warm-up beyond taps + 1", loop_field(64, "Q", 10 ** 6)),
    ("loop magic", loop_field(0, "4s", b"XSLP")),
    ("loop version", loop_field(4, "H", 1)),
    ("loop size", loop_field(8, "I", 215)),
    ("nested filter magic", loop_field(152, "4s", b"LPFX")),
    ("nested filter marker", loop_field(158, "B", 0)),
    ("converter magic", lambda r, b: blob_set(b, 16, "4s", b"XCVT")),
    # the terminal resampler's history index beyond its history
    ("converter member field", lambda r, b: blob_set(b, b.index(b"RSMP") + 20, "Q", 1 << 40)),
]


@pytest.mark.parametrize("name,mutate", HOSTILE)
def test_hostile_blob_refused_object_unchanged(name, mutate):
    x = shaped(qpsk(400), 8.0, "rrc", delay=0.3)[0]
    r = RateSync(sps=8.0)
    r.steps(x[:1000])
    other = RateSync(sps=8.0)
    other.steps(x)
    bad = mutate(r, other.get_state())              # a valid blob of another state, then one fault
    assert len(bad) == r.state_bytes()
    before = r.get_state()
    with pytest.raises(ValueError, match="^set_state rejected the blob$"):
        r.set_state(bad)
    assert r.get_state() == before                 # nothing restored, the converter included
    twin = RateSync(sps=8.0)
    twin.steps(x[:1000])
    assert np.array_equal(r.steps(x[1000:]), twin.steps(x[1000:]))


def test_blob_of_another_run_accepted():
    # the hostile blobs are this blob with one fault each
    x = shaped(qpsk(400), 8.0, "rrc", delay=0.3)[0]
    r = RateSync(sps=8.0)
    other = RateSync(sps=8.0)
    other.steps(x)
    good = other.get_state()
    r.set_state(good)
    assert r.get_state() == good


@pytest.mark.parametrize("name,bad", header_variants(RateSync(sps=8.0).get_state()))
def test_header_faults_refused(name, bad):
    r = RateSync(sps=8.0)
    before = r.get_state()
    with pytest.raises(ValueError, match="^(state blob size mismatch|set_state rejected the blob)$"):
        r.set_state(bad)
    assert r.get_state() == before


def test_blob_of_another_geometry_refused():
    a, b = RateSync(sps=8.0), RateSync(sps=8.0, m=4)
    with pytest.raises(ValueError):
        a.set_state(b.get_state())
    c = RateSync(sps=8.0, span=6)                  # same plan, another bank length: another size
    with pytest.raises(ValueError, match="^state blob size mismatch$"):
        a.set_state(c.get_state())


def test_docstrings():
    assert RateSync.__doc__.split("\n")[0] == "Create a RateSync instance."
    firsts = {m: getattr(RateSync, m).__doc__.split("\n")[0]
              for m in ("steps", "steps_max_out", "configure", "configure_lock_raw", "reset")}
    assert firsts == {"steps": "steps(x[, out]) -> ndarray", "steps_max_out": "steps_max_out() -> int",
                      "configure": "configure(bn, zeta) -> None",
                      "configure_lock_raw": "configure_lock_raw(avgs, up_thresh, down_thresh, n_up, n_down) -> None",
                      "reset": "reset() -> None"}


@pytest.mark.parametrize("sps,m,pulse", [(8.0, 2, RRC), (24.0, 2, RRC), (5.3, 2, RRC), (64.0, 4, RRC),
                                         (8.0, 4, IANDD), (2.0, 2, RRC)])
def test_front_stages_blockwise_match_sample_by_sample(sps, m, pulse):
    """With room for a symbol per input the stages in front of the matched
    stage run block-wise; a smaller capacity runs every sample through the
    whole cascade. Both give the same symbols."""
    x = shaped(qpsk(int(2000 * 8 / sps) + 50, seed=5), sps, "rrc" if pulse == RRC else "iandd", delay=0.4,
               ppm=700)[0]
    blockwise = ratesync_run(sps, m, pulse, x, len(x))
    by_sample = ratesync_run(sps, m, pulse, x, len(x) - 1)
    assert len(blockwise) > 100 and np.array_equal(blockwise, by_sample)
