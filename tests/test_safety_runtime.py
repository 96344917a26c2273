"""Safety of the runtime, the telemetry client and the AGC against what a
caller can hand them: integers beyond the width they are narrowed to,
probe names that do not fit, AGC blobs (standalone and nested in the
receivers) with values the loop cannot reach, and constructor and setter
arguments outside their ranges."""
import math
import re
import struct

import numpy as np
import pytest

from conftest import blob_set
from orvane import agc, telemetry, track

C64, F32 = np.complex64, np.float32


def sig(n, dtype=C64, seed=1):
    g = np.random.default_rng(seed)
    if np.dtype(dtype).kind == "c":
        return (g.standard_normal(n) + 1j * g.standard_normal(n)).astype(dtype)
    return g.standard_normal(n).astype(dtype)


def cf(values):
    return np.asarray(values, dtype=C64)


# ---- integers at their full width --------------------------------------------------------

# An id whose low 32 bits name a registered probe once indexed far outside
# the context.
BAD_IDS = [2**32 + 1, 2**32, 2**64 + 1, -2**32 + 1, 2**63, -2**63 - 1, 2**100 + 1, 64, 2, -1]


@pytest.mark.parametrize("pid", BAD_IDS, ids=[str(v) for v in BAD_IDS])
def test_emitted_refuses_ids_beyond_the_table(pid):
    t = telemetry.Telemetry(16)
    a = agc.AGC()
    a.decim = 1
    a.set_telemetry(t, "a")
    a.steps(cf(np.ones(3)))
    with pytest.raises(IndexError, match="^no probe with that id$"):
        t.emitted(pid)
    assert (t.emitted(0), t.emitted(1)) == (3, 3)


def test_emitted_takes_integers_only():
    t = telemetry.Telemetry(16)
    agc.AGC().set_telemetry(t, "a")
    with pytest.raises(TypeError):
        t.emitted(1.0)
    assert t.emitted(np.int64(1)) == 0 and t.emitted(True) == 0


CAPACITIES = [-1, 3, 2**24 + 1, 2**25, 2**32, 2**64, 2**64 + 4096, -2**64 + 4096, 2**100]


@pytest.mark.parametrize("cap", CAPACITIES, ids=[str(v) for v in CAPACITIES])
def test_telemetry_capacity_checked_at_full_width(cap):
    with pytest.raises(ValueError, match=r"^capacity must be 0 or a power of two up to 2\^24$"):
        telemetry.Telemetry(cap)


def test_telemetry_stamp_is_a_whole_64_bit_word():
    t = telemetry.Telemetry(4)
    t.stamp = 2**64 - 1
    assert t.stamp == 2**64 - 1
    for bad in (-1, 2**64, 2**64 + 5, -2**64 + 5):
        with pytest.raises(ValueError, match=r"^stamp must be in \[0, 18446744073709551615\], got "):
            t.stamp = bad
        assert t.stamp == 2**64 - 1


def _blocks(**kw):
    from conftest import load_testmod
    return load_testmod().Blocks(**kw)


U64_MAX = 2**64 - 1


@pytest.mark.parametrize("value", [-1, 2**64, 2**64 + 3, -2**63, 2**200])
def test_integer_field_setter_refuses_values_outside_u64(value):
    # The generic field setter once stored any integer modulo 2^64.
    b = _blocks(max_out=7)
    with pytest.raises(ValueError, match=r"^max_out must be in \[0, %d\], got %s$" % (U64_MAX, re.escape(str(value)))):
        b.max_out = value
    assert b.max_out == 7
    b.max_out = U64_MAX
    assert b.max_out == U64_MAX
    with pytest.raises(TypeError):
        del b.max_out
    with pytest.raises(TypeError):
        b.max_out = 1.0


@pytest.mark.parametrize("value", [-1, 2**64, 2**64 + 5, -2**64 + 5])
def test_u64_converter_never_wraps(value):
    # The shared size converter raises beyond 64 bits or below 0, where "K"
    # would have wrapped (2**64 + 5 to 5).
    with pytest.raises(OverflowError):
        _blocks(max_out=value)
    assert _blocks(max_out=U64_MAX).max_out == U64_MAX


# ---- probe names ----------------------------------------------------------------------------

def _rx_run(o):
    o.steps(sig(256))


def _rxr_run(o):
    o.steps(sig(512, F32))


# name: (factory, a short run that emits, the longest prefix whose names fit)
TLM_TYPES = {
    "AGC": (lambda: agc.AGC(), lambda o: o.steps(cf(np.ones(64))), 22),
    "Costas": (lambda: track.Costas(tsamps=4), lambda o: o.steps(sig(64)), 24),
    "Dll": (lambda: track.Dll(np.random.default_rng(3).integers(0, 2, 63).astype(np.uint8), segments=3),
            lambda o: o.steps(sig(252)), 24),
    "SymbolSync": (lambda: track.SymbolSync(sps=4), lambda o: o.steps(sig(64)), 24),
    "RateSync": (lambda: track.RateSync(sps=8.0), lambda o: o.steps(sig(128)), 24),
    "MpskReceiver": (lambda: track.MpskReceiver(pulse="rrc"), _rx_run, 18),
    "MpskReceiver-noagc": (lambda: track.MpskReceiver(pulse="rrc", agc=0), _rx_run, 19),
    "MpskReceiverR": (lambda: track.MpskReceiverR(sps=16.0), _rxr_run, 18),
}


def _records(t):
    return [(v, p) for _, v, p in t.read()]


@pytest.mark.parametrize("name", list(TLM_TYPES))
def test_probe_names_fit_or_the_attachment_is_refused_whole(name):
    make, run, longest = TLM_TYPES[name]
    # At the longest prefix every name fits, whole and distinct.
    t = telemetry.Telemetry(1 << 12)
    o = make()
    o.set_telemetry(t, "p" * longest)
    names = t.probe_names()
    assert all(len(n) <= 31 and n.startswith("p" * longest + ".") for n in names)
    assert len(set(names)) == len(names) == t.probe_count
    # One character more: refused, naming the limit, and the context, the
    # object's attachment and its decimation are as they were.  The twin
    # is attached in the same way and never refused.
    a, twin = make(), make()
    ta, tt = telemetry.Telemetry(1 << 14), telemetry.Telemetry(1 << 14)
    a.set_telemetry(ta, "o", 3)
    twin.set_telemetry(tt, "o", 3)
    run(a), run(twin)
    before = ta.probe_names()
    fresh = telemetry.Telemetry(64)
    for ctx in (ta, fresh):
        with pytest.raises(ValueError, match=r"^set_telemetry: prefix '%s' is too long: each probe name "
                                             r"\"<prefix>\.<probe>\" must fit in 31 characters$" % ("q" * (longest + 1))):
            a.set_telemetry(ctx, "q" * (longest + 1))
    assert ta.probe_names() == before and fresh.probe_count == 0
    run(a), run(twin)
    assert _records(ta) == _records(tt) != []
    assert [ta.emitted(i) for i in range(ta.probe_count)] == [tt.emitted(i) for i in range(tt.probe_count)]


def test_two_agcs_never_share_a_probe():
    # Two 31-character prefixes once made one probe of all four series, a
    # 20-character prefix merged one AGC's own two.
    t = telemetry.Telemetry(1 << 12)
    a, b = agc.AGC(), agc.AGC()
    for o, p in ((a, "x" * 31), (b, "x" * 30 + "y"), (a, "z" * 20 + ".gain_db")):
        with pytest.raises(ValueError, match="must fit in 31 characters"):
            o.set_telemetry(t, p)
    assert t.probe_count == 0
    pa, pb = "x" * 21 + "a", "x" * 21 + "b"       # agree in 21 characters
    a.set_telemetry(t, pa)
    b.set_telemetry(t, pb)
    assert t.probe_names() == [pa + ".gain_db", pa + ".level_db", pb + ".gain_db", pb + ".level_db"]
    a.steps(cf(np.full(16, 0.5)))
    b.steps(cf(np.full(24, 2.0)))
    recs = _records(t)
    assert [p for _, p in recs] == [0, 1] * 2 + [2, 3] * 3
    assert [t.emitted(i) for i in range(4)] == [2, 2, 3, 3]


def test_composite_refused_for_a_full_table_stays_attached():
    # The receiver registers its loop's, its timing loop's and its AGC's
    # probes in turn: with room for the first two only, the refusal of the
    # third must leave neither behind, nor the receiver detached.
    t = telemetry.Telemetry(1 << 14)
    for i in range(25):
        agc.AGC().set_telemetry(t, "f%02d" % i)      # 50 of the 64 slots: 14 left, 15 needed
    rx, twin = track.MpskReceiver(pulse="rrc"), track.MpskReceiver(pulse="rrc")
    old, told = telemetry.Telemetry(1 << 14), telemetry.Telemetry(1 << 14)
    rx.set_telemetry(old, "rx")
    twin.set_telemetry(told, "rx")
    names = t.probe_names()
    with pytest.raises(ValueError, match=r"^set_telemetry failed \(rc=-4\)$"):
        rx.set_telemetry(t, "rx")
    assert t.probe_names() == names
    _rx_run(rx), _rx_run(twin)
    assert _records(old) == _records(told) and old.probe_count == 15
    # with one slot more it fits
    agc_probe = t.probe_count
    t2 = telemetry.Telemetry(64)
    for i in range(24):
        agc.AGC().set_telemetry(t2, "f%02d" % i)
    rx.set_telemetry(t2, "rx")
    assert t2.probe_count == 63 and agc_probe == 50


def test_core_attachment_checks_every_name_and_slot_before_registering():
    # The same rules hold in the cores themselves, without the binding: here
    # the rate converter's AGC attached through its C interface.
    from rateconv_ddc_lib import OV_EINVAL, OV_OK, RC, RRC, tlm_ptr
    r = RC(0.5, 1, RRC, 0.35, 8, 2.0, 8)
    assert r.enable_agc(0.02, 0.1) == OV_OK
    t = telemetry.Telemetry(64)
    ctx = tlm_ptr(t)
    assert r.set_telemetry(ctx, "y" * 23, 1) == OV_EINVAL      # "<23 y>.level_db" is 32 characters
    assert t.probe_count == 0
    for i in range(63):
        assert r.L.t_tlm_register(ctx, b"p%d" % i, 1) == i
    assert r.set_telemetry(ctx, "ag", 1) == OV_EINVAL          # two names, one free slot
    assert t.probe_count == 63 and not r.L.t_rc_agc_tlm(r.h)
    t2 = telemetry.Telemetry(64)
    assert r.set_telemetry(tlm_ptr(t2), "y" * 22, 1) == OV_OK
    assert t2.probe_names() == ["y" * 22 + ".gain_db", "y" * 22 + ".level_db"]


# ---- AGC blobs ------------------------------------------------------------------------------

OFF = {"ref_db": 16, "loop_bw": 24, "alpha": 32, "decim": 40, "clip_db": 48, "gain_update_period": 56,
       "gain_db": 64, "p_avg": 72, "g_last": 80, "update_count": 88, "clip_lin": 96}
FMT = {"decim": "Q", "gain_update_period": "Q", "update_count": "Q", "clip_lin": "f"}
NAN, INF = math.nan, math.inf

# Values no AGC can reach: each once restored and left the loop broken
# (all-NaN or all-zero output, a loop that runs away, or one frozen for 2^40
# samples with a NaN clip amplitude).
HOSTILE_AGC = [
    ("gain_update_period", 2**40), ("gain_update_period", 2**32 + 1), ("gain_update_period", 2**64 - 1),
    ("decim", 2**40), ("update_count", 2**40), ("clip_lin", NAN), ("clip_lin", 0.0), ("clip_lin", -1.0),
    ("clip_lin", INF), ("clip_lin", 1e-30), ("clip_db", NAN), ("clip_db", INF), ("clip_db", 1e300),
    ("clip_db", -301.0), ("ref_db", NAN), ("ref_db", -INF), ("ref_db", 301.0), ("loop_bw", NAN),
    ("loop_bw", -0.1), ("loop_bw", 0.51), ("alpha", 0.0), ("alpha", -0.5), ("alpha", NAN), ("alpha", 1.5),
    ("gain_db", NAN), ("gain_db", INF), ("p_avg", NAN), ("p_avg", -1.0), ("p_avg", INF), ("p_avg", 2.0**258),
    ("g_last", NAN), ("g_last", -1.0), ("g_last", INF),
]


def _hostile(blob, field, value):
    return blob_set(blob, OFF[field], FMT.get(field, "d"), value)


@pytest.mark.parametrize("field,value", HOSTILE_AGC, ids=["%s=%r" % fv for fv in HOSTILE_AGC])
def test_standalone_agc_refuses_unreachable_blob_values(field, value):
    a = agc.AGC(0.0, 0.01, 0.3)
    a.steps(sig(100))
    before = a.get_state()
    with pytest.raises(ValueError, match="^set_state rejected the blob$"):
        a.set_state(_hostile(before, field, value))
    assert a.get_state() == before


def _agc_states():
    """AGCs in states their own use reaches, edges of every range included."""
    out = [agc.AGC()]
    a = agc.AGC(-3.0, 0.004, 0.1)
    a.steps(sig(333))
    out.append(a)
    a = agc.AGC(2.0, 0.003, 0.2)
    a.gain_update_period = 5
    for v in sig(7):
        a.step(complex(v))
    a.clip_db = -6.0                        # its clip amplitude trails until the next update
    a.step(1 + 1j)
    out.append(a)
    a = agc.AGC(300.0, 0.5, 1.0)
    a.clip_db, a.decim, a.gain_update_period = 300.0, 2**32, 2**32
    a.steps(sig(50)), a.step(3j)
    out.append(a)
    a = agc.AGC(-300.0, 0.0, 1e-9)
    a.clip_db = -300.0
    a.steps(sig(40)), a.step(1.0)
    out.append(a)
    a = agc.AGC(0.0, 0.25, 1.0)
    a.decim = 1
    a.steps(np.zeros(400, C64))             # exact zeros wind the gain far up
    a.steps(cf(np.full(8, 3e38)))           # and a huge input saturates the detector
    out.append(a)
    return out


def test_every_agc_accepts_its_own_blob():
    for a in _agc_states():
        blob = a.get_state()
        a.set_state(blob)
        assert a.get_state() == blob
        b = agc.AGC()
        b.set_state(blob)
        x = sig(64, seed=9)
        assert np.array_equal(a.steps(x).view(np.uint64), b.steps(x).view(np.uint64))
        assert a.get_state() == b.get_state()


RECEIVERS = {
    "MpskReceiver": (lambda: track.MpskReceiver(pulse="rrc"), lambda: sig(2048)),
    "BpskReceiver": (lambda: track.BpskReceiver(8e6, 1e6), lambda: sig(2048)),
    "MpskReceiverR": (lambda: track.MpskReceiverR(sps=16.0), lambda: sig(4096, F32)),
}
# Besides the above, a nested AGC's configuration is its own (nothing
# changes it after create), its hold count stays below its period and its
# guarded gain within its bounds.
HOSTILE_NESTED = HOSTILE_AGC + [
    ("gain_update_period", 1), ("gain_update_period", 0), ("decim", 1), ("clip_db", 0.0), ("clip_db", 119.0),
    ("clip_lin", 1.0), ("ref_db", 3.0), ("loop_bw", 0.01), ("alpha", 0.5), ("update_count", 8),
    ("gain_db", 250.0), ("gain_db", -250.0), ("g_last", 1e20), ("g_last", 1e-20),
]


def _agc_at(blob):
    i = blob.find(b"AGC \x03\x00\x01")
    assert i > 0 and blob.find(b"AGC \x03\x00\x01", i + 1) < 0
    return i


@pytest.mark.parametrize("name", list(RECEIVERS))
def test_nested_agc_refuses_unreachable_blob_values(name):
    make, x = RECEIVERS[name]
    rx = make()
    rx.steps(x())
    before = rx.get_state()
    i = _agc_at(before)
    for field, value in HOSTILE_NESTED:
        bad = before[:i] + _hostile(before[i:], field, value)
        with pytest.raises(ValueError, match="^set_state rejected the blob$"):
            rx.set_state(bad)
        assert rx.get_state() == before, (field, value)
    # the case, end to end: symbols stay numbers
    y = rx.steps(x())
    assert np.all(np.isfinite(y.view(np.float32))) and np.any(y != 0)


@pytest.mark.parametrize("name", list(RECEIVERS))
def test_receivers_accept_their_own_blobs(name):
    make, x = RECEIVERS[name]
    rx = make()
    blobs = [rx.get_state()]
    rx.steps(x())
    blobs.append(rx.get_state())
    rx.steps(np.zeros(4000, x().dtype))        # silence: the guarded gain at its bound
    blobs.append(rx.get_state())
    rx.steps(x() * 1e4)                         # a burst
    blobs.append(rx.get_state())
    for blob in blobs:
        rx.set_state(blob)
        other = make()
        other.set_state(blob)
        assert rx.get_state() == other.get_state() == blob
        y0, y1 = rx.steps(x()), other.steps(x())
        assert np.array_equal(y0.view(np.uint64), y1.view(np.uint64))


def test_rate_converter_agc_takes_only_its_own_configuration():
    # An AGC nested in a rate converter, without the receivers' guard:
    # nothing changes its configuration after it is enabled, so a blob must
    # bring back that very one.
    from rateconv_ddc_lib import OV_EINVAL, OV_OK, RC, RRC
    r = RC(0.5, 1, RRC, 0.35, 8, 2.0, 8)
    assert r.enable_agc(0.02, 0.1) == OV_OK
    r.run(sig(300))
    before = r.get_state()
    i = _agc_at(before)
    for field, value in [("gain_update_period", 1), ("gain_update_period", 2**32), ("clip_db", 0.0),
                         ("clip_lin", 1.0), ("ref_db", 3.0), ("loop_bw", 0.0123), ("update_count", 8),
                         ("clip_lin", NAN), ("gain_db", NAN)]:
        bad = before[:i] + _hostile(before[i:], field, value)
        assert r.check_state(bad) == OV_EINVAL and r.set_state(bad) == OV_EINVAL, (field, value)
        assert r.get_state() == before
    assert r.set_state(before) == OV_OK


# ---- constructor and setter ranges ------------------------------------------------------

AGC_BAD = [
    ({"ref_db": NAN}, "ref_db must be in [-300, 300], got nan"),
    ({"ref_db": INF}, "ref_db must be in [-300, 300], got inf"),
    ({"ref_db": 300.5}, "ref_db must be in [-300, 300], got 300.5"),
    ({"ref_db": -1e300}, "ref_db must be in [-300, 300], got -1e+300"),
    ({"loop_bw": -0.1}, "loop_bw must be in [0, 0.5], got -0.1"),
    ({"loop_bw": 0.75}, "loop_bw must be in [0, 0.5], got 0.75"),
    ({"loop_bw": NAN}, "loop_bw must be in [0, 0.5], got nan"),
    ({"alpha": 0.0}, "alpha must be in (0, 1], got 0"),
    ({"alpha": -1}, "alpha must be in (0, 1], got -1"),
    ({"alpha": 1.5}, "alpha must be in (0, 1], got 1.5"),
    ({"alpha": NAN}, "alpha must be in (0, 1], got nan"),
]


@pytest.mark.parametrize("kw,msg", AGC_BAD, ids=[m.split(",")[0] + "/" + repr(list(k.values())[0]) for k, m in AGC_BAD])
def test_agc_constructor_names_the_argument_and_range(kw, msg):
    with pytest.raises(ValueError, match="^" + re.escape(msg) + "$"):
        agc.AGC(**kw)
    a = agc.AGC(1.0, 0.01, 0.2)
    with pytest.raises(ValueError, match="^" + re.escape(msg) + "$"):
        a.__init__(**kw)                        # refused before anything is created: the old record stays
    assert (a.ref_db, a.loop_bw, a.alpha) == (1.0, 0.01, 0.2)
    name, value = list(kw.items())[0]
    with pytest.raises(ValueError, match="^" + re.escape(msg) + "$"):
        setattr(a, name, value)
    assert (a.ref_db, a.loop_bw, a.alpha) == (1.0, 0.01, 0.2)


@pytest.mark.parametrize("value", [10**400, -10**400], ids=["1e400", "-1e400"])
def test_integers_beyond_the_float_range_are_named_too(value):
    # Once a nameless OverflowError from the float conversion.
    for call, name, rng in [(lambda v: agc.AGC(ref_db=v), "ref_db", "[-300, 300]"),
                            (lambda v: agc.AGC().__setattr__("clip_db", v), "clip_db", "[-300, 300]"),
                            (lambda v: agc.settling_samples(v, 0.05, 12.0, 1.0), "loop_bw", "(0, 0.5]")]:
        with pytest.raises(ValueError, match="^" + re.escape("%s must be in %s, got %d" % (name, rng, value)) + "$"):
            call(value)


def test_agc_range_edges_accepted():
    for args in [(300.0, 0.5, 1.0), (-300.0, 0.0, 1e-300), (0, 0, 1)]:
        a = agc.AGC(*args)
        assert (a.ref_db, a.loop_bw, a.alpha) == tuple(float(v) for v in args)


@pytest.mark.parametrize("field", ["decim", "gain_update_period"])
@pytest.mark.parametrize("value", [-1, 2**32 + 1, 2**64, 2**64 + 8, -2**64 + 8])
def test_agc_count_setters_refuse_at_full_width(field, value):
    a = agc.AGC()
    keep = getattr(a, field)
    with pytest.raises(ValueError, match=r"^%s must be in \[0, 4294967296\], got %s$" % (field, re.escape(str(value)))):
        setattr(a, field, value)
    assert getattr(a, field) == keep
    setattr(a, field, 2**32)
    assert getattr(a, field) == 2**32


@pytest.mark.parametrize("value,msg", [(NAN, "got nan"), (INF, "got inf"), (-300.5, "got -300.5"),
                                       (1e300, "got 1e+300")])
def test_agc_clip_setter_range(value, msg):
    a = agc.AGC()
    with pytest.raises(ValueError, match=r"^clip_db must be in \[-300, 300\], " + re.escape(msg) + "$"):
        a.clip_db = value
    assert a.clip_db == 120.0


def test_settling_samples_valid_edges():
    assert agc.settling_samples(0.25, 1.0, 12.0, 1.0) == 1    # dead beat: the first step lands
    assert agc.settling_samples(0.5, 1.0, 12.0, 1.0) == 0     # at the edge it swings for good
    assert agc.settling_samples(0.0025, 0.05, 12.0, INF) == 1
