"""PSD.sfdr on real input and at the spectrum's edges, and the windows of a
two-point frame: each checked against the tones' known levels and NumPy."""
import numpy as np
import pytest

spectral = pytest.importorskip("orvane.spectral")
PSD = spectral.PSD

N = 1024
T = np.arange(4 * N)


def cos(f, amp=1.0, phase=0.3):
    return amp * np.cos(2 * np.pi * f * T + phase)


def cexp(f, amp=1.0, phase=0.3):
    return amp * np.exp(1j * (2 * np.pi * f * T + phase))


@pytest.mark.parametrize("pad", [1, 2, 4])
@pytest.mark.parametrize("kind", ["hann", "kaiser", "blackman-harris"])
@pytest.mark.parametrize("f", [0.1234, 3.3 / N, 0.4977])
def test_real_input_sfdr_is_carrier_over_spur_not_its_mirror_image(kind, pad, f):
    # A real tone's image at -f is as strong as the tone: it is no spur, and
    # neither is the spur's own image.  -60 dBc spur at 0.3111 fs.
    x = (cos(f) + cos(0.3111, 1e-3, 1.1)).astype(np.float32)
    p = PSD(n=N, window=kind, beta=10.0, pad=pad)
    p.accumulate_real(x)
    assert p.sfdr(-150.0) == pytest.approx(60.0, abs=0.5)
    # Clean, the carrier's sidelobes and its image's leakage are no spur.
    q = PSD(n=N, window=kind, beta=10.0, pad=pad)
    q.accumulate_real(cos(f).astype(np.float32))
    s = q.sfdr(-150.0)
    assert s == 0.0 or s > 100.0
    # The same samples as complex frames are two tones of equal level.
    c = PSD(n=N, window=kind, beta=10.0, pad=pad)
    c.accumulate(x.astype(np.complex64))
    assert abs(c.sfdr(-150.0)) < 0.5


@pytest.mark.parametrize("pad", [1, 2, 4, 8])
@pytest.mark.parametrize("kind", ["hann", "kaiser", "blackman-harris"])
def test_real_tone_merged_with_its_image_reads_no_spur_and_a_dc_carrier_its_spur(kind, pad):
    # Within a frame bin or so of DC or fs/2 the tone and its image merge
    # into one lump whose sidelobes are no single tone's: no false spur.
    for f in (0.26 / N, 0.52 / N, 0.65 / N, 1.3 / N, 0.5 - 0.51 / N, 0.5 - 1.02 / N):
        p = PSD(n=N, window=kind, beta=10.0, pad=pad)
        p.accumulate_real(cos(f, phase=0.7).astype(np.float32))
        s = p.sfdr(-150.0)
        assert s == 0.0 or s > 70.0, f * N
    # A DC carrier is its own image: a spur at -60 dB re its amplitude is
    # split between its two halves, 66.02 dB below the carrier's bin.
    rng = np.random.default_rng(5)
    x = 1.0 + cos(0.3111, 1e-3, 1.1) + 1e-5 * rng.standard_normal(len(T))
    p = PSD(n=N, window=kind, beta=10.0, pad=pad)
    p.accumulate_real(x.astype(np.float32))
    assert p.sfdr(-80.0) == pytest.approx(20 * np.log10(2e3), abs=0.5)


def test_a_complex_frame_or_a_restore_makes_the_trace_two_sided_until_reset():
    x = (cos(0.1234) + cos(0.3111, 1e-3, 1.1)).astype(np.float32)
    p = PSD(n=N)
    p.accumulate_real(x)
    blob = p.get_state()
    p.accumulate(x[:N].astype(np.complex64))      # one complex frame: the halves may differ now
    assert abs(p.sfdr(-150.0)) < 0.5
    p.reset()
    p.accumulate_real(x)
    assert p.sfdr(-150.0) == pytest.approx(60.0, abs=0.5)
    q = PSD(n=N)
    q.set_state(blob)                             # the blob does not say its frames were real
    assert abs(q.sfdr(-150.0)) < 0.5
    q.set_state(PSD(n=N).get_state())             # an empty trace is
    q.accumulate_real(x)
    assert q.sfdr(-150.0) == pytest.approx(60.0, abs=0.5)


@pytest.mark.parametrize("pad", [1, 2, 4])
@pytest.mark.parametrize("f", [0.499, 0.5, -0.5, -0.4995])
def test_carrier_at_the_edge_of_the_circular_spectrum(f, pad):
    # Index 0 (-fs/2) neighbours index nfft - 1: a carrier there is found and
    # refined like any other.  -40 dBc spur at 0.2 fs.
    p = PSD(n=N, pad=pad)
    p.accumulate((cexp(f) + cexp(0.2, 1e-2, 1.1)).astype(np.complex64))
    assert p.sfdr(-150.0) == pytest.approx(40.0, abs=0.3)  # the refinement, half a bin off at pad 1


@pytest.mark.parametrize("pad", [1, 2, 4])
def test_spur_at_the_edge_of_the_circular_spectrum(pad):
    p = PSD(n=N, pad=pad)
    p.accumulate((cexp(0.1) + cexp(-0.5, 1e-3, 1.1)).astype(np.complex64))
    assert p.sfdr(-150.0) == pytest.approx(60.0, abs=0.3)


@pytest.mark.parametrize("kind,w", [
    ("hann", [0.75, 0.75]),                       # the four-point Hann without its zero ends
    ("kaiser", None), ("blackman-harris", None),
])
def test_two_point_frames_have_a_window_with_energy(kind, w):
    x = np.array([1.0 + 0.5j, -0.25 + 2.0j, 0.5 - 1.0j, 1.5 + 0.0j], np.complex64)
    p = PSD(n=2, window=kind, beta=7.5)
    p.accumulate(x)
    if w is None:
        w = np.zeros(2, np.float32)
        spectral.kaiser_window(w, 7.5) if kind == "kaiser" else spectral.blackman_harris_window(w)
    w = np.asarray(w, np.float64)
    assert p.enbw == pytest.approx(2 * np.sum(w * w) / np.sum(w) ** 2, rel=1e-6)
    frames = x.reshape(2, 2).astype(np.complex128) * w
    want = np.fft.fftshift(np.mean(np.abs(np.fft.fft(frames, axis=1)) ** 2, axis=0)) / np.sum(w) ** 2
    np.testing.assert_allclose(p.power_twosided(), want, rtol=1e-5)
    assert np.all(np.isfinite(p.psd_db())) and np.isfinite(p.noise_floor()) and np.isfinite(p.sfdr(-300.0))


@pytest.mark.parametrize("n,beta", [(2, float("inf")), (4, float("inf")), (2, 1e4), (6, 1e5)])
def test_a_window_without_energy_is_refused(n, beta):
    with pytest.raises(ValueError, match=rf"window 'kaiser' .*no energy at n={n}\b"):
        PSD(n=n, window="kaiser", beta=beta)
    assert PSD(n=n + 1, window="kaiser", beta=float("inf")).enbw == n + 1  # odd n: its centre sample
