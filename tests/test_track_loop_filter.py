"""LoopFilter: the gain rule against its closed form, the recurrence, a closed
loop's noise bandwidth, state blobs and the Python face."""
import math

import numpy as np
import pytest

from conftest import Hook as Hostile, blob_set, header_variants
from orvane import track

LoopFilter = track.LoopFilter


def closed_form(bn, zeta, t):
    """The gain rule in its second form: theta' = bn*t/(zeta + 1/(4 zeta))."""
    th = bn * t / (zeta + 1 / (4 * zeta))
    d = 1 + 2 * zeta * th + th * th
    return 4 * zeta * th / d, 4 * th * th / d


@pytest.mark.parametrize("bn,zeta,t", [(0.02, 0.707, 1.0), (0.05, 0.707, 1.0), (0.01, 0.707, 1.0),
                                       (0.001, 1.0, 1.0), (0.003, 0.5, 4.0), (0.2, 2.0, 0.5), (0.0, 0.707, 1.0)])
def test_gains_follow_closed_form(bn, zeta, t):
    lf = LoopFilter(bn, zeta, t)
    kp, ki = closed_form(bn, zeta, t)
    assert lf.kp == pytest.approx(kp, rel=1e-13, abs=1e-300)
    assert lf.ki == pytest.approx(ki, rel=1e-13, abs=1e-300)
    assert (lf.bn, lf.zeta, lf.t, lf.integ) == (bn, zeta, t, 0.0)


def test_quoted_gains_and_defaults():
    assert (round(LoopFilter(0.02).kp, 5), round(LoopFilter(0.02).ki, 6)) == (0.05192, 0.001385)
    assert (round(LoopFilter(0.05).kp, 4), round(LoopFilter(0.05).ki, 6)) == (0.1247, 0.008317)
    d = LoopFilter()
    assert (d.bn, d.zeta, d.t) == (0.01, 0.707, 1.0)
    assert (round(d.kp, 5), round(d.ki, 7)) == (0.02631, 0.0003509)


def test_step_integrates_and_reset_keeps_gains():
    lf = LoopFilter(bn=0.02, zeta=0.707, t=1.0)
    assert round(lf.step(1.0), 5) == 0.05331
    assert round(lf.integ, 6) == 0.001385
    for _ in range(9):
        lf.step(1.0)
    assert round(lf.integ, 6) == 0.013849
    kp, ki = lf.kp, lf.ki
    assert lf.reset() is None
    assert (lf.integ, lf.kp, lf.ki) == (0.0, kp, ki)


def test_configure_keeps_integrator():
    lf = LoopFilter(0.02)
    lf.step(1.0)
    integ = lf.integ
    assert lf.configure(0.05, 0.707, 1.0) is None
    assert lf.integ == integ
    assert round(lf.kp, 6) == 0.124728
    assert (lf.bn, lf.zeta, lf.t) == (0.05, 0.707, 1.0)


def model(kp, ki, integ, x):
    """The recurrence in Python doubles: integ += ki*x, then kp*x + integ."""
    y = []
    for v in x:
        integ = ki * v + integ
        y.append(kp * v + integ)
    return np.array(y), integ


def test_steps_is_the_open_loop_ramp():
    lf = LoopFilter(0.05)
    x = np.full(50, 0.1)
    y = lf.steps(x)
    assert (round(y[0], 4), round(y[-1], 4)) == (0.0133, 0.0541)
    want, integ = model(lf.kp, lf.ki, 0.0, x)
    assert np.array_equal(y, want)
    assert lf.integ == integ
    assert lf.integ == pytest.approx(50 * lf.ki * 0.1, rel=1e-12)


BN_RANGE = "bn must be in [0, %.9g] ((zeta + 1/(4 zeta)) / t, where the proportional gain peaks), got %s"
# (bn, zeta, t), the refusal: t and zeta first, then bn within what the gain
# rule realises for them.
REFUSED = [
    ((0.01, 0.707, 0.0), "t must be in (0, inf), got 0"),
    ((0.01, 0.707, -1.0), "t must be in (0, inf), got -1"),
    ((0.01, 0.707, math.nan), "t must be in (0, inf), got nan"),
    ((0.01, 0.707, math.inf), "t must be in (0, inf), got inf"),
    ((0.01, 0.0, 1.0), "zeta must be in (0, 10], got 0"),
    ((0.01, -1.0, 1.0), "zeta must be in (0, 10], got -1"),
    ((0.01, math.nan, 1.0), "zeta must be in (0, 10], got nan"),
    ((0.01, math.inf, 1.0), "zeta must be in (0, 10], got inf"),
    ((0.01, 10.5, 1.0), "zeta must be in (0, 10], got 10.5"),
    ((-0.01, 0.707, 1.0), BN_RANGE % (0.707 + 1 / (4 * 0.707), "-0.01")),
    ((math.nan, 0.707, 1.0), BN_RANGE % (0.707 + 1 / (4 * 0.707), "nan")),
    ((math.inf, 0.707, 1.0), BN_RANGE % (0.707 + 1 / (4 * 0.707), "inf")),
    ((1.1, 0.707, 1.0), BN_RANGE % (0.707 + 1 / (4 * 0.707), "1.1")),
    ((0.2, 1.0, 8.0), BN_RANGE % (1.25 / 8, "0.2")),
]


@pytest.mark.parametrize("args,msg", REFUSED)
def test_construction_refused(args, msg):
    with pytest.raises(ValueError) as ei:
        LoopFilter(*args)
    assert str(ei.value) == msg
    lf = LoopFilter(0.02)
    lf.step(1.0)
    before = lf.get_state()
    with pytest.raises(ValueError):
        lf.__init__(*args)               # refused before anything is made: the old filter stays
    assert lf.get_state() == before
    if args[1] != 0.0:                   # configure refuses the same (it admits zeta 0: a frozen filter)
        with pytest.raises(ValueError) as ei:
            lf.configure(*args)
        assert str(ei.value) == msg.replace("zeta must be in (0, 10]", "zeta must be in [0, 10]")
        assert lf.get_state() == before


def test_widest_bandwidth_is_where_the_proportional_gain_peaks():
    # kp = 8 zeta theta / (theta^2 + 4 zeta theta + 4) peaks at theta = 2,
    # bn t = zeta + 1/(4 zeta); beyond it the rule would narrow the loop.
    for zeta, t in ((0.707, 1.0), (1.0, 8.0), (0.3, 0.5)):
        edge = (zeta + 1 / (4 * zeta)) / t
        kp = LoopFilter(edge, zeta, t).kp
        assert kp == pytest.approx(2 * zeta / (1 + zeta), rel=1e-12)   # 16 zeta / (8 + 8 zeta) at theta 2
        assert LoopFilter(edge * 0.99, zeta, t).kp < kp


def test_zero_bandwidth_filter_outputs_zero():
    lf = LoopFilter(bn=0.0)
    assert (lf.kp, lf.ki) == (0.0, 0.0)
    assert np.all(lf.steps(np.linspace(-5, 5, 20)) == 0.0)


@pytest.mark.parametrize("bn,zeta", [(0.0, 0.707), (0.02, 0.0)])
def test_configure_can_freeze(bn, zeta):
    lf = LoopFilter(0.02)
    lf.steps(np.ones(5))
    integ = lf.integ
    lf.configure(bn, zeta, 1.0)
    assert (lf.kp, lf.ki) == (0.0, 0.0)
    y = lf.steps(np.full(10, 3.0))
    assert lf.integ == integ and np.all(y == integ)


@pytest.mark.parametrize("bn", [0.002, 0.01, 0.02])
def test_closed_loop_noise_bandwidth(bn):
    """A first-order phase loop closed around the filter (the phase estimate
    accumulates the control value): the one-sided noise bandwidth of the
    closed loop, sum(h^2)/2 over its impulse response, is within 2% of bn."""
    lf = LoopFilter(bn, 0.707, 1.0)
    n = int(20 / bn)
    h = np.empty(n)
    est = 0.0
    for i in range(n):
        est += lf.step((1.0 if i == 0 else 0.0) - est)
        h[i] = est
    assert abs(h[-1]) < 1e-6                       # settled: the sum is complete
    assert 0.5 * np.sum(h * h) == pytest.approx(bn, rel=0.02)


def test_block_splits_and_blob_continue_bit_identically():
    g = np.random.default_rng(5)
    x = g.standard_normal(3000)
    ref = LoopFilter(0.03, 0.9, 2.0)
    want = ref.steps(x)
    for seed in range(3):
        cuts = np.sort(np.random.default_rng(seed).choice(np.arange(1, 3000), 12, replace=False))
        lf = LoopFilter(0.03, 0.9, 2.0)
        got = np.concatenate([lf.steps(p) for p in np.split(x, cuts)])
        assert np.array_equal(got, want)
    a = LoopFilter(0.03, 0.9, 2.0)
    a.steps(x[:1234])
    blob = a.get_state()
    b = LoopFilter()                               # another filter: the blob installs everything
    b.set_state(blob)
    assert (b.kp, b.ki, b.bn, b.zeta, b.t, b.integ) == (a.kp, a.ki, a.bn, a.zeta, a.t, a.integ)
    assert np.array_equal(b.steps(x[1234:]), want[1234:])


def test_blob_layout():
    lf = LoopFilter(0.02, 0.8, 3.0)
    lf.step(0.5)
    blob = lf.get_state()
    assert lf.state_bytes() == len(blob) == 64
    assert blob[:4] == b"LPFL" and blob[4:8] == bytes([1, 0, 1, 0]) and blob[8:12] == (64).to_bytes(4, "little")
    assert np.array_equal(np.frombuffer(blob[16:], "<f8"), [lf.kp, lf.ki, lf.integ, lf.bn, lf.zeta, lf.t])


@pytest.mark.parametrize("name,bad", header_variants(LoopFilter(0.02).get_state()))
def test_hostile_blob_refused_unchanged(name, bad):
    lf = LoopFilter(0.02)
    lf.step(1.0)
    before = lf.get_state()
    with pytest.raises(ValueError, match="^(state blob size mismatch|set_state rejected the blob)$"):
        lf.set_state(bad)
    assert lf.get_state() == before


def test_blob_pad_and_reserved_not_checked():
    lf = LoopFilter(0.02)
    blob = blob_set(blob_set(LoopFilter(0.05).get_state(), 7, "B", 9), 12, "I", 7)
    lf.set_state(blob)
    assert lf.bn == 0.05
    with pytest.raises(TypeError, match="^set_state expects bytes$"):
        lf.set_state(bytearray(blob))


def test_steps_out_rules():
    lf = LoopFilter(0.02)
    x = np.linspace(0, 1, 16)
    out = np.empty(16)
    assert lf.steps(x, out=out) is out
    with pytest.raises(ValueError, match=r"^out length 15 != input length 16$"):
        lf.steps(x, np.empty(15))
    with pytest.raises(TypeError, match="^out must be a writable, C-contiguous ndarray of the output dtype$"):
        lf.steps(x, np.empty(16, np.float32))
    a, b = LoopFilter(0.02), LoopFilter(0.02)
    y = x.copy()
    assert a.steps(y, y) is y                       # in place
    assert np.array_equal(y, b.steps(x))
    assert b.steps([]).shape == (0,) and b.steps(np.ones((2, 3))).shape == (6,)


def test_destroyed_object():
    lf = LoopFilter()
    assert lf.destroy() is None and lf.destroy() is None
    with lf as same:
        assert same is lf
    for call in (lambda: lf.step(1.0), lambda: lf.steps(np.ones(2)), lambda: lf.configure(1, 1, 1),
                 lf.reset, lf.get_state, lf.state_bytes, lambda: lf.set_state(b""), lambda: lf.kp,
                 lambda: lf.integ, lambda: setattr(lf, "integ", 1.0)):
        with pytest.raises(RuntimeError, match="^destroyed$"):
            call()


def test_integ_writable_others_read_only():
    lf = LoopFilter(0.02)
    lf.integ = 0.25
    assert lf.integ == 0.25 and lf.step(0.0) == 0.25
    for name in ("kp", "ki", "bn", "zeta", "t"):
        with pytest.raises(AttributeError):
            setattr(lf, name, 1.0)


@pytest.mark.parametrize("call", [
    lambda lf, h: lf.step(h),
    lambda lf, h: lf.configure(h, 0.7, 1.0),
    lambda lf, h: lf.configure(0.01, 0.7, h),
    lambda lf, h: setattr(lf, "integ", h),
])
def test_argument_parsing_that_destroys_raises(call):
    lf = LoopFilter(0.02)
    with pytest.raises(RuntimeError, match="^destroyed$"):
        call(lf, Hostile(lf.destroy))


@pytest.mark.parametrize("call", [
    lambda lf, h: lf.step(h),
    lambda lf, h: lf.configure(h, 0.7, 1.0),
    lambda lf, h: setattr(lf, "integ", h),
])
def test_argument_parsing_that_reinitialises_uses_the_new_record(call):
    lf = LoopFilter(0.02)
    call(lf, Hostile(lambda: lf.__init__(0.05)))   # the freed record is never touched
    assert lf.bn in (0.05, 0.5)


def test_array_conversion_that_destroys_raises():
    lf = LoopFilter(0.02)

    class Arr:
        def __array__(self, dtype=None, copy=None):
            lf.destroy()
            return np.ones(4)

    with pytest.raises(RuntimeError, match="^destroyed$"):
        lf.steps(Arr())


def test_docstrings():
    assert LoopFilter.__doc__.split("\n")[0] == "Create a loop_filter instance, validating its arguments."
    firsts = {m: getattr(LoopFilter, m).__doc__.split("\n")[0] for m in ("step", "steps", "configure", "reset")}
    assert firsts == {"step": "step(x) -> double", "steps": "steps(x[, out]) -> ndarray",
                      "configure": "configure(bn, zeta, t) -> None", "reset": "reset() -> None"}
