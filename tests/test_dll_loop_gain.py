"""Dll: every configuration realises the bn and zeta it is given.  The
code-phase estimate's response to a code-phase step is fitted with the
linearised loop (the correction of an epoch applies as a rate over the next
one, whose correlation sees the error averaged over it) to give the realised
loop gain K; K sets the realised noise bandwidth and damping.  The loop
divides its discriminator's slope out, so K is 1 whatever the slope, which is
measured open loop (bn 0, known offsets) and differs from 1 by up to 2x."""
import numpy as np
import pytest
from scipy.optimize import minimize_scalar

from orvane import track

ZETA = 0.707


def gains(bn, zeta):
    th = bn * (8 * zeta) / (4 * zeta * zeta + 1)
    d = 4 * zeta * th + 4 + th * th
    return 8 * zeta * th / d, 4 * th * th / d


def code_of(L, seed=3):
    return np.random.default_rng(seed).integers(0, 2, L).astype(np.uint8)


def chips(code, sps, n, rate=0.0, shift=0.0):
    """Chips as an integrating converter samples them: each sample the
    waveform averaged over its own interval, sample i centred at chip
    (i + shift)/sps (shift 0: a sample centred on each chip boundary; 0.5:
    boundaries between samples)."""
    L = len(code)
    c = 1.0 - 2.0 * code
    w = (1.0 + rate) / sps
    a = (np.arange(n) + shift) * w - w / 2
    k = np.floor(a)
    f = np.minimum((k + 1 - a) / w, 1.0)
    ki = k.astype(np.int64)
    return (f * c[ki % L] + (1 - f) * c[(ki + 1) % L]).astype(np.complex64)


def linear_loop(K, kp, ki, eps0, n):
    """Code-phase error at each epoch's end of the linearised loop."""
    eps, integ, c = eps0, 0.0, 0.0
    out = np.empty(n)
    for i in range(n):
        e = K * (eps - c / 2)
        eps -= c
        integ += ki * e
        c = kp * e + integ
        out[i] = eps
    return out


def realised(K, kp, ki, n=6000):
    """Noise bandwidth (half the energy of the phase-to-estimate impulse
    response, per epoch) and damping (of the dominant pole pair)."""
    A = np.zeros((3, 3))
    for j in range(3):
        est, integ, c = np.eye(3)[j]
        e = -K * (est + c / 2)
        A[:, j] = [est + c, integ + ki * e, kp * e + integ + ki * e]
    est, integ, c, h = 0.0, 0.0, 0.0, np.empty(n)
    for i in range(n):
        h[i] = est
        e = K * ((1.0 if i == 0 else 0.0) - est - c / 2)
        est += c
        integ += ki * e
        c = kp * e + integ
    z = max(np.linalg.eigvals(A), key=lambda p: abs(p) if abs(p.imag) > 1e-12 else 0)
    s = np.log(z)
    return 0.5 * np.sum(h ** 2), -s.real / abs(s)


def step_gain(L, sps, segments, spacing, bn=0.02, step=0.05, shift=0.0):
    code = code_of(L)
    E = L * sps
    kp, ki = gains(bn, ZETA)
    epochs = int(5 / bn)
    d = track.Dll(code, sps=sps, bn=bn, zeta=ZETA, segments=segments, spacing=spacing,
                  init_chip=((shift - 0.5) / sps + step) % L)
    d.configure_lock_raw(-1.0, -2.0, 1, 1 / 1024, 1, 1)     # locked from the first look: no leak
    x = chips(code, sps, E * epochs, shift=shift)
    err = np.empty(epochs)
    for i in range(epochs):
        d.steps(x[i * E:(i + 1) * E])
        truth = (i + 1) * E / sps + (shift - 0.5) / sps       # the prompt sits at the sample mid-point
        err[i] = (truth - d.code_phase + L / 2) % L - L / 2
    fit = minimize_scalar(lambda K: np.sum((linear_loop(K, kp, ki, -step, epochs) - err) ** 2),
                          bounds=(0.01, 5.0), method="bounded")
    assert np.sqrt(fit.fun / epochs) < 0.1 * step           # the linear loop describes the response
    return fit.x


def open_slope(L, sps, spacing, off=0.03):
    code = code_of(L)
    x = chips(code, sps, 2 * L * sps)     # the truncated increment closes the first epoch a sample late
    e = []
    for o in (-off, off):
        d = track.Dll(code, sps=sps, bn=0.0, spacing=spacing, init_chip=(-0.5 / sps + o) % L)
        d.steps(x)
        e.append(d.last_error)
    return (e[0] - e[1]) / (2 * off)


SPS = [2, 4, 8]
SPACINGS = [0.3, 0.5, 0.75]


@pytest.mark.parametrize("sps", SPS)
@pytest.mark.parametrize("spacing", SPACINGS)
def test_loop_realises_bn_and_zeta(sps, spacing):
    """Realised noise bandwidth and damping within 10% of bn and zeta for 1, 2
    and 4 segments, while the discriminator's own slope (open loop) ranges over
    0.76-1.97 in these configurations."""
    L, bn = 63, 0.02
    kp, ki = gains(bn, ZETA)
    Ko = open_slope(L, sps, spacing)
    assert 0.7 < Ko < 2.1                                    # what the loop divides out
    for s in (1, 2, 4):
        K = step_gain(L, sps, s, spacing, bn)
        b, z = realised(K, kp, ki)
        assert b == pytest.approx(bn, rel=0.1) and z == pytest.approx(ZETA, rel=0.1), (s, K, b / bn, z)


@pytest.mark.parametrize("sps, spacing", [(2, 0.3), (2, 0.5), (4, 0.75)])
def test_loop_realises_bn_at_another_sample_alignment(sps, spacing):
    """With the chip boundaries between samples rather than on them the
    discriminator's slope differs (1.0 against 1.54 at 2 samples per chip,
    spacing 0.5): the loop divides out the slope at the alignment it tracks."""
    L, bn = 63, 0.02
    kp, ki = gains(bn, ZETA)
    for s in (1, 4):
        K = step_gain(L, sps, s, spacing, bn, shift=0.5)
        b, z = realised(K, kp, ki)
        assert b == pytest.approx(bn, rel=0.1) and z == pytest.approx(ZETA, rel=0.1), (s, K, b / bn, z)


def test_unit_slope_realises_the_design():
    # With a unit slope the linearised loop realises the bandwidth and damping
    # it is given: the measure itself is sound.
    bn = 0.02
    b, z = realised(1.0, *gains(bn, ZETA))
    assert b == pytest.approx(bn, rel=0.1) and z == pytest.approx(ZETA, rel=0.1)


@pytest.mark.parametrize("segments", [1, 2, 4])
def test_long_code_50_ppm_fast_is_tracked(segments):
    """A 1023-chip code at 4 samples per chip running 50 ppm fast, bn 0.0125:
    the loop pulls in the rate and tracks the phase, with one segment or
    several.  (0.051 chips per epoch: a step the loop's phase error peaks at
    about 0.46 x 0.051 / wn, above a chip at bn 0.01.)"""
    L, sps, rate, epochs = 1023, 4, 5e-5, 700
    code = code_of(L, 7)
    E = L * sps
    x = chips(code, sps, E * epochs, rate)
    x += (0.5 * np.random.default_rng(5).standard_normal((x.size, 2)) @ [1, 1j]).astype(np.complex64)
    d = track.Dll(code, sps=sps, bn=0.0125, segments=segments, init_chip=(-0.5 / sps) % L)
    err, rates = [], []
    for i in range(epochs):
        d.steps(x[i * E:(i + 1) * E])
        truth = (i + 1) * E / sps * (1 + rate) - 0.5 / sps
        err.append((truth - d.code_phase + L / 2) % L - L / 2)
        rates.append(d.code_rate - 1.0)
    q = epochs // 4
    assert max(abs(e) for e in err) < 1.5
    assert abs(np.mean(err[-q:])) < 0.02
    assert np.mean(rates[-q:]) == pytest.approx(rate, rel=0.03)   # the increment's truncation reads ~1% high
    assert d.locked
