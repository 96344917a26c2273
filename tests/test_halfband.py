"""Halfband decimators (complex and real-to-complex) against the effective
35-tap filter run by scipy.signal.lfilter, stream splitting, carrying, and
the "HBDC" / "HBR2" blobs."""
import numpy as np
import pytest
from scipy.signal import lfilter

from nco_halfband_resamp_lib import (OV_EINVAL, OV_OK, Halfband, blob_set, header_variants, random_splits,
                            run_split)

T = np.array([0.0015790532, -0.0046757734, 0.010443179, -0.020174624, 0.035798926,
              -0.06086637, 0.10411341, -0.19753781, 0.6316009], dtype=np.float32).astype(float)
SUM_T = T.sum()


def effective_filter():
    """0.5 at the centre, 0.5*t(8-k) at offsets +-(2k+1), zero elsewhere."""
    h = np.zeros(35)
    h[17] = 0.5
    for k in range(9):
        h[17 + 2 * k + 1] = h[17 - 2 * k - 1] = 0.5 * T[8 - k]
    return h


def reference(kind, x):
    """Output m is the effective filter at input 2m - 18, i.e. lfilter's
    sample 2m - 1 (zero for m = 0); the real kind first shifts by (-j)^i and
    doubles."""
    x = np.asarray(x, dtype=np.float64 if kind else np.complex128)
    if kind:
        x = 2 * x * (-1j) ** np.arange(x.size)
    y = lfilter(effective_filter(), 1.0, x)
    m = np.arange(x.size // 2)
    return np.where(m > 0, y[np.maximum(2 * m - 1, 0)], 0)


def signal(kind, n, seed=0):
    rng = np.random.default_rng(seed)
    if kind:
        return rng.standard_normal(n).astype(np.float32)
    return (rng.standard_normal(n) + 1j * rng.standard_normal(n)).astype(np.complex64)


KINDS = pytest.mark.parametrize("kind", [0, 1], ids=["complex", "r2c"])


def test_effective_filter_shape():
    h = effective_filter()
    assert np.allclose(h, h[::-1]) and np.count_nonzero(h) == 19
    assert np.isclose(h.sum(), 0.5 + SUM_T)


@KINDS
def test_matches_lfilter(kind):
    x = signal(kind, 2001)
    hb = Halfband(kind)
    y = hb.execute(x)
    ref = reference(kind, x)
    assert y.size == 1000 and hb.have_odd == 1
    assert np.max(np.abs(y - ref)) < 2e-6 * np.max(np.abs(ref))


@KINDS
@pytest.mark.parametrize("seed", range(4))
def test_random_splits_bit_identical(kind, seed):
    x = signal(kind, 999, seed)
    whole = Halfband(kind).execute(x)
    rng = np.random.default_rng(100 + seed)
    hb = Halfband(kind)
    parts = run_split(hb.execute, x, random_splits(rng, x.size))
    assert np.array_equal(parts.view(np.uint32), whole.view(np.uint32))


@KINDS
@pytest.mark.parametrize("seed", range(3))
def test_max_out_is_what_execute_writes(kind, seed):
    # Over random splits (odd pieces leave a sample pending), max_out(n)
    # equals the outputs an execute with room to spare writes.
    x = signal(kind, 777, seed)
    rng = np.random.default_rng(200 + seed)
    hb = Halfband(kind)
    for piece in np.split(x, random_splits(rng, x.size, max_parts=40)):
        want = hb.max_out(piece.size)
        assert hb.execute(piece, cap=piece.size + 2).size == want


def test_constant_complex_settles_to_dc_gain():
    c = np.complex64(0.3 - 0.7j)
    y = Halfband(0).execute(np.full(80, c))
    assert np.all(np.abs(y[:18]) < np.abs(c) * 1.1)  # fill-in
    assert np.allclose(y[18:], (0.5 + SUM_T) * c, rtol=2e-6, atol=0)


@pytest.mark.parametrize("wave, settle", [
    (lambda i: np.cos(np.pi * i / 2), 1 + 0j),
    (lambda i: np.sin(np.pi * i / 2), -2j * SUM_T),
])
def test_r2c_quarter_rate_tone_lands_at_dc(wave, settle):
    i = np.arange(100)
    y = Halfband(1).execute(wave(i).astype(np.float32))
    assert np.allclose(y[18:], settle, atol=3e-6)


def test_r2c_tone_offset_maps_to_twice_the_offset():
    d = 0.01
    i = np.arange(4000)
    y = Halfband(1).execute(np.cos(2 * np.pi * (0.25 + d) * i).astype(np.float32))[40:]
    step = np.angle(y[1:] * np.conj(y[:-1]))
    assert np.allclose(step, 2 * np.pi * 2 * d, atol=1e-4)


@KINDS
def test_single_samples_pair_across_calls(kind):
    hb = Halfband(kind)
    x = signal(kind, 2)
    assert hb.execute(x[:1]).size == 0 and hb.have_odd == 1
    y = hb.execute(x[1:])
    assert y.size == 1 and hb.have_odd == 0


@KINDS
def test_empty_input_or_zero_cap_keeps_carry(kind):
    hb = Halfband(kind)
    x = signal(kind, 5)
    ref = Halfband(kind).execute(x)
    assert hb.execute(x[:3]).size == 1 and hb.have_odd == 1
    assert hb.execute(x[:0]).size == 0 and hb.have_odd == 1
    assert hb.execute(x[3:], cap=0).size == 0 and hb.have_odd == 1
    y = hb.execute(x[3:])
    assert np.array_equal(np.concatenate([ref[:1], y]), ref)


@KINDS
def test_small_cap_stops_and_carries(kind):
    x = signal(kind, 40)
    ref = Halfband(kind).execute(x)
    hb = Halfband(kind)
    y1 = hb.execute(x, cap=3)
    # three pairs consumed, input 6 carried, 7.. not consumed
    assert y1.size == 3 and hb.have_odd == 1
    y2 = hb.execute(x[7:])
    assert np.array_equal(np.concatenate([y1, y2]), ref)


@KINDS
def test_reset_returns_to_created_state(kind):
    x = signal(kind, 51)
    hb = Halfband(kind)
    first = hb.execute(x)
    fresh_blob = Halfband(kind).get_state()
    hb.reset()
    assert hb.get_state() == fresh_blob
    assert np.array_equal(hb.execute(x), first)


@pytest.mark.parametrize("kind, n, ok", [
    (0, 0, False), (1, 0, False), (0, 18, False), (1, 20, False),
    (0, 19, True), (1, 19, True), (0, 1, True), (1, 3, True),
])
def test_create_tap_counts(kind, n, ok):
    hb = Halfband(kind, n=n, table=np.ones(max(n, 1)))
    assert bool(hb.h) == ok


@KINDS
def test_create_without_table_fails(kind):
    assert not Halfband(kind, table=None).h


# ---- state blobs -------------------------------------------------------------

@KINDS
def test_blob_layout_and_size(kind):
    hb = Halfband(kind)
    blob = hb.get_state()
    assert len(blob) == hb.state_bytes() == (556 if kind else 1068)
    assert blob[:4] == (b"HBR2" if kind else b"HBDC")


@KINDS
@pytest.mark.parametrize("cut", [0, 1, 2, 37, 38, 501])
def test_blob_mid_stream_continues_bit_identically(kind, cut):
    x = signal(kind, 1001, cut)
    ref = Halfband(kind).execute(x)
    a = Halfband(kind)
    y1 = a.execute(x[:cut])
    blob = a.get_state()
    b = Halfband(kind)
    b.execute(signal(kind, 77, 9))  # unrelated history, overwritten by the blob
    assert b.set_state(blob) == OV_OK
    y2 = b.execute(x[cut:])
    assert np.array_equal(np.concatenate([y1, y2]).view(np.uint32), ref.view(np.uint32))


def field_faults(kind):
    faults = [
        ("idx_a = size", 16, "Q", 32),
        ("idx_b = size", 24, "Q", 32),
        ("idx_a huge", 16, "Q", 1 << 63),
        ("idx_b all ones", 24, "Q", (1 << 64) - 1),
        ("have_odd 2", 32, "I", 2),
        ("have_odd huge", 32, "I", 0xFFFFFFFF),
    ]
    if kind:
        faults += [("parity 2", 40, "I", 2), ("parity huge", 40, "I", 0x80000000)]
    return faults


@KINDS
def test_hostile_blobs_refused_and_record_untouched(kind):
    x = signal(kind, 97)
    hb = Halfband(kind)
    hb.execute(x[:41])
    good = hb.get_state()
    hb.execute(x[41:])
    cases = header_variants(good)
    cases += [(name, blob_set(good, off, fmt, v)) for name, off, fmt, v in field_faults(kind)]
    for name, blob in cases:
        hb.assert_refused(blob)
    # the largest legal index and a set carry are accepted
    ok = blob_set(blob_set(good, 16, "Q", 31), 32, "I", 1)
    assert hb.set_state(ok) == OV_OK


def test_blob_of_the_other_kind_refused():
    c, r = Halfband(0), Halfband(1)
    c.assert_refused(r.get_state())
    r.assert_refused(c.get_state())
    # same length, other magic
    c.assert_refused(b"HBR2" + c.get_state()[4:])
