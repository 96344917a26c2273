"""M-PSK test signals, exact symbol-error theory and a NumPy genie receiver
for the receiver tests.

The signal is a pulse train evaluated at the true (drifting, fractionally
delayed) symbol times: s(n) = A * sum_k a_k p((n - tau0 - k*T) / T) with T the
true samples per symbol, p the unit-energy RRC (or a one-symbol rectangle),
then a carrier at f cycles per sample with a random phase, then AWGN whose
density is set from Es/N0.  The genie receiver knows tau0, T, f and the
phase, matched-filters with the same pulse at the same times and decides
by nearest angle; its symbol error rate checks this calibration against
theory before the receiver is judged by it."""
import math

import numpy as np
from scipy import integrate, special, stats


# ---- theory ------------------------------------------------------------------------------
def qfunc(x):
    return 0.5 * special.erfc(x / math.sqrt(2.0))


def ser_theory(m, esn0_db):
    """Exact symbol error probability of coherent M-PSK in AWGN."""
    g = 10.0 ** (esn0_db / 10.0)
    if m == 2:
        return qfunc(math.sqrt(2.0 * g))
    if m == 4:
        q = qfunc(math.sqrt(g))
        return 2.0 * q - q * q
    # Craig's integral
    s2 = math.sin(math.pi / m) ** 2
    val, _ = integrate.quad(lambda th: math.exp(-g * s2 / math.sin(th) ** 2), 0.0, (m - 1) * math.pi / m,
                            epsabs=1e-13, epsrel=1e-10)
    return val / math.pi


def binom_interval(p, n, conf=0.99):
    """Range of error counts out of n that a rate p produces with probability conf."""
    lo, hi = stats.binom.interval(conf, n, p)
    return int(lo), int(hi)


# ---- constellation and labels ----------------------------------------------------------------
def offset(m):
    return math.pi / 4 if m == 4 else 0.0


def points(m, labels):
    return np.exp(1j * (offset(m) + 2 * np.pi * labels / m))


def labels_of(m, z):
    """Nearest-angle label, as the receiver's demapper forms it."""
    a = np.angle(z) - offset(m)
    return np.mod(np.round(m * a / (2 * np.pi)).astype(np.int64), m)


def gray(l):
    return l ^ (l >> 1)


def label_bits(m, g):
    """Bits of labels g, least significant first, log2(m) per label."""
    nb = int(math.log2(m))
    return ((g[:, None] >> np.arange(nb)) & 1).astype(np.uint8).ravel()


# ---- pulses ----------------------------------------------------------------------------------
def rrc(t, beta):
    """Unit-energy root-raised cosine, t in symbols."""
    t = np.asarray(t, dtype=np.float64)
    out = np.empty_like(t)
    at = np.abs(t)
    z = at < 1e-9
    sp = np.abs(at - 1.0 / (4 * beta)) < 1e-9 if beta > 0 else np.zeros_like(z)
    g = ~(z | sp)
    tg = t[g]
    out[g] = (np.sin(np.pi * tg * (1 - beta)) + 4 * beta * tg * np.cos(np.pi * tg * (1 + beta))) / (
        np.pi * tg * (1 - (4 * beta * tg) ** 2))
    out[z] = 1 + beta * (4 / np.pi - 1)
    out[sp] = beta / np.sqrt(2) * ((1 + 2 / np.pi) * np.sin(np.pi / (4 * beta)) +
                                   (1 - 2 / np.pi) * np.cos(np.pi / (4 * beta)))
    return out


class Pulse:
    """A pulse sampled around each symbol time.  For the RRC the weights of a
    symbol depend only on its fractional sample offset, so they are read from
    a table over that offset by linear interpolation (exact to about 1e-8 of
    the peak), which keeps long streams quick to synthesise."""

    def __init__(self, kind, beta=0.35, span=8):
        self.kind, self.beta, self.span = kind, beta, span
        self._rows = {}

    def __call__(self, t):
        if self.kind == "rect":
            return ((t >= 0.0) & (t < 1.0)).astype(np.float64)
        out = rrc(t, self.beta)
        out[np.abs(t) > self.span] = 0.0
        return out

    def reach(self, sps):
        """Samples either side of a symbol's time that the pulse touches."""
        return int(math.ceil((self.span if self.kind == "rrc" else 1.0) * sps * 1.01)) + 2

    def weights(self, frac, T, reach):
        """Pulse at samples j - frac (j = -reach..reach), in symbols of T samples."""
        j = np.arange(-reach, reach + 1)
        if self.kind == "rect":
            return self((j[None, :] - frac[:, None]) / T)
        key = (T, reach)
        if key not in self._rows:
            grid = np.arange(PHASES + 1) / PHASES
            self._rows[key] = self((j[None, :] - grid[:, None]) / T)
        rows = self._rows[key]
        u = frac * PHASES
        q = np.minimum(np.floor(u).astype(np.int64), PHASES - 1)
        r = (u - q)[:, None]
        return rows[q] * (1 - r) + rows[q + 1] * r


PHASES = 4096
CHUNK = 16384


def _frames(centres, reach, n):
    """Per chunk of symbols: their indices, first sample of each window, weights' fractions."""
    for k0 in range(0, len(centres), CHUNK):
        c = centres[k0:k0 + CHUNK]
        base = np.floor(c).astype(np.int64)
        yield k0, base - reach, c - base


# ---- signal ------------------------------------------------------------------------------------
class Signal:
    def __init__(self, m, n_sym, sps, pulse, esn0_db, ppm=50.0, freq=0.0, amp=0.05, seed=1,
                 real_if=None, differential=False):
        rng = np.random.default_rng(seed)
        self.m, self.sps, self.pulse, self.esn0_db = m, sps, pulse, esn0_db
        self.T = sps / (1.0 + ppm * 1e-6)        # true samples per symbol
        self.reach = pulse.reach(sps)
        self.tau0 = self.reach + 3.3 + rng.random()  # fractional delay
        self.phase = 2 * np.pi * rng.random()
        self.freq, self.amp = freq, amp
        self.data = rng.integers(0, m, n_sym)     # information labels
        self.labels = np.cumsum(self.data) % m if differential else self.data  # transmitted labels
        a = points(m, self.labels)
        self.centres = self.tau0 + np.arange(n_sym) * self.T
        n = int(self.centres[-1]) + self.reach + 8
        self.n = n
        base = np.zeros(n, np.complex128)
        for k0, first, frac in _frames(self.centres, self.reach, n):
            v = pulse.weights(frac, self.T, self.reach) * a[k0:k0 + len(frac), None]
            for j in range(v.shape[1]):  # windows a column apart never share a sample
                base[first + j] += v[:, j]
        t = np.arange(n)
        # Es = amp^2 * (sum of p^2 over a symbol's samples) = amp^2 * T for a unit-energy pulse
        es = amp * amp * self.T
        g = 10.0 ** (esn0_db / 10.0)
        if real_if is None:
            self.carrier = self.freq
            s = amp * base * np.exp(1j * (2 * np.pi * self.freq * t + self.phase))
            n0 = es / g  # complex noise variance per sample
            w = rng.normal(0, math.sqrt(n0 / 2), (n, 2))
            self.x = (s + w[:, 0] + 1j * w[:, 1]).astype(np.complex64)
        else:
            # A real IF: the band's symbol energy is half the complex one, and
            # real noise of variance N0/2 per sample.
            self.carrier = real_if
            s = amp * np.real(base * np.exp(1j * (2 * np.pi * real_if * t + self.phase)))
            n0 = (es / 2) / g
            self.x = (s + rng.normal(0, math.sqrt(n0 / 2), n)).astype(np.float32)
        self.real = real_if is not None

    def genie(self):
        """Matched-filter outputs at the true symbol times with the carrier
        removed exactly."""
        t = np.arange(self.n)
        y = self.x * np.exp(-1j * (2 * np.pi * self.carrier * t + self.phase))
        if self.real:
            y *= 2.0
        out = np.empty(len(self.centres), np.complex128)
        j = np.arange(2 * self.reach + 1)
        for k0, first, frac in _frames(self.centres, self.reach, self.n):
            w = self.pulse.weights(frac, self.T, self.reach)
            out[k0:k0 + len(frac)] = (w * y[first[:, None] + j[None, :]]).sum(axis=1)
        return out

    def genie_ser(self):
        dec = labels_of(self.m, self.genie())
        return int(np.count_nonzero(dec != self.labels)), len(dec)


# ---- alignment -------------------------------------------------------------------------------------
def align(m, rx_labels, tx_labels, start, count, lags):
    """(lag, rot, matches): the lag and rotation for which rx_labels[i] best
    equals (tx_labels[i + lag] + rot) mod m over i in [start, start + count)."""
    best = (None, None, -1)
    rx = rx_labels[start:start + count]
    for lag in lags:
        if start + lag < 0 or start + lag + len(rx) > len(tx_labels):
            continue
        d = np.mod(rx - tx_labels[start + lag:start + lag + len(rx)], m)
        counts = np.bincount(d, minlength=m)
        rot = int(np.argmax(counts))
        if counts[rot] > best[2]:
            best = (lag, rot, int(counts[rot]))
    return best
