"""Independent NumPy models of the Costas loop, the M-PSK carrier loop and the
symbol synchroniser, written from the arithmetic they are specified by (single
precision where the loops work in it), for bit-exact comparison. The carrier
models run per symbol with a vectorised wipe-off; the synchroniser model steps
its timing NCO one sample at a time."""
import math

import numpy as np

from nco_halfband_resamp_lib import Nco, f32_array, lib

F32 = np.float32
MASK = 0xFFFFFFFF
INV_2PI = 0.15915494309189535
TWO_PI = 6.283185307179586
GUARD = F32(1e-12)

_table = None


def sine_table():
    """The shared NCO table, as the cores read it."""
    global _table
    if _table is None:
        Nco(0.0)
        _table = f32_array(lib().t_nco_table(), 65536)
    return _table


def gains(bn, zeta, t=1.0):
    theta = bn * t * (8 * zeta) / (4 * zeta * zeta + 1)
    d = 4 * zeta * theta + 4 + theta * theta
    return (8 * zeta * theta) / d, (4 * theta * theta) / d


def f2inc(f):
    d = (f - math.floor(f)) * 4294967296.0 if math.isfinite(f) else float("nan")
    if not d > 0:
        return 0
    if d >= 4294967296.0:
        return MASK
    return int(d)


def sgn(t):
    return F32(1.0) if t >= 0 else F32(-1.0)


def round_away(t):
    """Nearest integer, halves away from zero; NaN gives 0 (the cores' rule)."""
    if math.isnan(t):
        return 0
    a = abs(t)
    f = math.floor(a)
    r = f + 1 if a - f >= 0.5 else f
    return int(math.copysign(r, t))


class LockDet:
    def __init__(self, up, down, n_up, n_down):
        self.up, self.down = up, down
        self.n_up, self.n_down = max(n_up, 1), max(n_down, 1)
        self.run = 0
        self.locked = 0

    def step(self, x):
        if math.isnan(x):
            x = -math.inf
        if self.locked:
            if x < self.down:
                self.run += 1
                if self.run >= self.n_down:
                    self.locked, self.run = 0, 0
            else:
                self.run = 0
        else:
            if x > self.up:
                self.run += 1
                if self.run >= self.n_up:
                    self.locked, self.run = 1, 0
            else:
                self.run = 0


class CarrierModel:
    """Costas (m=None) or decision-directed M-PSK (m in 2, 4, 8) loop."""

    def __init__(self, bn, zeta, f0, tsamps, bn_fll, m=None):
        self.kp, self.ki = gains(bn, zeta)
        self.tsamps = max(int(tsamps), 1)
        self.fll_gain = 4.0 * bn_fll
        self.m = m
        self.phase = 0
        self.inc = f2inc(f0)
        self.freq = f0
        self.integ = self.tsamps * (f0 * TWO_PI)
        self.have_prev = False
        self.prev = (F32(0), F32(0))
        self.prev_norm = 0.0
        self.lock_metric = 0.0
        self.last_error = 0.0
        self.lockdet = LockDet(0.85, 0.78, 8, 32)
        self.errors = []

    def _wipe_sum(self, x):
        T = sine_table()
        k = np.arange(x.size, dtype=np.uint64)
        ph = (np.uint64(self.phase) + k * np.uint64(self.inc)) & np.uint64(MASK)
        idx = (ph >> np.uint64(16)).astype(np.int64)
        s, c = T[idx], T[(idx + 16384) & 0xFFFF]
        xr, xi = x.real.astype(F32), x.imag.astype(F32)
        yr = c * xr + s * xi
        yi = c * xi - s * xr
        self.phase = (self.phase + x.size * self.inc) & MASK
        return np.cumsum(yr, dtype=F32)[-1], np.cumsum(yi, dtype=F32)[-1]

    def _update(self, e):
        self.integ = self.ki * e + self.integ
        self.freq = self.integ * INV_2PI / self.tsamps
        self.inc = f2inc(self.freq)
        self.phase = (self.phase + f2inc(e * INV_2PI * self.kp)) & MASK

    def run(self, x):
        """Prompts of the whole symbols of x (the model starts and ends on a symbol)."""
        x = np.asarray(x, np.complex64)
        out = []
        ts = self.tsamps
        scale = F32(1.0) / F32(ts)
        for k in range(x.size // ts):
            pr, pi = self._wipe_sum(x[k * ts:(k + 1) * ts])
            if self.m is None:
                self._costas_dump(pr, pi)
            else:
                self._mpsk_dump(pr, pi)
            out.append(complex(pr * scale, pi * scale))
        return np.array(out, np.complex64)

    def _coast(self):
        """A prompt whose magnitude is not a finite float steers nothing; the
        FLL restarts its pair and the lock metric decays."""
        self.have_prev = False
        self.prev = (F32(0), F32(0))
        self.prev_norm = 0.0
        self.lock_metric = (0.0 - self.lock_metric) * 0.1 + self.lock_metric
        if self.m is None:
            self.lockdet.step(self.lock_metric)
        self.errors.append(self.last_error)

    def _costas_dump(self, pr, pi):
        N = F32(np.hypot(pr, pi)) + GUARD
        if not np.isfinite(N):
            return self._coast()
        sp = sgn(pr)
        e = float(sp * pi / N)
        self.last_error = e
        if self.fll_gain > 0 and self.have_prev:
            qr, qi = self.prev
            sq = sp * sgn(qr)
            X = (sq * pi) * qr - (sq * pr) * qi
            NQ = F32(np.hypot(qr, qi)) + GUARD
            self.integ += self.fll_gain * float(X) / (float(NQ) * float(N))
        self.prev = (pr, pi)
        self.have_prev = True
        self._update(e)
        v = float(F32(abs(pr)) / N)
        self.lock_metric = (v - self.lock_metric) * 0.1 + self.lock_metric
        self.lockdet.step(self.lock_metric)
        self.errors.append(e)

    def _mpsk_dump(self, pr, pi):
        if not np.isfinite(float(F32(np.hypot(pr, pi))) + float(GUARD)):
            return self._coast()
        m = self.m
        off = 0.7853981633974483 if m == 4 else 0.0
        t = (math.atan2(float(pi), float(pr)) - off) * m * INV_2PI
        label = round_away(t) & (m - 1)
        a = label * TWO_PI / m + off
        ac, as_ = F32(math.cos(a)), F32(math.sin(a))
        u = pi * as_ + ac * pr
        w = ac * pi - as_ * pr
        N = float(F32(np.hypot(pr, pi))) + float(GUARD)
        e = float(w) / N
        self.last_error = e
        if self.fll_gain > 0 and self.have_prev:
            X = self.prev[0] * w - self.prev[1] * u
            self.integ += self.fll_gain * float(X) / (self.prev_norm * N)
        self.prev = (u, w)
        self.prev_norm = N
        self.have_prev = True
        self._update(e)
        self.lock_metric = (float(u) / N - self.lock_metric) * 0.1 + self.lock_metric
        self.errors.append(e)


def _interp(order, a, b, c, d, mu):
    """Farrow interpolant between b and c; each argument a float32 (re, im) pair."""
    if order == "linear":
        return b + mu * (c - b)
    if order == "parabolic":
        A = ((a - (b + c)) + d) * F32(0.5)
        return b + mu * ((c - (A + b)) + mu * A)
    f = ((F32(3) * b - a) + d) + F32(-3) * c
    D = ((a - (b + b)) + c) * F32(0.5)
    C = ((F32(6) * c - F32(2) * a) - (F32(3) * b + d)) * F32(0.16666667)
    return b + mu * (C + mu * (D + (mu * F32(0.16666667)) * f))


class SymsyncModel:
    """The synchroniser stepped one sample at a time."""

    def __init__(self, sps, bn, zeta, order="cubic", ted="gardner", avgs=133, thresh=None,
                 dttl_sqrt=True):
        self.kp, self.ki = gains(bn, zeta)
        self.sps = sps
        self.nominal = int(math.trunc(4294967296.0 / sps)) & MASK
        self.order, self.ted = order, ted
        self.dttl_sqrt = dttl_sqrt
        # 1 / the detector's S-curve slope for the design pulse (raised cosine 0.35)
        import track_lib
        sl = track_lib.slope(1 if ted == "dttl" else 0, track_lib.RRC, 0.35, 8)
        self.ted_gain = 1.0 / sl
        self.phase, self.inc = 0, self.nominal
        self.integ = 0.0
        z = np.zeros(2, F32)
        self.hist = [z, z, z, z]
        self.have_prev = False
        self.prev = z
        self.mid = z
        self.timing_error = 0.0
        self.rate = float(sps)
        self.idx, self.last, self.q_last = -1, None, 0.0   # the rate read-out's measurement
        self.power = 1.0
        self.look_sum, self.look_count, self.avgs = 0.0, 0, avgs
        self.lock_stat = 0.0
        thr = 0.3105 if thresh is None else thresh
        self.lockdet = LockDet(thr, thr, 1, 8)

    def run(self, x):
        x = np.asarray(x, np.complex64)
        out = []
        for v in x:
            self.idx += 1
            self.hist = self.hist[1:] + [np.array([v.real, v.imag], F32)]
            p0 = self.phase
            p1 = (p0 + self.inc) & MASK
            self.phase = p1
            wrap = p1 < p0
            mid = not wrap and p0 < 0x80000000 <= p1
            if not (wrap or mid):
                continue
            frac = (p1 & 0x7FFFFFFF) if mid else p1
            mu = F32(1.0 - frac / self.inc)
            y = _interp(self.order, *self.hist, mu)
            if mid:
                self.mid = y
                continue
            # the rate: samples the NCO took between on-time instants
            q = p1 / self.inc
            if self.last is not None and self.have_prev:
                r = float(self.idx - self.last) + (self.q_last - q)
                r = min(max(r, 0.5 * self.sps), 1.5 * self.sps)
                self.rate = (r - self.rate) * 0.02 + self.rate
            self.last, self.q_last = self.idx, q
            if not self.have_prev:
                self.have_prev, self.prev = True, y
                continue
            self._on_time(y)
            out.append(complex(y[0], y[1]))
        return np.array(out, np.complex64)

    def _on_time(self, y):
        pw = float(y[0] * y[0] + y[1] * y[1])
        if self.ted == "dttl":
            # the DTTL's scale: (|re| + |im|)^2
            q = (abs(float(y[0])) + abs(float(y[1]))) ** 2
            self.power = (q - self.power) * 0.01 + self.power
            v = (float(self.mid[0]) * float(sgn(y[0]) - sgn(self.prev[0]))
                 + float(self.mid[1]) * float(sgn(y[1]) - sgn(self.prev[1])))
            norm = math.sqrt(self.power + 1e-6) if self.dttl_sqrt else self.power + 1e-6
            e = v / norm
        else:
            self.power = (pw - self.power) * 0.01 + self.power
            g = y - self.prev
            e = float(g[1] * self.mid[1] + g[0] * self.mid[0]) / (self.power + 1e-6)
        e *= self.ted_gain
        self.timing_error = e
        if not self.lockdet.locked and 0.0 < 2.0 * self.ki < 0.5:
            self.integ -= self.integ * (2.0 * self.ki)    # unlocked: the leak to the nominal rate
        self.integ = self.integ + self.ki * e
        factor = self.integ + (1.0 + self.kp * e)
        prod = self.nominal * factor
        self.inc = int(math.trunc(prod)) & MASK if -2.0 ** 63 <= prod < 2.0 ** 63 else 0
        pm = float(self.mid[0] * self.mid[0] + self.mid[1] * self.mid[1])
        self.look_sum += 2.0 * (pw - pm) / (pw + 1e-12 + pm)
        self.look_count += 1
        if self.look_count >= self.avgs:
            self.lock_stat = self.look_sum / self.avgs
            self.lockdet.step(self.lock_stat)
            self.look_sum, self.look_count = 0.0, 0
        self.prev = y


# ---- test signals ----------------------------------------------------------------
def psk_symbols(rng, n, m):
    """n random M-PSK symbols on the loops' points (QPSK at odd multiples of pi/4)
    and their labels."""
    k = rng.integers(0, m, n)
    off = np.pi / 4 if m == 4 else 0.0
    return np.exp(1j * (2 * np.pi * k / m + off)), k


def carrier_stream(rng, n_sym, tsamps, m, freq, esno_db=None, phase=0.3, ramp=0.0):
    """Rectangular M-PSK at tsamps samples per symbol on a carrier of freq
    cycles per sample (rising by ramp cycles per sample per sample), with
    complex noise that leaves the integrate-and-dump prompt at esno_db."""
    s, k = psk_symbols(rng, n_sym, m)
    t = np.arange(n_sym * tsamps)
    x = np.repeat(s, tsamps) * np.exp(1j * (2 * np.pi * (freq * t + 0.5 * ramp * t * t) + phase))
    if esno_db is not None:
        var = tsamps * 10 ** (-esno_db / 10)
        x = x + np.sqrt(var / 2) * (rng.standard_normal(x.size) + 1j * rng.standard_normal(x.size))
    return x.astype(np.complex64), k


def raised_cosine(t, beta=0.35):
    t = np.asarray(t, float)
    den = 1 - (2 * beta * t) ** 2
    sing = np.abs(den) < 1e-9
    y = np.sinc(t) * np.cos(np.pi * beta * t) / np.where(sing, 1.0, den)
    return np.where(sing, np.pi / 4 * np.sinc(1 / (2 * beta)), y)


def timing_stream(rng, n_sym, sps, ppm, delay, amp, esno_db, span=10):
    """QPSK through a raised-cosine (0.35) channel, the pulses evaluated at the
    receiver's sample instants: a transmit clock off by ppm, a fractional delay
    in symbols, amplitude amp and noise at esno_db per sample. Returns the
    samples and the true samples per symbol."""
    a, _ = psk_symbols(rng, n_sym, 4)
    T = sps * (1 + ppm * 1e-6)
    n = int((n_sym - span) * T)
    t = np.arange(n) / T - delay
    k0 = np.floor(t).astype(np.int64)
    x = np.zeros(n, complex)
    for j in range(-span, span + 1):
        k = k0 + j
        ok = (k >= 0) & (k < n_sym)
        x[ok] += a[k[ok]] * raised_cosine(t[ok] - k[ok])
    var = 10 ** (-esno_db / 10)
    x = amp * (x + np.sqrt(var / 2) * (rng.standard_normal(n) + 1j * rng.standard_normal(n)))
    return x.astype(np.complex64), T
