"""Dll: the delay-locked code loop, its code-lock detector, the multi-segment
despreader, the symbol-period mode, the "DLL " blob and the Python face."""
import struct
import threading

import numpy as np
import pytest
from scipy import special, stats

from conftest import SANITIZED, blob_set, header_variants
from orvane import telemetry, track

Dll = track.Dll
F32 = np.float32


def rand_code(L, seed=1):
    return np.random.default_rng(seed).integers(0, 2, L).astype(np.uint8)


def spread(code, sps, n, delay=0.0, rate=0.0, freq=0.0, phase0=0.3, noise=0.0, seed=2, data=None, smooth=False):
    """Rectangular chips sampled at sps per chip: sample i holds the chip at code
    position i/sps*(1 + rate) + delay; optional carrier, data and complex noise.
    smooth: each sample is instead the chip waveform averaged over its own
    sample interval (an integrating converter), which band-limits the chips."""
    rng = np.random.default_rng(seed)
    L = len(code)
    chips = 1.0 - 2.0 * code
    pos = np.arange(n) / sps * (1.0 + rate) + delay
    if smooth:
        w = (1.0 + rate) / sps
        a = pos - w / 2
        k = np.floor(a)
        frac = np.minimum((k + 1 - a) / w, 1.0)
        x = (frac * chips[k.astype(np.int64) % L] + (1 - frac) * chips[(k.astype(np.int64) + 1) % L]).astype(np.complex128)
    else:
        x = chips[np.floor(pos).astype(np.int64) % L].astype(np.complex128)
    if data is not None:
        x = x * data(pos)
    x = x * np.exp(2j * np.pi * (freq * np.arange(n) + phase0))
    if noise:
        x = x + noise * (rng.standard_normal(n) + 1j * rng.standard_normal(n)) / np.sqrt(2)
    return x.astype(np.complex64), pos


def phase_error(d, pos_next, sps, L):
    """Code-phase error in chips: the prompt of a sample sits at its mid-point, so
    an aligned loop ends half a sample behind the next sample's code position."""
    truth = pos_next - 0.5 / sps
    return (truth - d.code_phase + L / 2) % L - L / 2


# ---- an independent model of the one-segment loop -----------------------------------
def loop_gains(bn, zeta, t=1.0):
    th = bn * t * (8 * zeta) / (4 * zeta * zeta + 1)
    dd = 4 * zeta * th + 4 + th * th
    return 8 * zeta * th / dd, 4 * th * th / dd


def word(v):
    w = (v - np.floor(v)) * 2.0 ** 32
    if not w > 0:
        return 0
    return 0xFFFFFFFF if w >= 2.0 ** 32 else int(w)


def slope_table(code, sps, spacing, T=64, positions=64):
    """The discriminator's slope at the lock point per sample-to-chip alignment
    (T alignments over one sample): the discriminator's formula on the expected
    correlations of the half-chip replica with rectangular chips averaged over
    each sample, the chips correlated as this code's are."""
    L = len(code)
    c = [-1.0 if b & 1 else 1.0 for b in code]
    n = min(L, 65536)
    acf = []
    for m in range(5):
        s = 0.0
        for i in range(n):
            s += c[i] * c[(i + m) % L]
        acf.append(s / n)
    npos, w = min(sps, positions), 1.0 / sps

    def basis(p):
        v = min(2.0 * p + 0.5, 2.5 - 2.0 * p)
        return 0.0 if v < 0.0 else (1.0 if v > 1.0 else v)

    def share(q):
        lo, hi = max(q - 0.5 * w, 0.0), min(q + 0.5 * w, 1.0)
        return (hi - lo) / w if hi > lo else 0.0

    def corr(tau, phi):
        s = 0.0
        for k_ in range(npos):
            q = (k_ + phi) / npos
            for k in (-1, 0, 1):
                b = share(q - k)
                if b == 0.0:
                    continue
                for j in range(-3, 4):
                    a = basis(q + tau - j)
                    if a != 0.0:
                        s += acf[abs(j - k)] * a * b
        return s / npos

    def slope(phi, h=1e-3):
        e = []
        for eps in (-h, h):
            E, Lt, P = corr(spacing - eps, phi), corr(-spacing - eps, phi), corr(-eps, phi)
            e.append(0.5 * (E * E - Lt * Lt) / (P * P))
        return (e[1] - e[0]) / (2 * h)

    tab = [slope(i / T) for i in range(T)]
    mean = sum(tab) / T
    tab = [max(k, 0.25 * mean) for k in tab]
    return tab + tab[:1], npos


class Model:
    """The one-segment loop written from its equations: float32 accumulators,
    double loop arithmetic, the integrator in chips per epoch, the error divided
    by the discriminator's slope at the last sample's alignment."""

    def __init__(self, code, sps, bn=0.01, zeta=0.707, spacing=0.5, init_chip=0.0):
        self.code, self.L, self.sps, self.spacing = code, len(code), sps, spacing
        self.kp, self.ki = loop_gains(bn, zeta)
        self.integ = 0.0
        self.a = 1.0 / (sps * self.L)
        self.phase = word(init_chip / self.L)
        self.inc = word(self.a)
        self.acc = [np.complex64(0)] * 4      # noise, prompt, early, late
        self.rng = (self.L & 0xFFFFFFFF) ^ 0x2545F491
        self.m = int(spacing + 2 + 0.999)
        self.noise_off = 0.0
        self.draw()
        self.errors, self.out, self.rates = [], [], []
        self.tab, self.npos = slope_table(code, sps, spacing)
        self.q = 0.0

    def draw(self):
        if self.L <= 2 * self.m:
            self.noise_off = 0.0
            return
        x = self.rng
        x ^= (x << 13) & 0xFFFFFFFF
        x ^= x >> 17
        x ^= (x << 5) & 0xFFFFFFFF
        self.rng = x
        r = self.L - 2 * self.m
        self.noise_off = float(self.m + (x if x < r else x % r))

    def replica(self, p):
        L = self.L
        u = np.fmod(2 * p - 0.5, 2 * L)
        if u < 0:
            u += 2 * L
        h = int(u)
        c = lambda i: -1.0 if self.code[i] & 1 else 1.0
        c0 = c(h >> 1)
        c1 = c(0) if h + 1 >= 2 * L else c((h + 1) >> 1)
        return F32(c0 + (c1 - c0) * (u - h))

    def run(self, x):
        L = self.L
        for s in x:
            q = ((self.phase + (self.inc >> 1)) & 0xFFFFFFFF) * L * 2.0 ** -32
            self.q = q
            pn, pe, pl = q + self.noise_off, q + self.spacing, q - self.spacing
            pn = pn - L if pn >= L else pn
            pe = pe - L if pe >= L else pe
            pl = pl + L if pl < 0 else pl
            for i, p in enumerate((pn, q, pe, pl)):
                r = self.replica(p)
                self.acc[i] = np.complex64(complex(F32(self.acc[i].real + r * s.real),
                                                   F32(self.acc[i].imag + r * s.imag)))
            self.phase += self.inc
            if self.phase >= 2 ** 32:
                self.phase -= 2 ** 32
                self.close()

    def close(self):
        o, p, e, l = self.acc
        mag = lambda z: float(np.hypot(F32(z.real), F32(z.imag)))
        err = 0.5 * (mag(e) ** 2 - mag(l) ** 2) / (mag(p) ** 2 + 1e-12)
        err = max(-1.0, min(1.0, err))
        self.errors.append(err)
        # Unlocked (the model's runs end before the detector's first
        # decision): the integrator leaks back to the nominal rate first.
        if 0.0 < 2.0 * self.ki < 0.5:
            self.integ -= self.integ * (2.0 * self.ki)
        x = self.q * self.npos
        t = (x - np.floor(x)) * 64
        i = min(int(t), 63)
        es = err * (1.0 / (self.tab[i] + (self.tab[i + 1] - self.tab[i]) * (t - i)))
        self.integ = self.ki * es + self.integ
        prop = es * self.kp
        self.rates.append(self.integ * (1.0 / self.L) + 1.0)
        self.inc = word(self.a + (self.integ * (self.a / self.L) + prop * (self.a / self.L)))
        inv = F32(1.0) / F32(self.sps * self.L)
        self.out.append(np.complex64(complex(F32(p.real * inv), F32(p.imag * inv))))
        self.acc = [np.complex64(0)] * 4
        self.draw()


def test_one_segment_loop_matches_an_independent_model():
    code = rand_code(31, 5)
    x, _ = spread(code, 2, 62 * 12, delay=0.3, rate=2e-3, freq=1e-3, noise=0.2)
    d = Dll(code, sps=2, bn=0.05)
    m = Model(code, 2, bn=0.05)
    y = d.steps(x)
    m.run(x)
    assert len(y) == len(m.out) == 12 and not d.locked
    np.testing.assert_array_equal(y, np.array(m.out, np.complex64))
    assert d.code_rate == m.rates[-1]
    assert d.last_error == m.errors[-1]
    assert d.take_error_mean() == pytest.approx(np.mean(m.errors), rel=1e-12)
    assert np.isnan(d.take_error_mean())


# ---- tracking ------------------------------------------------------------------------
@pytest.mark.parametrize("L", [31, 127, 1023])
def test_pull_in_with_code_doppler_and_carrier_offset(L):
    """From 0.3 chips off, with a 1e-5 code-rate offset and a carrier offset, the
    loop settles on the code and its rate. At 2 samples per chip the rectangular
    chips make the discriminator piecewise, so the error is judged as the mean
    over the last quarter of the run; a loop whose integral gain scaled with the
    code length (rather than the design) diverges here from 255 chips on."""
    sps, rate = 2, 1e-5
    epochs = max(400, 300000 // (L * sps))
    n = L * sps * epochs
    code = rand_code(L, L)
    x, pos = spread(code, sps, n, delay=0.3, rate=rate, freq=2e-4, noise=0.5, smooth=True)
    d = Dll(code, sps=sps, bn=0.01)
    E = L * sps
    errs, rates = [], []
    for b in range(0, n, E):
        d.steps(x[b:b + E])
        errs.append(phase_error(d, (b + E) / sps * (1 + rate) + 0.3, sps, L))
        rates.append(d.code_rate - 1)
    q = len(errs) // 4
    assert abs(np.mean(errs[-q:])) < 0.02
    assert np.mean(rates[-q:]) == pytest.approx(rate, abs=1e-6)
    assert d.locked


def test_noise_alone_does_not_walk_the_rate_away():
    # Without code lock the integrator leaks back to the nominal rate: after
    # 20000 epochs of noise alone (bn 0.05) a code handed over a quarter
    # sample off locks as quickly as on a fresh loop, about 40 epochs.
    # Without the leak the rate walked 0.4-4% off and two of these five runs
    # never locked.
    code, E = rand_code(31), 62
    nv = np.sqrt(E / 10.0)
    for seed in range(5):
        rng = np.random.default_rng(seed)
        d = Dll(code, sps=2, bn=0.05)
        n = E * 20000
        d.steps((nv * (rng.standard_normal(n) + 1j * rng.standard_normal(n)) / np.sqrt(2)).astype(np.complex64))
        assert abs(d.code_rate - 1) < 0.005
        x, _ = spread(code, 2, E * 120, delay=7.3, noise=nv, seed=seed + 50)
        d.set_code_phase(7.3 - 0.125)
        first = None
        for i in range(0, x.size, E):
            d.steps(x[i:i + E])
            if first is None and d.locked:
                first = i // E
        assert first is not None and first <= 60 and d.locked, (seed, first)
        assert abs(d.code_rate - 1) < 1e-3


def linear_loop_variance(K, kp, ki, var_e, n=200000, seed=0):
    """Code-phase variance of the linearised loop driven by discriminator noise:
    the correction kp*e + integ applies as a rate over the next epoch, whose
    correlation sees the error averaged across that epoch."""
    w = np.random.default_rng(seed).standard_normal(n) * np.sqrt(var_e)
    eps, integ, c = 0.0, 0.0, 0.0
    out = np.empty(n)
    for i in range(n):
        e = K * (eps - c / 2) + w[i]
        eps -= c
        integ += ki * e
        c = kp * e + integ
        out[i] = eps
    return out[1000:].var()


def test_jitter_matches_loop_theory():
    """Closed-loop code-phase variance against the loop's noise response to the
    open-loop discriminator variance.  The discriminator's S-curve slope K is
    1.5-2.5 here; the loop divides it out, so it runs at unit slope on an error
    of variance var(e)/K^2, and its phase variance is about 2*bn*var(e)/K^2."""
    L, sps, noise, bn = 63, 2, 4.0, 0.02
    code = rand_code(L, 9)
    E = L * sps
    align = -0.5 / sps                    # prompt at the sample mid-point
    # Open loop: slope from two offsets on a clean signal, variance at alignment.
    clean, _ = spread(code, sps, E * 2, smooth=True)
    e_at = {}
    for off in (-0.1, 0.1):
        d = Dll(code, sps=sps, bn=0.0, init_chip=(align + off) % L)
        d.steps(clean)
        e_at[off] = d.last_error
    K = (e_at[-0.1] - e_at[0.1]) / 0.2
    epochs = 1500 if SANITIZED else 4000
    x, _ = spread(code, sps, E * epochs, smooth=True, noise=noise, seed=21)
    d = Dll(code, sps=sps, bn=0.0, init_chip=align % L)
    es = []
    for b in range(0, len(x), E):
        d.steps(x[b:b + E])
        es.append(d.last_error)
    var_e = np.var(es)
    # Closed loop on fresh noise.
    x, _ = spread(code, sps, E * epochs, smooth=True, noise=noise, seed=22)
    d = Dll(code, sps=sps, bn=bn, init_chip=align % L)
    eps = []
    for b in range(0, len(x), E):
        d.steps(x[b:b + E])
        eps.append(phase_error(d, (b + E) / sps, sps, L))
    measured = np.var(eps[300:])
    kp, ki = loop_gains(bn, 0.707)
    predicted = linear_loop_variance(1.0, kp, ki, var_e / K ** 2)
    assert 1.5 < K < 2.5
    assert measured == pytest.approx(predicted, rel=0.2)
    # The loop filter's own bandwidth rule, for the slope this discriminator has.
    assert linear_loop_variance(1.0, kp, ki, 1.0) == pytest.approx(2 * bn, rel=0.15)


# ---- code-lock detector --------------------------------------------------------------
def looks_on_noise(L, sps, n_looks, decisions, pfa, seed):
    d = Dll(rand_code(L, 4), sps=sps, bn=0.0)
    d.configure_lock(pfa, n_looks)
    rng = np.random.default_rng(seed)
    E = L * sps
    stats_ = []
    # Let the noise average settle before the decisions are collected.
    warm = 2048
    x = ((rng.standard_normal(E * warm) + 1j * rng.standard_normal(E * warm)) / np.sqrt(2)).astype(np.complex64)
    d.steps(x)
    for _ in range(decisions):
        x = ((rng.standard_normal(E * n_looks) + 1j * rng.standard_normal(E * n_looks)) / np.sqrt(2)).astype(np.complex64)
        d.steps(x)
        stats_.append(d.lock_stat)
    return np.array(stats_)


def test_noise_alone_statistic_is_chi_square_and_false_alarms_match_pfa():
    n_looks, pfa = 4, 0.05
    decisions = 400 if SANITIZED else 1500
    r = looks_on_noise(13, 2, n_looks, decisions, pfa, 7)
    # R^2 = 2 sum |P|^2 / E|O|^2: chi-square with 2n degrees of freedom.
    assert stats.kstest(r ** 2, stats.chi2(2 * n_looks).cdf).pvalue > 1e-3
    eta = np.sqrt(2 * stats.gamma.isf(pfa, n_looks))
    k = int(np.sum(r > eta))
    lo, hi = stats.binom.interval(0.999, decisions, pfa)
    assert lo <= k <= hi


def test_detection_rate_follows_marcum_q():
    L, sps, n_looks, pfa = 31, 2, 4, 0.01
    code = rand_code(L, 4)
    E = L * sps
    decisions = 300 if SANITIZED else 1200
    # Per-sample amplitude against unit noise power, for a detection rate near 1/2.
    amp = np.sqrt(12.0 / (2 * n_looks * E))
    d = Dll(code, sps=sps, bn=0.0, init_chip=0.0)
    d.configure_lock(pfa, n_looks)
    rng = np.random.default_rng(11)
    chips = (1.0 - 2.0 * code)[np.floor(np.arange(E) / sps).astype(int)]
    def block(epochs):
        s = amp * np.tile(chips, epochs)
        w = (rng.standard_normal(E * epochs) + 1j * rng.standard_normal(E * epochs)) / np.sqrt(2)
        return (s + w).astype(np.complex64)
    d.steps(block(2048))
    stat = []
    for _ in range(decisions):
        d.steps(block(n_looks))
        stat.append(d.lock_stat)
    stat = np.array(stat)
    eta = np.sqrt(2 * stats.gamma.isf(pfa, n_looks))
    # Normalised prompt: mean amp, noise power 1/E per look; R^2 = 2 sum|P|^2/(1/E).
    nc = 2 * n_looks * amp ** 2 * E
    pd = stats.ncx2.sf(eta ** 2, 2 * n_looks, nc)
    k = int(np.sum(stat > eta))
    lo, hi = stats.binom.interval(0.999, decisions, pd)
    assert 0.2 < pd < 0.8
    assert lo - 0.03 * decisions <= k <= hi + 0.03 * decisions


def test_default_lock_geometry_and_reconfiguration():
    code = rand_code(63, 2)
    d = Dll(code)
    assert (d.locked, d.lock_stat, d.noise_est) == (False, 0.0, 0.0)
    x, _ = spread(code, 2, 63 * 2 * 19)
    d.steps(x)
    assert d.lock_stat == 0.0                      # 19 looks: no decision yet
    d.steps(spread(code, 2, 63 * 2)[0])
    assert d.lock_stat > 0.0                       # the 20th look decides
    with pytest.raises(ValueError, match=r"^configure_lock failed \(rc=-4\)$"):
        d.configure_lock(2.0, 20)
    with pytest.raises(ValueError, match=r"^configure_lock failed \(rc=-4\)$"):
        d.configure_lock(0.0, 20)
    with pytest.raises(ValueError, match=r"^set_lock_verify failed \(rc=-4\)$"):
        d.set_lock_verify(0, 3)
    d.set_lock_verify(2, 3)
    d.configure_lock(0.001, 20)
    assert d.lock_stat == 0.0 and not d.locked


def test_raw_lock_geometry_locks_on_a_clean_aligned_code():
    code = rand_code(63, 6)
    d = Dll(code, sps=4, init_chip=0.125)
    d.configure_lock_raw(3.0, 2.5, 8, 1 / 1024, 2, 2)
    x, _ = spread(code, 4, 63 * 4 * 400)
    d.steps(x)
    assert d.locked and d.lock_stat > 3.0


def test_short_code_keeps_the_noise_tap_on_the_prompt_and_never_locks():
    code = rand_code(6, 1)
    d = Dll(code, sps=4)
    x, _ = spread(code, 4, 6 * 4 * 2000)
    d.steps(x)
    assert not d.locked
    assert d.lock_stat == pytest.approx(np.sqrt(2 * 20), rel=0.05)


# ---- code-phase moves and epochs --------------------------------------------------------
def test_set_code_phase_wraps_the_short_way():
    d = Dll(rand_code(63), sps=2)
    d.set_code_phase(5.25)
    assert d.code_phase == 5.25
    d.set_code_phase(64.5)
    assert d.code_phase == 1.5
    d.set_code_phase(-1.0)
    assert d.code_phase == 62.0


def test_forward_move_across_the_wrap_closes_the_epoch_at_once():
    code = rand_code(63)
    d = Dll(code, sps=2, init_chip=62.0)
    d.set_code_phase(1.0)          # forward across the wrap
    assert len(d.steps(np.ones(1, np.complex64))) == 1


def test_backward_move_across_the_wrap_skips_to_the_next_wrap():
    code = rand_code(63)
    d = Dll(code, sps=2, init_chip=1.0)
    d.set_code_phase(62.0)         # back across the wrap: discard up to the next wrap
    assert len(d.steps(np.ones(2, np.complex64))) == 0       # reaches the wrap: nothing closes
    assert len(d.steps(np.ones(126, np.complex64))) == 0
    assert len(d.steps(np.ones(2, np.complex64))) == 1       # one full period later


def test_forward_then_back_leaves_no_flag():
    d = Dll(rand_code(63), sps=2, init_chip=62.0)
    ref = Dll(rand_code(63), sps=2, init_chip=62.0)
    d.set_code_phase(1.0)
    d.set_code_phase(62.0)
    assert d.get_state() == ref.get_state()
    assert struct.unpack_from("<II", d.get_state(), 376) == (0, 0)


def test_nominal_increment_is_truncated():
    d = Dll(rand_code(31), sps=2)
    blob = d.get_state()
    assert struct.unpack_from("<I", blob, 68)[0] == 2 ** 32 // 62
    assert len(d.steps(np.ones(62, np.complex64))) == 0
    assert len(d.steps(np.ones(1, np.complex64))) == 1      # the 63rd sample closes the epoch


def test_sps_zero_acts_as_one():
    code = rand_code(31)
    x, _ = spread(code, 1, 31 * 30, noise=0.1)
    a, b = Dll(code, sps=0), Dll(code, sps=1)
    np.testing.assert_array_equal(a.steps(x), b.steps(x))
    assert a.get_state() == b.get_state()


def test_reset_replays():
    code = rand_code(63)
    x, _ = spread(code, 2, 63 * 2 * 50, delay=0.2, noise=0.3)
    d = Dll(code, segments=3)
    y1 = d.steps(x)
    s1 = (d.code_rate, d.lock_stat, d.noise_est)
    d.reset()
    np.testing.assert_array_equal(d.steps(x), y1)
    assert (d.code_rate, d.lock_stat, d.noise_est) == s1


def test_rate_aid_enters_at_the_next_update_and_is_not_in_code_rate():
    code = rand_code(31)
    d = Dll(code, sps=2, bn=0.0)
    inc0 = d.get_state()[68:72]
    d.set_rate_aid(1e-3)
    assert d.get_state()[68:72] == inc0
    d.steps(spread(code, 2, 63)[0])
    assert d.get_state()[68:72] != inc0
    assert d.code_rate == 1.0


# ---- several segments --------------------------------------------------------------------
def test_segments_emit_normalised_partials():
    code = rand_code(127, 3)
    x, _ = spread(code, 2, 127 * 2 * 40, phase0=0.1)
    y = Dll(code, sps=2, segments=4).steps(2.5 * x)
    assert len(y) == 160
    np.testing.assert_allclose(np.abs(y[8:]), 1.0, atol=0.05)


def test_no_partial_is_dropped_by_short_calls():
    """An epoch emits all its partials at once: a 1-sample call that closes an
    epoch returns them all, and steps_max_out says how much room that needs."""
    code = rand_code(31)
    x, _ = spread(code, 2, 31 * 2 * 6, noise=0.1)
    whole = Dll(code, segments=4).steps(x)
    d = Dll(code, segments=4)
    parts = [d.steps(x[i:i + 1]) for i in range(len(x))]
    assert max(len(p) for p in parts) == 4
    np.testing.assert_array_equal(np.concatenate(parts), whole)
    assert d.steps_max_out(1) == 8 and d.steps_max_out() == 0
    assert Dll(code).steps_max_out(10) == 10
    with pytest.raises(ValueError, match="need >= 8"):
        d.steps(x[:1], out=np.zeros(4, np.complex64))


@pytest.mark.parametrize("segments", [1, 4])
def test_random_splits_equal_one_call(segments):
    code = rand_code(63)
    x, _ = spread(code, 2, 63 * 2 * 30, delay=0.4, rate=1e-3, noise=0.3)
    whole = Dll(code, segments=segments).steps(x)
    d = Dll(code, segments=segments)
    rng = np.random.default_rng(5)
    cuts = np.sort(rng.choice(len(x), 60, replace=False))
    cuts = np.concatenate([[0], cuts, [len(x)]])
    got = [d.steps(x[a:b]) for a, b in zip(cuts[:-1], cuts[1:])]
    np.testing.assert_array_equal(np.concatenate(got), whole)


def test_a_diverged_increment_cannot_spin():
    """An increment near a whole period wraps on every sample; each wrap closes
    one epoch, so a call ends and emits at most what steps_max_out allows."""
    code = rand_code(31)
    d = Dll(code, segments=4)
    b = blob_set(d.get_state(), 68, "I", 0xFFFFFF00)
    d.set_state(b)
    y = d.steps(np.ones(100, np.complex64))
    assert len(y) <= d.steps_max_out(100)


# ---- symbol-period mode ----------------------------------------------------------------
def test_symbol_period_geometry():
    d = Dll(rand_code(31), segments=4)
    d.set_symbol_period(7.24)
    assert d.symbol_window == 6 and d.state_bytes() == 704 + 48 * 4 + 32 * 32 + 8 * 8
    d.set_symbol_period(0)
    assert d.symbol_window == 0 and d.state_bytes() == 896
    d.bn = 0.004                      # one update per 25 epochs: bn x 25 within 0.1
    d.set_symbol_period(100)
    assert d.symbol_window == 16 and d.state_bytes() == 896 + 32 * 256 + 8 * 100
    d2 = Dll(rand_code(31), segments=2)
    d2.set_symbol_period(2)
    assert d2.symbol_window == 1 and d2.state_bytes() == 704 + 96 + 32 * 8 + 16


def test_symbol_period_rescales_the_filter():
    d = Dll(rand_code(31), segments=4)
    b = blob_set(d.get_state(), 32, "d", 0.3)            # loop.integ
    d.set_state(b)
    d.set_symbol_period(8)
    s = d.get_state()
    assert struct.unpack_from("<d", s, 32)[0] == pytest.approx(0.6)
    assert struct.unpack_from("<d", s, 56)[0] == 2.0      # loop.t
    assert struct.unpack_from("<d", s, 144)[0] == 0.5     # steer_scale
    d.set_symbol_period(0)
    s = d.get_state()
    assert struct.unpack_from("<d", s, 32)[0] == pytest.approx(0.3)
    assert struct.unpack_from("<d", s, 56)[0] == 1.0 and struct.unpack_from("<d", s, 144)[0] == 1.0


@pytest.mark.parametrize("p, segments", [(1.5, 4), (4.0, 1), (float("nan"), 4), (float("inf"), 4), (1e12, 4)])
def test_symbol_period_refused(p, segments):
    d = Dll(rand_code(31), segments=segments)
    before = d.get_state()
    with pytest.raises(ValueError, match=r"^set_symbol_period failed \(rc=-4\)$"):
        d.set_symbol_period(p)
    assert d.get_state() == before and d.symbol_window == 0


def test_symbol_period_mode_tracks_through_data_transitions():
    """Data symbols of half a code period flip the sign inside every epoch: a
    one-segment loop integrates across the transitions and drifts off the code,
    while the segmented loop in symbol-period mode steers on transition-free
    windows of its symbols."""
    L, sps, segments = 63, 2, 8
    code = rand_code(L, 8)
    sym_chips = 0.5 * L
    bits = 1 - 2 * np.random.default_rng(4).integers(0, 2, 200000)
    data = lambda pos: bits[np.floor((pos + 7.0) / sym_chips).astype(np.int64)]
    epochs = 400 if SANITIZED else 800
    n = L * sps * epochs
    rate = 2e-5
    x, _ = spread(code, sps, n, delay=0.3, rate=rate, noise=0.3, data=data, smooth=True)
    E = L * sps
    final = {}
    for mode in ("symbol", "single"):
        d = Dll(code, sps=sps, bn=0.01, segments=segments if mode == "symbol" else 1)
        if mode == "symbol":
            d.set_symbol_period(segments * 0.5)
        errs = []
        for b in range(0, n, E):
            d.steps(x[b:b + E])
            errs.append(phase_error(d, (b + E) / sps * (1 + rate) + 0.3, sps, L))
        final[mode] = abs(np.mean(errs[-epochs // 4:]))
    assert final["symbol"] < 0.02
    assert final["single"] > 0.05


# ---- blobs --------------------------------------------------------------------------------
def test_blob_layout_and_sizes():
    code = rand_code(31)
    assert Dll(code).state_bytes() == 704
    d = Dll(code, segments=4)
    assert d.state_bytes() == 896
    b = d.get_state()
    assert b[:8] == bytes([0x44, 0x4C, 0x4C, 0x20, 0x0D, 0x00, 0x01, 0x00])
    assert struct.unpack_from("<I", b, 8)[0] == 896
    assert struct.unpack_from("<QQ", b, 96) == (31, 2)
    assert struct.unpack_from("<Q", b, 344)[0] == 4


@pytest.mark.parametrize("segments, period", [(1, 0), (4, 0), (4, 7.24)])
def test_blob_continues_bit_identically(segments, period):
    code = rand_code(63)
    x, _ = spread(code, 2, 63 * 2 * 40, delay=0.3, rate=1e-3, noise=0.3)
    a = Dll(code, segments=segments)
    if period:
        a.set_symbol_period(period)
    a.steps(x[:3001])
    blob = a.get_state()
    b = Dll(code, segments=segments)
    if period:
        b.set_symbol_period(period)
    b.set_state(blob)
    np.testing.assert_array_equal(a.steps(x[3001:]), b.steps(x[3001:]))
    assert a.get_state() == b.get_state()


def hostile_fields(d):
    b = d.get_state()
    return [
        ("code_len", blob_set(b, 96, "Q", 1000)),
        ("sps", blob_set(b, 104, "Q", 4)),
        ("segments", blob_set(b, 344, "Q", 5)),
        ("seg_index", blob_set(b, 368, "Q", 4)),
        ("n_looks zero", blob_set(b, 512, "Q", 0)),
        ("n_looks huge", blob_set(b, 512, "Q", 2 ** 63)),
        ("lock flag", blob_set(b, 564, "I", 2)),
        ("lock count", blob_set(b, 552, "I", 0)),
        ("period on", blob_set(b, 568, "d", 7.0)),
        ("period nan", blob_set(b, 568, "d", float("nan"))),
    ]


def test_hostile_blobs_refused_unchanged():
    code = rand_code(31)
    d = Dll(code, segments=4)
    d.steps(spread(code, 2, 500, noise=0.2)[0])
    before = d.get_state()
    for name, bad in header_variants(before) + hostile_fields(d):
        with pytest.raises(ValueError):
            d.set_state(bad)
        assert d.get_state() == before, name


def test_hostile_symbol_period_blobs_refused():
    code = rand_code(31)
    d = Dll(code, segments=4)
    d.set_symbol_period(7.24)
    b = d.get_state()
    before = b
    for name, bad in [("best_hyp", blob_set(b, 600, "Q", 8)), ("window", blob_set(b, 576, "Q", 5)),
                      ("hyp_count", blob_set(b, 584, "Q", 9)), ("period", blob_set(b, 568, "d", 20.0)),
                      ("period off", blob_set(b, 568, "d", 0.0))]:
        with pytest.raises(ValueError, match="^set_state rejected the blob$"):
            d.set_state(bad)
        assert d.get_state() == before, name


def test_equal_length_blobs_of_other_geometry_refused():
    code = rand_code(31)
    a = Dll(code, segments=2)
    a.set_symbol_period(14)
    b = Dll(code, segments=47)
    assert a.state_bytes() == b.state_bytes() == 2960
    ba, bb = a.get_state(), b.get_state()
    for obj, blob, own in ((a, bb, ba), (b, ba, bb)):
        with pytest.raises(ValueError, match="^set_state rejected the blob$"):
            obj.set_state(blob)
        assert obj.get_state() == own
        obj.steps(np.ones(200, np.complex64))


def test_blob_of_other_length_and_mode_switch():
    d = Dll(rand_code(31), segments=4)
    d.set_symbol_period(7.24)
    blob = d.get_state()
    d.set_symbol_period(0)
    with pytest.raises(ValueError, match="^state blob size mismatch$"):
        d.set_state(blob)


# ---- the Python face --------------------------------------------------------------------
def test_construction_errors_and_sizes():
    # Sizes out of range are refused by name (the table of every argument is
    # in test_dll_arguments.py).
    with pytest.raises(ValueError, match=r"^len\(code\) must be in \[1, 2147483648\] \(at sps 2\), got 0$"):
        Dll(np.zeros(0, np.uint8))
    with pytest.raises(ValueError, match=r"^segments must be in \[1, 1048576\], got 0$"):
        Dll(rand_code(31), segments=0)
    Dll([1, 0, 1])
    for kw in ({"segments": 2 ** 64}, {"segments": -1}, {"sps": 2 ** 64 + 2}, {"sps": -2},
               {"segments": 2 ** 40}, {"sps": 2 ** 40}):
        with pytest.raises(ValueError, match="^%s must be in " % next(iter(kw))):
            Dll(rand_code(31), **kw)
    d = Dll(rand_code(31))
    with pytest.raises(OverflowError):
        d.configure_lock(0.01, -1)
    for call in (lambda: d.set_lock_verify(2 ** 32 + 2, 2), lambda: d.set_lock_verify(2, -1),
                 lambda: d.configure_lock_raw(3.0, 2.5, 8, 0.001, 2 ** 32 + 1, 2)):
        with pytest.raises(OverflowError):
            call()
    with pytest.raises(ValueError, match=r"^configure_lock failed \(rc=-4\)$"):
        d.configure_lock(0.01, 2 ** 40)


def test_attributes_and_docstrings():
    d = Dll(rand_code(31), bn=0.01, zeta=0.5)
    d.bn = 0.02
    assert d.bn == 0.02
    assert struct.unpack_from("<d", d.get_state(), 304)[0] == 0.5      # zeta kept
    with pytest.raises(AttributeError):
        d.code_rate = 1.0
    assert (d.segments, d.symbol_window, d.locked) == (1, 0, False)
    assert Dll.__doc__.split("\n")[0] == "Create a code/timing delay-locked loop over a spreading code."
    firsts = {
        "steps": "steps(x, out) -> ndarray", "steps_max_out": "steps_max_out() -> int",
        "set_telemetry": "set_telemetry(tlm, prefix, decim) -> None", "configure": "configure(bn, zeta) -> None",
        "set_rate_aid": "set_rate_aid(rate_aid) -> None",
        "configure_lock": "configure_lock(pfa, n_looks, ref_snr_db) -> None",
        "configure_lock_raw": "configure_lock_raw(up_thresh, down_thresh, n_looks, alpha, n_up, n_down) -> None",
        "reset": "reset() -> None", "set_symbol_period": "set_symbol_period(partials_per_symbol) -> None",
        "set_lock_verify": "set_lock_verify(n_up, n_down) -> None", "set_code_phase": "set_code_phase(chips) -> None",
        "take_error_mean": "take_error_mean() -> float"}
    for m, first in firsts.items():
        assert getattr(Dll, m).__doc__.split("\n")[0] == first
    assert Dll.__exit__.__doc__ == "Exit a context manager, releasing the Dll."


def test_telemetry_probes(tlm):
    code = rand_code(31)
    d = Dll(code, segments=2)
    d.set_telemetry(tlm, "code")
    x, _ = spread(code, 2, 62 * 10)
    d.steps(x)
    names = tlm.probe_names()
    assert names[:4] == ["code.e", "code.rate", "code.lock", "code.locked"]
    with pytest.raises(ValueError, match=r"^set_telemetry failed \(rc=-4\)$"):
        d.set_telemetry(tlm, "x", 0)


def test_destroyed_and_reentrant_arguments():
    d = Dll(rand_code(31))
    d.destroy()
    d.destroy()
    with pytest.raises(RuntimeError, match="^destroyed$"):
        d.steps(np.ones(4, np.complex64))
    with pytest.raises(RuntimeError, match="^destroyed$"):
        d.code_phase

    class Hostile:
        def __init__(self, act):
            self.act = act

        def __float__(self):
            self.act()
            return 0.5

        def __index__(self):
            self.act()
            return 5

    for call in (lambda o, h: o.set_code_phase(h), lambda o, h: o.configure(h, 0.7),
                 lambda o, h: setattr(o, "bn", h), lambda o, h: o.steps_max_out(h),
                 lambda o, h: o.configure_lock(0.01, h), lambda o, h: o.set_symbol_period(h)):
        o = Dll(rand_code(31), segments=2)
        with pytest.raises(RuntimeError, match="^destroyed$"):
            call(o, Hostile(o.destroy))
        o = Dll(rand_code(31), segments=2)
        try:
            call(o, Hostile(lambda: o.__init__(rand_code(15), segments=3)))
        except ValueError:
            pass                      # a refused value on the new record is fine
        assert o.segments == 3


def test_busy_object_refuses_other_threads():
    code = rand_code(1023)
    d = Dll(code)
    x = np.ones(1023 * 2 * (200 if SANITIZED else 2000), np.complex64)
    errors = []
    t = threading.Thread(target=lambda: d.steps(x))
    t.start()
    hit = 0
    while t.is_alive():
        try:
            d.destroy()
            break
        except RuntimeError as e:
            errors.append(str(e))
            hit += 1
    t.join()
    assert hit > 0 and all("destroyed" not in e for e in errors)
