"""Integer NCO: shared sine table, frequency-to-increment rule, phase
stepping as its users do it, and the "LO__" blob."""
import ctypes as C
import math

import numpy as np
import pytest

from nco_halfband_resamp_lib import OV_EINVAL, OV_OK, Nco, blob_set, f32_array, header_variants, lib

STEP = np.float32(2 * np.pi / 65536)  # 0x38C90FDB


@pytest.fixture(scope="module")
def table():
    Nco(0.0)  # the first oscillator fills the table
    assert lib().t_nco_ready() == 1
    return f32_array(lib().t_nco_table(), 65536)


def test_step_constant_bits():
    assert STEP.view(np.uint32) == 0x38C90FDB


def test_table_within_one_ulp_of_exact_sine(table):
    arg = np.arange(65536, dtype=np.float32) * STEP  # f32 product, as the table takes it
    exact = np.sin(arg.astype(np.float64))
    ulp = np.spacing(np.abs(exact).astype(np.float32)).astype(np.float64)
    err = np.abs(table.astype(np.float64) - exact)
    assert np.all(err <= ulp), np.max(err / ulp)


def test_table_anchor_points(table):
    assert table[0] == 0.0
    assert table[16384] == 1.0
    s, c = C.c_float(), C.c_float()
    lib().t_nco_lookup(0, C.byref(s), C.byref(c))
    assert (s.value, c.value) == (0.0, 1.0)
    # only the top 16 bits select: 0xFFFF is still entry 0
    lib().t_nco_lookup(0xFFFF, C.byref(s), C.byref(c))
    assert (s.value, c.value) == (0.0, 1.0)
    lib().t_nco_lookup(0xC0000000, C.byref(s), C.byref(c))
    assert (s.value, c.value) == (table[49152], table[0])


def test_second_oscillator_does_not_refill(table):
    t = lib().t_nco_table()
    saved = t[123]
    t[123] = 42.0
    try:
        Nco(0.3)
        assert t[123] == 42.0
    finally:
        t[123] = saved


@pytest.mark.parametrize("f, inc", [
    (0.25, 0x40000000),
    (-0.25, 0xC0000000),
    (1.25, 0x40000000),
    (0.5, 0x80000000),
    (0.0, 0),
    (3.0, 0),
    (-7.0, 0),
    (float("nan"), 0),
    (-1e-20, 0xFFFFFFFF),
    (float("inf"), 0),
    (float("-inf"), 0),
    (1e-12, 0),                   # below one increment step
    (2.0 ** -32, 1),
    (0.75 - 2.0 ** -33, 0xBFFFFFFF),  # truncation, not rounding
    (1e300, 0),                   # huge: an integer in double precision
])
def test_freq_to_inc(f, inc):
    assert lib().t_nco_freq_to_inc(f) == inc
    o = Nco(f)
    assert o.phase_inc == inc
    assert o.phase == 0
    assert o.freq == f or (math.isnan(f) and math.isnan(o.freq))  # kept unwrapped


def test_init_returns_increment_and_zeroes_phase():
    o = Nco(0.1)
    o.mix(np.ones(7))
    assert o.phase != 0
    assert lib().t_nco_init(o.h, 1.25) == 0x40000000
    assert (o.phase, o.phase_inc, o.freq) == (0, 0x40000000, 1.25)


@pytest.mark.parametrize("up", [True, False])
def test_mixer_phase_error_within_table_resolution(up):
    f = 0.0123456789
    n = 20000
    o = Nco(f)
    rng = np.random.default_rng(1)
    x = (rng.standard_normal(n) + 1j * rng.standard_normal(n)).astype(np.complex64)
    y = o.mix(x, up=up)
    # phase used for sample i is the one before the advance: i*inc mod 2^32
    inc = o.phase_inc
    ph = (np.arange(n, dtype=np.uint64) * inc) % (1 << 32)
    exact = 2 * np.pi * ph / 2.0 ** 32
    rot = np.angle(y.astype(np.complex128) * np.conj(x.astype(np.complex128)))
    sign = 1 if up else -1
    err = np.angle(np.exp(1j * (sign * rot - exact)))
    # the lookup truncates to 2^16 entries: the angle lags by less than one entry
    res = 2 * np.pi / 65536
    assert err.max() <= 1e-5 and err.min() >= -res - 1e-5
    assert np.allclose(np.abs(y), np.abs(x), rtol=1e-5)
    # and the phase tracks the requested frequency over the run
    assert abs(inc / 2.0 ** 32 - f) * n < res
    assert o.phase == (n * inc) % (1 << 32)


def test_rotation_forms_hand_worked():
    o = Nco(0.25)  # quarter turn per sample: e^(+j) multiplies by 1, j, -1, -j
    y = o.mix(np.full(4, 1 + 2j), up=True)
    assert np.allclose(y, [1 + 2j, (1 + 2j) * 1j, -(1 + 2j), (1 + 2j) * -1j], atol=1e-6)
    o.reset()
    y = o.mix(np.full(4, 1 + 2j), up=False)
    assert np.allclose(y, [1 + 2j, (1 + 2j) * -1j, -(1 + 2j), (1 + 2j) * 1j], atol=1e-6)


def test_per_sample_control_adds_its_increment():
    o = Nco(0.1)
    ctrl = np.array([0.0, 0.05, -0.3, float("nan"), 0.2])
    o.mix(np.ones(5), ctrl=ctrl)
    incs = [lib().t_nco_freq_to_inc(c) for c in ctrl]
    assert o.phase == (5 * o.phase_inc + sum(incs)) % (1 << 32)


def test_set_freq_is_phase_continuous_and_reset_keeps_freq():
    o = Nco(0.1)
    o.mix(np.ones(10))
    p = o.phase
    assert p == (10 * lib().t_nco_freq_to_inc(0.1)) % (1 << 32)
    assert o.set_freq(-0.25) == 0xC0000000
    assert (o.phase, o.phase_inc, o.freq) == (p, 0xC0000000, -0.25)
    o.reset()
    assert (o.phase, o.phase_inc, o.freq) == (0, 0xC0000000, -0.25)


def test_blob_round_trip_restores_phase_only():
    a = Nco(0.1)
    a.mix(np.ones(33))
    blob = a.get_state()
    assert len(blob) == a.state_bytes() == 20
    assert blob[:4] == b"LO__" and blob[4:8] == b"\x01\x00\x01\x00"
    b = Nco(0.3)
    assert b.set_state(blob) == OV_OK
    assert (b.phase, b.phase_inc, b.freq) == (a.phase, lib().t_nco_freq_to_inc(0.3), 0.3)
    # continuing from the blob is bit-identical
    a2 = Nco(0.1)
    assert a2.set_state(blob) == OV_OK
    x = np.exp(1j * np.arange(50))
    assert np.array_equal(a.mix(x), a2.mix(x))


def test_blob_pad_and_reserved_are_not_checked():
    a = Nco(0.1)
    blob = blob_set(blob_set(a.get_state(), 7, "B", 9), 12, "I", 77)
    assert a.set_state(blob) == OV_OK


def test_hostile_blobs_refused():
    a = Nco(0.1)
    a.mix(np.ones(5))
    good = a.get_state()
    a.mix(np.ones(3))
    for name, blob in header_variants(good):
        a.assert_refused(blob)
    assert a.set_state(good) == OV_OK
