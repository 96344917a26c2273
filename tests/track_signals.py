"""Test signals for the tracking loops: symbol streams whose pulses are
evaluated analytically at the (shifted, clock-offset) sample times."""
import numpy as np


def rrc(beta, t):
    """Root-raised cosine of unit symbol period at t symbols (peak 1 + beta*(4/pi - 1))."""
    t = np.asarray(t, float)
    out = np.empty_like(t)
    small = np.abs(t) < 1e-9
    special = (np.abs(np.abs(t) - 1 / (4 * beta)) < 1e-9) if beta > 0 else np.zeros_like(small)
    rest = ~(small | special)
    tr = t[rest]
    out[rest] = (np.sin(np.pi * tr * (1 - beta)) + 4 * beta * tr * np.cos(np.pi * tr * (1 + beta))) / (
        np.pi * tr * (1 - (4 * beta * tr) ** 2))
    out[small] = 1 + beta * (4 / np.pi - 1)
    if beta > 0:
        a = np.pi / (4 * beta)
        out[special] = beta / np.sqrt(2) * ((1 + 2 / np.pi) * np.sin(a) + (1 - 2 / np.pi) * np.cos(a))
    return out


def qpsk(n, seed=1):
    g = np.random.default_rng(seed)
    return (g.choice([-1.0, 1.0], n) + 1j * g.choice([-1.0, 1.0], n)) / np.sqrt(2)


def shaped(symbols, sps, pulse="rrc", beta=0.35, span=8, delay=0.0, ppm=0.0):
    """Samples n = 0.. of sum_k a_k p(t - k), t = n / (sps*(1+ppm*1e-6)) - delay
    symbols: the RRC (truncated at +-span, energy-normalised so a matched
    filter returns the symbols) or the one-symbol rectangle [0, 1)."""
    sps_true = sps * (1 + ppm * 1e-6)
    n = int(len(symbols) * sps_true)
    t = np.arange(n) / sps_true - delay
    k0 = np.floor(t).astype(np.int64)
    x = np.zeros(n, complex)
    if pulse == "iandd":
        ok = (k0 >= 0) & (k0 < len(symbols))
        x[ok] = symbols[k0[ok]]
        return x.astype(np.complex64), sps_true
    norm = 1 / np.sqrt(np.sum(rrc(beta, np.arange(-span * 64, span * 64 + 1) / 64.0) ** 2) / 64)
    for j in range(-span - 1, span + 2):
        k = k0 - j
        ok = (k >= 0) & (k < len(symbols))
        tau = t[ok] - k[ok]
        x[ok] += symbols[k[ok]] * rrc(beta, tau) * (np.abs(tau) <= span) * norm
    return x.astype(np.complex64), sps_true


def evm_qpsk(y):
    """RMS error vector magnitude (fraction of the mean amplitude) of QPSK
    symbols against the nearest axis-diagonal points, after a gain fit."""
    y = np.asarray(y, np.complex128)
    ideal = (np.sign(y.real) + 1j * np.sign(y.imag)) / np.sqrt(2)
    g = np.vdot(ideal, y) / np.vdot(ideal, ideal)
    return float(np.sqrt(np.mean(np.abs(y / g - ideal) ** 2)))
