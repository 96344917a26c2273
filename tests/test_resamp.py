"""Polyphase resampler: the default Kaiser bank against scipy.signal.firwin,
block interpolation and decimation against upfirdn / lfilter, the
rate-controlled form, stream splitting and the "RSMP" blob."""
import math

import numpy as np
import pytest
from scipy.signal import firwin, lfilter, upfirdn

from conftest import SANITIZED
from nco_halfband_resamp_lib import (OV_EINVAL, OV_OK, Resamp, blob_set, cf32, header_variants, lib, ptr,
                            random_splits, run_split)

NP, NT, BETA = 4096, 19, 5.65326
TWO32 = 2.0 ** 32


@pytest.fixture(scope="module")
def proto():
    """The 77825-point prototype, designed independently: firwin's windowed
    sinc with cutoff one input sample in 4096 points, rescaled to 1 at the centre."""
    return firwin(NT * NP + 1, 1.0 / NP, window=("kaiser", BETA), scale=False) * NP


def noise(n, seed=0):
    rng = np.random.default_rng(seed)
    return (rng.standard_normal(n) + 1j * rng.standard_normal(n)).astype(np.complex64)


def bits(a):
    return np.ascontiguousarray(a).view(np.uint32)


def test_default_bank_is_kaiser_sinc(proto):
    r = Resamp(1.5)
    assert (r.num_phases, r.taps, r.phase_bits) == (NP, NT, 12)
    bank = r.bank().reshape(NP, NT)
    ref = proto[np.arange(NP)[:, None] + NP * np.arange(NT)[None, :]].astype(np.float32)
    ulps = np.abs(bank.view(np.int32).astype(np.int64) - ref.view(np.int32).astype(np.int64))
    close = np.abs(bank - ref) <= 1e-9
    assert np.all((ulps <= 1) | close)
    sums = bank.sum(axis=1)
    assert np.all((sums > 0.999) & (sums < 1.01))


@pytest.mark.parametrize("ratio, step, up", [
    (2.0, 1 << 31, 1), (1.0, 0, 1), (4.0, 1 << 30, 1), (1.5, int(TWO32 / 1.5), 1),
    (0.25, 1 << 30, 0), (0.5, 1 << 31, 0), (0.3, int(0.3 * TWO32), 0),
    (1e12, 0, 1),  # 2^32/ratio below one increment
])
def test_block_increment(ratio, step, up):
    r = Resamp(ratio)
    assert (r.phase_step, r.up, r.ratio) == (step, up, ratio)


# ---- block form ----------------------------------------------------------------

@pytest.mark.parametrize("L", [1, 2, 4, 8])
def test_interpolation_matches_upfirdn(proto, L):
    """Output o is computed from the inputs before the one it pushes: it is
    upfirdn's sample o - L with the prototype taken every 4096/L points."""
    x = noise(600, L)
    r = Resamp(float(L))
    y = r.execute(x)
    assert y.size == L * x.size
    h = proto[(NP // L) * np.arange(NT * L)].astype(np.float32).astype(np.float64)
    ref = upfirdn(h, x.astype(np.complex128), up=L)[: y.size - L]
    assert np.all(y[:L] == 0)
    assert np.max(np.abs(y[L:] - ref)) < 2e-6 * np.max(np.abs(ref))


def test_ratio_two_uses_arms_zero_and_half():
    bank = np.zeros((NP, NT), np.float32)
    bank[0, 0], bank[NP // 2, 0] = 1.0, 2.0
    r = Resamp(2.0, bank=bank.ravel(), num_phases=NP, taps=NT)
    y = r.execute(np.array([1.0, 10.0]))
    assert np.array_equal(y, [0, 0, 1, 2])  # from history before each push


@pytest.mark.parametrize("D", [2, 4, 16])
def test_decimation_matches_lfilter(proto, D):
    """Input m of output period q (m = D*q .. D*q + D - 1) is weighted by the
    prototype at 4096/D * (D*19 - 1 - l), l = D*q + D - 1 - m: lfilter's
    sample D*q + D - 1, scaled by the ratio."""
    x = noise(D * 300, D)
    r = Resamp(1.0 / D)
    y = r.execute(x)
    assert y.size == x.size // D
    l = np.arange(NT * D)
    h = proto[(NP // D) * (NT * D - 1 - l)].astype(np.float32).astype(np.float64) / D
    ref = lfilter(h, 1.0, x.astype(np.complex128))[D - 1 :: D]
    assert np.max(np.abs(y - ref)) < 2e-6 * np.max(np.abs(ref))


def test_decimation_constant_settles_to_mean_arm_sum():
    r = Resamp(0.25)
    c = np.complex64(1 - 2j)
    y = r.execute(np.full(4 * 40, c))
    sums = r.bank().reshape(NP, NT).sum(axis=1)
    expect = c * np.mean(sums[[0, 1024, 2048, 3072]])
    assert np.allclose(y[NT:], expect, rtol=1e-5, atol=0)


@pytest.mark.parametrize("ratio", [2.0, 1.0, 1.37, 3.3, 0.5, 0.3, 0.071])
@pytest.mark.parametrize("seed", range(3))
def test_block_random_splits_bit_identical(ratio, seed):
    x = noise(701, seed)
    whole = Resamp(ratio).execute(x)
    assert abs(whole.size - x.size * ratio) <= 1 + (ratio >= 1)
    r = Resamp(ratio)
    parts = run_split(r.execute, x, random_splits(np.random.default_rng(seed), x.size))
    assert np.array_equal(bits(parts), bits(whole))


@pytest.mark.parametrize("ratio, cap", [(2.0, 5), (3.3, 7), (0.25, 3), (1.0, 4)])
def test_block_cap_leaves_inputs_unconsumed(ratio, cap):
    x = noise(200)
    ref = Resamp(ratio).execute(x)
    r = Resamp(ratio)
    y1 = r.execute(x, cap=cap)
    assert y1.size == cap
    # inputs consumed so far: pushes (interpolating) or whole periods (decimating)
    used = math.floor(cap / ratio) if ratio >= 1 else int(round(cap / ratio))
    y2 = r.execute(x[used:])
    assert np.array_equal(np.concatenate([y1, y2]), ref)


def test_zero_input_or_cap_is_a_no_op():
    r = Resamp(2.0)
    before = r.get_state()
    assert r.execute(noise(0)).size == 0
    assert r.execute(noise(5), cap=0).size == 0
    assert r.get_state() == before


def test_bank_is_copied():
    bank = np.zeros(2 * 3, np.float32)
    bank[0] = 1.0
    r = Resamp(1.0, bank=bank, num_phases=2, taps=3)
    bank[0] = 5.0
    y = r.execute(np.array([1.0, 2.0, 3.0]))
    assert np.array_equal(y, [0, 1, 2])


@pytest.mark.parametrize("num_phases, taps, ratio", [
    (0, 19, 1.0), (1, 19, 1.0), (3, 19, 1.0), (48, 19, 1.0), (1 << 17, 1, 1.0),
    ((1 << 32) + 2, 1, 1.0), (1 << 63, 1, 1.0), (16, 0, 1.0), (16, 1 << 40, 1.0),
    (1 << 16, 1 << 20, 1.0), (16, 4, 0.0), (16, 4, -1.0), (16, 4, float("nan")),
])
def test_create_bank_refuses(num_phases, taps, ratio):
    small = np.ones(64, np.float32)  # never read past: refused before any copy
    assert not lib().t_rs_create_bank(num_phases, taps, ptr(small), ratio)


def test_create_refuses_missing_bank_and_bad_ratio():
    assert not lib().t_rs_create_bank(4, 4, None, 1.0)
    for ratio in (0.0, -2.0, float("nan")):
        assert not lib().t_rs_create(ratio)


@pytest.mark.parametrize("num_phases, bits_", [(2, 1), (1 << 16, 16), (1024, 10)])
def test_create_bank_accepts_powers_of_two(num_phases, bits_):
    r = Resamp(0.7, bank=np.ones(num_phases * 2), num_phases=num_phases, taps=2)
    assert r.phase_bits == bits_


# ---- controlled form -------------------------------------------------------------

def test_ctrl_ratio_half_emits_every_second_call():
    r = Resamp(0.5)
    counts = [r.push(1.0).size for _ in range(8)]
    assert counts == [1, 0] * 4


def test_ctrl_ratio_two_emits_two_per_call():
    r = Resamp(2.0)
    counts = [r.push(1.0).size for _ in range(5)]
    assert counts == [2] * 5


@pytest.mark.parametrize("ctrl", [-1.0, -5.0, float("nan"), -1.0 + 1e-7])
def test_ctrl_step_is_clamped(ctrl):
    r = Resamp(1.0)
    assert r.push(1.0, ctrl).size == 1
    assert r.countdown == 10 ** 6 - 1
    assert sum(r.push(1.0, ctrl).size for _ in range(100)) == 0


@pytest.mark.parametrize("ratio, c", [
    (1.0, 0.0), (0.3, 0.0123), (1.7, -0.05), (3.3, 0.0), (0.0479, 1e-4), (2.0, 0.37),
])
def test_ctrl_output_count(ratio, c):
    n = 5000 if SANITIZED else 20000
    r = Resamp(ratio)
    y, _ = r.push_run(noise(n), c, cap=8)
    assert abs(y.size - n * (ratio + c)) <= 1 + 1e-6


@pytest.mark.parametrize("ratio, c", [(1.3, 0.02), (0.7, -0.013), (2.5, 0.1)])
def test_ctrl_slow_tone_advances_at_commanded_rate(ratio, c):
    """Each output lies 1/(ratio + c) inputs after the previous one, so a slow
    tone advances by a fixed phase per output; a reversed arm order would
    jump back and forth by up to a fraction of an input."""
    f0 = 0.01
    n = 6000
    x = np.exp(2j * np.pi * f0 * np.arange(n)).astype(np.complex64)
    y, _ = Resamp(ratio).push_run(x, c, cap=8)
    y = y[int(25 * (ratio + c)):]  # past the filter's fill-in (19 inputs)
    step = np.angle(y[1:] * np.conj(y[:-1]))
    want = 2 * np.pi * f0 / (ratio + c)
    # the arms' own phase error at f0 is below 4e-4 rad; half an input of
    # misplacement would be 0.03 rad
    assert np.max(np.abs(step - want)) < 1.5e-3
    assert np.allclose(np.abs(y), 1.0, atol=2e-3)


def test_ctrl_acc_advances_by_fractional_step():
    r = Resamp(0.7)
    assert r.ctrl_acc == 0.0
    frac = lib().t_nco_freq_to_inc(1 / 0.7 - 1)
    k = 0
    for _ in range(50):
        k += r.push(1.0).size
        assert r.ctrl_acc == ((k * frac) % (1 << 32)) / TWO32
    assert 0 <= r.ctrl_acc < 1


def test_ctrl_zero_cap_pushes_ahead_then_catches_up():
    r = Resamp(1.0)
    r.push(1.0)
    idx = r.hist_idx
    assert r.push(2.0, cap=0).size == 0
    assert r.pending == 1 and r.hist_idx == (idx - 1) % r.hist_size
    # the due turn takes the pending push instead of pushing: two outputs, one push
    assert r.push(3.0).size == 2
    assert r.pending == 0 and r.hist_idx == (idx - 2) % r.hist_size


@pytest.mark.parametrize("ratio", [0.31, 1.0, 2.7])
def test_ctrl_does_not_touch_block_state(ratio):
    r = Resamp(ratio)
    r.push_run(noise(50), 0.01)
    assert r.phase_acc == 0


# ---- state blobs -----------------------------------------------------------------

def test_blob_size_and_header():
    r = Resamp(1.0)
    blob = r.get_state()
    assert len(blob) == r.state_bytes() == 848
    assert blob[:4] == b"RSMP" and blob[4:6] == b"\x02\x00"
    one = Resamp(1.0, bank=np.ones(2), num_phases=2, taps=1)
    assert one.state_bytes() == 16 + 8 + 40  # no transposed line with one tap


@pytest.mark.parametrize("ratio", [2.0, 0.25, 0.37, 1.0])
@pytest.mark.parametrize("cut", [0, 1, 33, 300])
def test_blob_mid_stream_block(ratio, cut):
    x = noise(500, cut)
    ref = Resamp(ratio).execute(x)
    a = Resamp(ratio)
    y1 = a.execute(x[:cut])
    b = Resamp(ratio)
    b.execute(noise(40, 99))
    assert b.set_state(a.get_state()) == OV_OK
    assert np.array_equal(bits(np.concatenate([y1, b.execute(x[cut:])])), bits(ref))


@pytest.mark.parametrize("ratio", [0.37, 2.6])
def test_blob_mid_stream_ctrl(ratio):
    x = noise(700)
    ctrl = 0.01 * np.sin(np.arange(700) / 50)
    ref, _ = Resamp(ratio).push_run(x, ctrl)
    a = Resamp(ratio)
    y1, _ = a.push_run(x[:333], ctrl[:333])
    assert np.array_equal(bits(y1), bits(ref[: y1.size]))
    a.push(0.0, cap=0)  # leaves a pending push in the blob
    b = Resamp(ratio)
    assert b.set_state(a.get_state()) == OV_OK and b.pending == 1
    y2, _ = a.push_run(x[333:], ctrl[333:])
    y3, _ = b.push_run(x[333:], ctrl[333:])
    assert np.array_equal(bits(y2), bits(y3))


def test_hostile_blobs_refused_and_record_untouched():
    r = Resamp(0.37)
    r.execute(noise(100))
    r.push_run(noise(10))
    good = r.get_state()
    r.execute(noise(7, 3))
    cases = header_variants(good)
    cases += [
        ("hist_idx = hist_size", blob_set(good, 20, "Q", 32)),
        ("hist_idx huge", blob_set(good, 20, "Q", 1 << 63)),
        ("hist_idx all ones", blob_set(good, 20, "Q", (1 << 64) - 1)),
        ("countdown beyond any step", blob_set(good, 32, "I", 1000002)),
        ("countdown all ones", blob_set(good, 32, "I", 0xFFFFFFFF)),
        ("pending beyond the history", blob_set(good, 36, "I", 33)),
        ("pending all ones", blob_set(good, 36, "I", 0xFFFFFFFF)),
        ("other tap count", Resamp(1.0, bank=np.ones(8 * 20), num_phases=8, taps=20).get_state()),
    ]
    for name, blob in cases:
        r.assert_refused(blob)
    ok = blob_set(good, 20, "Q", 31)
    assert r.set_state(ok) == OV_OK and r.hist_idx == 31
    assert r.set_state(blob_set(good, 32, "I", 1000001)) == OV_OK   # the largest live countdown
    assert r.set_state(blob_set(good, 36, "I", 32)) == OV_OK and r.pending == 32   # a full history


def test_reset_returns_to_created_state():
    r = Resamp(0.37)
    fresh = r.get_state()
    r.execute(noise(100))
    r.push_run(noise(10))
    r.reset()
    assert r.get_state() == fresh and r.ctrl_acc == 0.0
