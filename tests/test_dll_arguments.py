"""Dll: arguments out of range are refused by name with their range, and a
state blob is refused, the loop unchanged, when a field is outside what the
loop itself can reach; a loop always takes its own blob back."""
import struct

import numpy as np
import pytest

from orvane import track

CODE = np.random.default_rng(1).integers(0, 2, 31).astype(np.uint8)
NAN, INF = float("nan"), float("inf")

CTOR = [
    (dict(code=np.zeros(0, np.uint8)), r"len\(code\) must be in \[1, 2147483648\] \(at sps 2\), got 0"),
    (dict(code=np.zeros(2 ** 30 + 1, np.uint8), sps=4), r"len\(code\) must be in \[1, 1073741824\] \(at sps 4\), got 1073741825"),
    (dict(segments=0), r"segments must be in \[1, 1048576\], got 0"),
    (dict(segments=-3), r"segments must be in \[1, 1048576\], got -3"),
    (dict(segments=2 ** 64 + 1), r"segments must be in \[1, 1048576\], got 18446744073709551617"),
    (dict(segments=63), r"segments must be <= sps \* len\(code\) \(62\), got 63"),
    (dict(sps=-1), r"sps must be in \[0, 4294967296\], got -1"),
    (dict(sps=2 ** 33), r"sps must be in \[0, 4294967296\], got 8589934592"),
    (dict(bn=-0.01), r"bn must be in \[0, 0.1\], got -0.01"),
    (dict(bn=0.11), r"bn must be in \[0, 0.1\], got 0.11"),
    (dict(bn=NAN), r"bn must be in \[0, 0.1\], got nan"),
    (dict(zeta=0.0), r"zeta must be in \(0, 10\], got 0"),
    (dict(zeta=INF), r"zeta must be in \(0, 10\], got inf"),
    (dict(spacing=0.0), r"spacing must be in \(0, 1\], got 0"),
    (dict(spacing=-0.5), r"spacing must be in \(0, 1\], got -0.5"),
    (dict(spacing=1.25), r"spacing must be in \(0, 1\], got 1.25"),
    (dict(init_chip=31.0), r"init_chip must be in \[0, 31\), got 31"),
    (dict(init_chip=-0.25), r"init_chip must be in \[0, 31\), got -0.25"),
    (dict(init_chip=NAN), r"init_chip must be in \[0, 31\), got nan"),
]


@pytest.mark.parametrize("kw, text", CTOR)
def test_constructor_refuses_by_name(kw, text):
    kw = {"code": CODE, **kw}
    with pytest.raises(ValueError, match="^%s$" % text):
        track.Dll(**kw)


def test_constructor_edges_accepted():
    for kw in (dict(bn=0.0), dict(bn=0.1), dict(zeta=10.0), dict(spacing=1.0), dict(spacing=1e-3),
               dict(init_chip=30.999), dict(sps=0), dict(segments=62)):
        d = track.Dll(CODE, **kw)
        d.steps(np.ones(200, np.complex64))
        d.set_state(d.get_state())


SETTERS = [
    (lambda d: d.configure(0.2, 0.7), r"bn must be in \[0, 0.1\], got 0.2"),
    (lambda d: d.configure(0.01, 0.0), r"zeta must be in \(0, 10\], got 0"),
    (lambda d: d.configure(0.01, NAN), r"zeta must be in \(0, 10\], got nan"),
    (lambda d: setattr(d, "bn", -1.0), r"bn must be in \[0, 0.1\], got -1"),
    (lambda d: setattr(d, "bn", INF), r"bn must be in \[0, 0.1\], got inf"),
    (lambda d: d.set_rate_aid(-1.0), r"rate_aid must be in \(-1, 1\), got -1"),
    (lambda d: d.set_rate_aid(NAN), r"rate_aid must be in \(-1, 1\), got nan"),
    (lambda d: d.set_code_phase(INF), r"chips must be in \(-inf, inf\), got inf"),
    (lambda d: d.configure_lock(1.0, 20), r"configure_lock failed \(rc=-4\)"),
    (lambda d: d.configure_lock(0.0, 20), r"configure_lock failed \(rc=-4\)"),
]


@pytest.mark.parametrize("i", range(len(SETTERS)))
def test_setters_refuse_by_name_and_change_nothing(i):
    call, text = SETTERS[i]
    d = track.Dll(CODE, segments=2)
    d.steps(np.ones(300, np.complex64))
    before = d.get_state()
    with pytest.raises(ValueError, match="^%s$" % text):
        call(d)
    assert d.get_state() == before


# (offset, struct format, value): fields a restore must refuse
LOOP_INTEG, PHASE_INC, SPACING, CODE_PHASE, RATE_AID, HELD_INTEG = 32, 68, 152, 160, 176, 208
INIT_CHIP, BN, ZETA, CLOSE, SKIP, LOOK_COUNT, RING_COUNT, STEER_MARK = 288, 296, 304, 376, 380, 504, 608, 616
BAD = [
    (BN, "d", 0.5), (BN, "d", NAN), (ZETA, "d", 0.0), (ZETA, "d", 1e300), (SPACING, "d", 0.0), (SPACING, "d", 3.0),
    (RATE_AID, "d", -1.0), (RATE_AID, "d", NAN), (PHASE_INC, "I", 0), (INIT_CHIP, "d", 31.0), (INIT_CHIP, "d", -1.0),
    (CODE_PHASE, "d", NAN), (CODE_PHASE, "d", 40.0), (LOOP_INTEG, "d", 31.0), (LOOP_INTEG, "d", -1e102),
    (HELD_INTEG, "d", 1e300), (SKIP, "I", 1), (LOOK_COUNT, "Q", 20),
]


def blob_set(blob, off, fmt, v):
    b = bytearray(blob)
    struct.pack_into("<" + fmt, b, off, v)
    return bytes(b)


@pytest.mark.parametrize("off, fmt, value", BAD)
def test_restore_refuses_fields_the_loop_cannot_reach(off, fmt, value):
    d = track.Dll(CODE, segments=2)
    d.steps(np.ones(300, np.complex64))
    d.set_code_phase((d.code_phase + 8.0) % 31)   # forward across the wrap: a close pending
    before = d.get_state()
    assert struct.unpack_from("<I", before, CLOSE)[0] == 1
    with pytest.raises(ValueError, match="^set_state rejected the blob$"):
        d.set_state(blob_set(before, off, fmt, value))
    assert d.get_state() == before


def test_restore_refuses_a_steer_mark_ahead_of_the_ring():
    d = track.Dll(CODE, segments=4)
    d.set_symbol_period(7.24)
    d.steps(np.ones(2000, np.complex64))
    before = d.get_state()
    rc = struct.unpack_from("<Q", before, RING_COUNT)[0]
    with pytest.raises(ValueError, match="^set_state rejected the blob$"):
        d.set_state(blob_set(before, STEER_MARK, "Q", rc + 1))
    assert d.get_state() == before


def test_restore_derives_the_filter_gains():
    # kp and ki follow from bn, zeta and the symbol period, whatever the blob says.
    for period in (0.0, 7.24):
        d = track.Dll(CODE, segments=4)
        if period:
            d.set_symbol_period(period)
        d.steps(np.ones(500, np.complex64))
        before = d.get_state()
        for off in (16, 24, 56):                 # kp, ki, t
            d.set_state(blob_set(before, off, "d", 1e9))
            assert d.get_state() == before


def test_a_runaway_integrator_is_held_and_the_blob_taken_back():
    # Driven by an error of one sign with lock held, the integrator stops short
    # of a whole nominal rate, so the loop's own blob is always accepted.
    d = track.Dll(CODE, sps=2, bn=0.1, init_chip=0.0)
    d.configure_lock_raw(-1.0, -2.0, 1, 1 / 1024, 1, 1)
    d.set_state(blob_set(d.get_state(), LOOP_INTEG, "d", 30.9))
    d.steps(np.ones(62 * 50, np.complex64))
    d.set_state(d.get_state())
    assert abs(d.code_rate - 1.0) < 1.0 + 0.1


def test_symbol_period_keeps_bn_per_update_within_the_loop_filter_range():
    """In symbol-period mode the filter updates once a symbol (P/segments
    epochs), so bn x P/segments is its bandwidth per update: beyond 0.1 the
    gain rule overshoots the bandwidth by more than a quarter and from 0.3 the
    damping collapses.  A period, bn or configure that would go there is
    refused, naming the limit, and leaves the loop as it was."""
    d = track.Dll(CODE, segments=4, bn=0.01)
    before = d.get_state()
    with pytest.raises(ValueError, match=r"^partials_per_symbol must be <= 40 \(bn 0\.01 .*within 0\.1\), got 41$"):
        d.set_symbol_period(41)
    assert d.get_state() == before and d.symbol_window == 0
    d.set_symbol_period(40)                       # bn x 10 epochs = 0.1
    assert d.symbol_window == 16
    with pytest.raises(ValueError, match=r"^bn must be in \[0, 0\.01\]"):
        d.bn = 0.011
    with pytest.raises(ValueError, match=r"^bn must be in \[0, 0\.01\]"):
        d.configure(0.02, 0.707)
    assert d.bn == 0.01
    d.set_symbol_period(0)
    d.bn = 0.05                                   # per epoch again
    assert d.bn == 0.05


def test_loop_update_that_would_stop_the_nco_is_not_taken():
    """A rate aid just above -1 asks for an increment below one word: the
    loop keeps the increment it has rather than stop the NCO, after which no
    epoch would ever close again."""
    L, sps = 31, 2
    d = track.Dll(CODE, sps=sps, bn=0.01)
    d.set_rate_aid(-1.0 + 1e-12)
    y = d.steps(np.zeros(3 * L * sps + 5, np.complex64))
    assert len(y) == 3 and d.code_rate == 1.0
