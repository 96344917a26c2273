"""The M-PSK receivers blank their input a chunk at a time (whole blocks of
the timing loop's blanker tested at once, groups of them against a bound):
their symbols and bits must be those of the blanker taken sample by sample.
The hashes below were recorded from the receivers' per-sample blanker, over
streams on which it decides every way; the streams are built from exact
arithmetic on seeded draws only, so they do not move with the host's libm."""
import hashlib

import numpy as np
import pytest
from scipy.signal import lfilter

from orvane import track

N = 24000


def baseband(seed, sps):
    # QPSK, rectangle pulses, a fixed carrier phase (an exact rotation) and
    # noise; complex64.
    rng = np.random.default_rng(seed)
    nsym = N // sps + 1
    sym = (rng.integers(0, 2, nsym) * 2 - 1) + 1j * (rng.integers(0, 2, nsym) * 2 - 1)
    x = np.repeat(sym, sps)[:N] * (0.6 + 0.8j) * 0.5
    x = x + 0.08 * (rng.standard_normal(N) + 1j * rng.standard_normal(N))
    return x.astype(np.complex64)


def hostile(x, seed):
    """Streams on which the blanker decides every way."""
    rng = np.random.default_rng(seed)
    n = x.size
    p = float(np.mean(np.abs(x.astype(np.complex128)) ** 2))
    out = {"clean": x}
    # Sparse, so that most groups of blocks hold none and some hold one.
    near = x.copy()
    at = rng.choice(n, 80, replace=False)
    near[at] = (np.sqrt(p * rng.uniform(15.0, 60.0, at.size)) * np.exp(0j)).astype(np.complex64)
    out["near threshold"] = near
    # Samples near the threshold while the average falls and rises through
    # them (steps in level): groups of blocks see the threshold move.
    env = np.ones(n, np.float32)
    env[5000:9000] = 10.0
    env[15000:19000] = 0.2
    moving = (x * env).astype(np.complex64)
    q = np.abs(moving.astype(np.complex128)) ** 2
    w = 1.0 / 256.0
    avg = lfilter([w], [1.0, w - 1.0], q, zi=[(1.0 - w) * p])[0]
    at = np.sort(rng.choice(np.arange(1, n), 150, replace=False))
    a = np.sqrt(avg[at - 1] * rng.uniform(35.0, 65.0, at.size))
    moving[at] = (a * (1.0 + 1.0j) / np.sqrt(2.0)).astype(np.complex64)
    out["near threshold, moving level"] = moving
    imp = x.copy()
    at = rng.choice(n, 60, replace=False)
    imp[at] = np.complex64(1e3 + 1e3j)
    imp[3000:3005] = np.nan
    imp[9001] = complex(np.inf, 0.0)
    imp[9500] = complex(0.0, -np.inf)
    imp[12000:14000] = 0.0
    imp[14010:14012] = 0.0
    out["impulses, nan, inf, zeros"] = imp
    steps = x.copy()
    steps[5000:11000] *= np.float32(10.0)
    steps[15000:21000] *= np.float32(0.03)
    steps[21000:21007] *= np.float32(300.0)
    out["level steps"] = steps
    top = x.copy()
    g = rng.standard_normal(3000) + 1j * rng.standard_normal(3000)
    top[4000:7000] = (6e18 * g).astype(np.complex64)
    top[10000:10300] = (1.5e19 * np.sign(g[:300].real)).astype(np.complex64)
    top[10300:10302] = np.complex64(3e38)
    out["bursts near the top of float"] = top
    return out


def to_real_if(x):
    # Up to a quarter of the sample rate, exactly: the real part of x times
    # 1, j, -1, -j in turn.
    k = np.arange(x.size) % 4
    return np.choose(k, [x.real, -x.imag, -x.real, x.imag]).astype(np.float32)


RECEIVERS = {
    "MpskReceiver rect": (lambda: track.MpskReceiver(m=4, sps=8.0), 8, False),
    "MpskReceiver rrc": (lambda: track.MpskReceiver(m=4, sps=8.0, pulse="rrc"), 8, False),
    "BpskReceiver": (lambda: track.BpskReceiver(sample_rate_hz=8e6, symbol_rate_hz=1e6, pulse="rrc"), 8, False),
    "MpskReceiverR": (lambda: track.MpskReceiverR(m=4, sps=16.0, pulse="rrc", init_norm_freq=0.25), 16, True),
}

SPLITS = (1, 15, 17, 31, 255, 257, 1000, 4099)


def digest(kind):
    make, sps, real = RECEIVERS[kind]
    h = hashlib.sha256()
    total = 0
    for name, x in hostile(baseband(5, sps), 9).items():
        s = to_real_if(x) if real else x
        for method in ("steps", "bits"):
            rx = make()
            whole = getattr(rx, method)(s)
            rx.reset()
            # Split calls: blocks of the blanker straddle them.
            parts, i, k = [], 0, 0
            while i < s.size:
                m = SPLITS[k % len(SPLITS)]
                parts.append(getattr(rx, method)(s[i:i + m]))
                i += m
                k += 1
            split = np.concatenate(parts)
            assert np.array_equal(whole.view(np.uint8), split.view(np.uint8)), (kind, name, method)
            h.update(np.ascontiguousarray(whole).tobytes())
            total += whole.size
    return h.hexdigest(), total


EXPECTED = {
    "BpskReceiver": ("1d0d6c68b04fc3d7c72b5d6068cf93928bfedecea3f38eb184c603ccf9320034", 35816),
    "MpskReceiver rect": ("f30882c24e1d2d120cfca2bf1d36db8aadf98dfd8bdd5ce539c9faabec7d6801", 54006),
    "MpskReceiver rrc": ("c898520aea503c8a4e28f693cf75b942235757e3f4330c0984b66085846f57ef", 53724),
    "MpskReceiverR": ("47243be38d60707a3e10a9a61e773df1d1bae3af8b3ff07e57481186604e97e5", 26589),
}


@pytest.mark.parametrize("kind", sorted(RECEIVERS))
def test_chunked_blanker_decides_as_per_sample(kind):
    assert digest(kind) == EXPECTED[kind]


def test_streams_reach_every_decision():
    # The streams carry what the blanker must catch: without it the impulses
    # and bursts would reach the symbols, so a missed or extra blank moves the
    # hash (checked: the receivers' symbols differ between a stream and its
    # impulses, and the impulses are far above the threshold).
    x = baseband(5, 8)
    s = hostile(x, 9)
    p = float(np.mean(np.abs(x.astype(np.complex128)) ** 2))
    for name in ("near threshold", "impulses, nan, inf, zeros", "bursts near the top of float"):
        q = np.abs(s[name].astype(np.complex128)) ** 2
        assert np.count_nonzero(~(q <= 50.0 * p)) > 0, name
    a = track.MpskReceiver(m=4, sps=8.0).steps(s["clean"])
    b = track.MpskReceiver(m=4, sps=8.0).steps(s["near threshold"])
    assert a.size > 2000 and not np.array_equal(a, b)


@pytest.mark.parametrize("sps, m", [(8.0, 2), (24.0, 2), (37.3, 4)])
def test_ratesync_chunks_decide_as_samples(sps, m):
    # RateSync's chunked path (capacity for every sample) against its
    # per-sample path (one less), over the same streams.
    from track_lib import RRC, ratesync_run
    for name, x in hostile(baseband(5, 8), 9).items():
        n = x.size
        assert np.array_equal(ratesync_run(sps, m, RRC, x, n), ratesync_run(sps, m, RRC, x, n - 1)), name


if __name__ == "__main__":
    for kind in sorted(RECEIVERS):
        print(repr(kind), ":", repr(digest(kind)), ",")
