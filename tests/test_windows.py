"""Window functions of orvane.spectral: Kaiser, Hann, Blackman-Harris, the
Kaiser beta for a sidelobe level and the equivalent noise bandwidth."""
import math

import numpy as np
import pytest
from scipy.signal import windows as sw

from orvane import spectral

W_MSG = "w must be a writable, C-contiguous ndarray of the output dtype"
SIZES = [1, 2, 3, 8, 9, 64, 255, 1024]


def filled(fill, n, *args):
    w = np.zeros(n, np.float32)
    assert fill(w, *args) is None
    return w


@pytest.mark.parametrize("n", SIZES)
@pytest.mark.parametrize("name,fill,ref", [
    ("hann", spectral.hann_window, lambda n: sw.hann(n, sym=True)),
    ("blackman_harris", spectral.blackman_harris_window, lambda n: sw.blackmanharris(n, sym=True)),
])
def test_cosine_windows_match_scipy(name, fill, ref, n):
    w = filled(fill, n)
    np.testing.assert_allclose(w, ref(n), rtol=0, atol=1e-7)


@pytest.mark.parametrize("n", SIZES)
@pytest.mark.parametrize("beta", [0.0, 0.5, 6.0, 8.6, 14.0, 30.0, 60.0, 100.0])
def test_kaiser_matches_scipy(n, beta):
    w = filled(spectral.kaiser_window, n, beta)
    ref = sw.kaiser(n, beta, sym=True)
    np.testing.assert_allclose(w, ref, rtol=0, atol=1e-7)
    # Relative accuracy where float32 still has full precision: a Bessel
    # series cut after a fixed number of terms is off by ~4e-3 at beta 60.
    big = ref > 1e-30
    np.testing.assert_allclose(w[big], ref[big], rtol=1e-6)


def test_hann_ends_exactly_zero_and_symmetric():
    for n in (2, 7, 100, 1001):
        w = filled(spectral.hann_window, n)
        assert w[0] == 0.0 and w[-1] == 0.0
        np.testing.assert_array_equal(w, w[::-1])


@pytest.mark.parametrize("fill,args,expect", [
    (spectral.kaiser_window, (6.0,), [0.0149, 0.1998, 0.5913, 0.9454, 0.9454, 0.5913, 0.1998, 0.0149]),
    (spectral.hann_window, (), [0.0, 0.1883, 0.6113, 0.9505, 0.9505, 0.6113, 0.1883, 0.0]),
    (spectral.blackman_harris_window, (), [0.0001, 0.0334, 0.3328, 0.8894, 0.8894, 0.3328, 0.0334, 0.0001]),
])
def test_small_windows(fill, args, expect):
    np.testing.assert_allclose(filled(fill, 8, *args), expect, atol=5e-5)
    assert filled(fill, 1, *args)[0] == 1.0
    assert filled(fill, 0, *args).size == 0


def test_kaiser_negative_beta_and_large_beta_peak():
    np.testing.assert_array_equal(filled(spectral.kaiser_window, 33, -7.5),
                                  filled(spectral.kaiser_window, 33, 7.5))
    w = filled(spectral.kaiser_window, 65, 80.0)
    assert w[32] == 1.0 and np.all(np.isfinite(w))


@pytest.mark.parametrize("n", [2, 8, 65, 1024])
@pytest.mark.parametrize("beta", [700.0, 720.0, 1000.0, 5e3, 1e6, -2e4, float(np.finfo(np.float32).max)])
def test_kaiser_large_beta_stays_finite_and_exact(n, beta):
    # I0(beta) overflows a double above beta ~713; the window itself is
    # I0(beta r)/I0(beta) = e^(beta r - beta) i0e(beta r)/i0e(beta), r = sqrt(1 - x^2).
    from scipy.special import i0e
    w = filled(spectral.kaiser_window, n, beta)
    b = abs(float(np.float32(beta)))
    x = (np.arange(n) - 0.5 * (n - 1)) * (2.0 / (n - 1))
    z = b * np.sqrt(np.maximum(1.0 - x * x, 0.0))
    ref = np.exp(z - b) * i0e(z) / i0e(b)
    assert np.all(np.isfinite(w))
    np.testing.assert_allclose(w, ref, rtol=0, atol=1e-7)
    big = ref > 1e-30
    np.testing.assert_allclose(w[big], ref[big], rtol=2e-6)
    if n % 2:
        assert w[n // 2] == 1.0
    np.testing.assert_array_equal(w, w[::-1])


def test_kaiser_infinite_beta_is_its_limit():
    np.testing.assert_array_equal(filled(spectral.kaiser_window, 5, np.inf), [0, 0, 1, 0, 0])
    assert not np.any(filled(spectral.kaiser_window, 4, -np.inf))
    assert np.all(np.isnan(filled(spectral.kaiser_window, 5, np.nan)))


def test_fillers_write_any_shape_in_place_and_take_keywords():
    w = np.zeros((4, 8), np.float32)
    spectral.kaiser_window(w=w, beta=6.0)
    np.testing.assert_allclose(w.ravel(), sw.kaiser(32, 6.0), atol=1e-7)
    spectral.hann_window(w=w)
    np.testing.assert_allclose(w.ravel(), sw.hann(32), atol=1e-7)


@pytest.mark.parametrize("bad", [
    np.zeros(8),                                  # float64
    np.zeros(16, np.float32)[::2],                # not contiguous
    np.zeros((4, 4), np.float32, order="F")[:, :2],
    np.zeros(8, ">f4"),                           # byte-swapped
    np.frombuffer(bytearray(36), np.float32, 8, offset=1),  # unaligned
    [0.0] * 8,
    None,
    3.0,
])
def test_fillers_refuse_unusable_w(bad):
    for fill, args in ((spectral.kaiser_window, (6.0,)), (spectral.hann_window, ()),
                       (spectral.blackman_harris_window, ())):
        with pytest.raises(TypeError) as e:
            fill(bad, *args)
        assert str(e.value) == W_MSG


def test_fillers_refuse_read_only_w():
    w = np.zeros(8, np.float32)
    w.flags.writeable = False
    with pytest.raises(TypeError, match="^w must be a writable"):
        spectral.hann_window(w)
    assert not w.any()


def test_window_argument_misuse():
    w = np.zeros(8, np.float32)
    with pytest.raises(TypeError):
        spectral.kaiser_window(w)
    with pytest.raises(TypeError):
        spectral.kaiser_window(w, "6")
    with pytest.raises(TypeError):
        spectral.hann_window(w, 1.0)
    with pytest.raises(TypeError):
        spectral.hann_window(x=w)


def measured_sidelobe_db(beta, n=513, pad=32):
    """Peak sidelobe of SciPy's Kaiser window below its main lobe, in dB."""
    spectrum = np.abs(np.fft.rfft(sw.kaiser(n, beta, sym=True), n * pad))
    spectrum /= spectrum[0]
    first_null = np.argmax(np.diff(spectrum) > 0)
    return -20.0 * np.log10(spectrum[first_null:].max())


@pytest.mark.parametrize("atten", np.arange(20.0, 120.1, 5.0))
def test_kaiser_beta_reaches_sidelobe_level(atten):
    beta = spectral.kaiser_beta_for_sidelobe(atten)
    assert abs(measured_sidelobe_db(beta) - atten) < 0.5


@pytest.mark.parametrize("atten,beta", [
    (90.0, 0.12438 * 90.0 + 0.783594),
    (60.0, 0.76609 * 46.74 ** 0.4 + 0.09834 * 46.74),
    (60.0 + 1e-9, 0.12438 * (60.0 + 1e-9) + 0.783594),
    (13.26, 0.0), (10.0, 0.0), (-5.0, 0.0), (float("nan"), 0.0), (float("-inf"), 0.0),
])
def test_kaiser_beta_branches(atten, beta):
    assert spectral.kaiser_beta_for_sidelobe(atten) == pytest.approx(beta, rel=1e-12, abs=0)
    assert spectral.kaiser_beta_for_sidelobe(atten_db=atten) == pytest.approx(beta, rel=1e-12, abs=0)


def test_kaiser_beta_values():
    assert round(spectral.kaiser_beta_for_sidelobe(90.0), 3) == 11.978
    assert spectral.kaiser_beta_for_sidelobe(60.0) == pytest.approx(8.162, abs=1e-3)
    assert spectral.kaiser_beta_for_sidelobe(60.001) == pytest.approx(8.246, abs=1e-3)
    with pytest.raises(TypeError):
        spectral.kaiser_beta_for_sidelobe("90")


def enbw_ref(w):
    w = np.asarray(w, np.float64)
    return w.size * np.sum(w * w) / np.sum(w) ** 2


@pytest.mark.parametrize("w", [
    sw.hann(8, sym=True), sw.hann(1024, sym=True), sw.blackmanharris(4096, sym=True),
    sw.kaiser(257, 12.0, sym=True), np.ones(8), np.random.default_rng(1).random(1000),
    np.array([1.0, -2.0, 3.5]),
])
def test_enbw_matches_definition(w):
    w32 = w.astype(np.float32)
    assert spectral.kaiser_enbw(w32) == pytest.approx(enbw_ref(w32), rel=1e-6)
    assert spectral.kaiser_enbw(w=w32.reshape(1, -1)) == pytest.approx(enbw_ref(w32), rel=1e-6)


def test_enbw_values_and_degenerate_windows():
    assert round(spectral.kaiser_enbw(filled(spectral.hann_window, 8)), 4) == 1.7143
    assert spectral.kaiser_enbw(np.ones(8, np.float32)) == 1.0
    assert spectral.kaiser_enbw([1, 1, 1, 1]) == 1.0  # a list is converted
    assert math.isnan(spectral.kaiser_enbw(np.zeros(0, np.float32)))
    assert math.isnan(spectral.kaiser_enbw(np.zeros(16, np.float32)))


def test_enbw_refuses_unsafe_cast():
    with pytest.raises(TypeError):
        spectral.kaiser_enbw(np.ones(8))  # float64 does not cast safely to float32
    with pytest.raises((TypeError, ValueError)):
        spectral.kaiser_enbw("abc")


@pytest.mark.parametrize("beta", [float("nan"), float("inf"), 1e30, 750.0])
def test_kaiser_hostile_beta_returns(beta):
    # Beyond beta ~713 I0 overflows double; the call must still end promptly.
    w = filled(spectral.kaiser_window, 257, beta)
    assert w.shape == (257,)
