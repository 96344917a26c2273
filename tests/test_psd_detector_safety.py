"""Safety of the spectral module: a detector's sample ring across fork,
non-finite input to PSD, SFDR next to a windowed tone, the noise floor at few
frames, and refusals of invalid construction arguments."""
import math
import os

import numpy as np
import pytest

spectral = pytest.importorskip("orvane.spectral")

C64 = np.complex64
RNG_SEED = 5106


def cnoise(rng, n, scale=1.0):
    return (scale * (rng.standard_normal(n) + 1j * rng.standard_normal(n))).astype(C64)


# ---- a detector's ring belongs to one process -----------------------------------------
def planted(rng, ref, frames, lag, snr=0.5):
    x = [cnoise(rng, ref.size) + snr * np.roll(ref.ravel(), lag) for _ in range(frames)]
    return np.concatenate(x).astype(C64)


def twin(det, make, blob):
    t = make()
    t.set_state(blob)
    return t


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
@pytest.mark.parametrize("kind", ["1d", "2d"])
def test_forked_child_has_its_own_ring(kind):
    rng = np.random.default_rng(RNG_SEED)
    if kind == "1d":
        ref = cnoise(rng, 64)
        make = lambda: spectral.CorrDetector(ref, noise_lo=1)
    else:
        ref = cnoise(rng, 8 * 8).reshape(8, 8)
        make = lambda: spectral.CorrDetector2D(ref, noise_lo=1)
    det = make()
    n, cap = det.n, det.ring_cap
    # Frames pushed before the fork, and 40 samples left held in the ring.
    det.push(planted(rng, ref, 3, 17))
    det.push(planted(rng, ref, 1, 17)[:40])
    blob0 = det.get_state()
    # The child pushes past the ring's capacity, as many samples as it would
    # take to overwrite every position of a shared storage.
    x_child = planted(rng, ref, (cap + 64) // n + 2, 29)
    x_parent = np.concatenate([planted(rng, ref, 1, 17)[40:], planted(rng, ref, 2, 17)])

    a_r, a_w = os.pipe()
    b_r, b_w = os.pipe()
    pid = os.fork()
    if pid == 0:  # child: exit status 0 when all is well, else the failed step
        code = 99
        try:
            os.close(a_r)
            os.close(b_w)
            code = 1
            if det.get_state() != blob0:
                raise SystemExit
            code = 2
            got = det.push(x_child)
            want = twin(det, make, blob0).push(x_child)
            if got != want or len(got) < 3:
                raise SystemExit
            state_c = det.get_state()
            os.write(a_w, b"A")
            code = 3
            if os.read(b_r, 1) != b"B":  # the parent has pushed meanwhile
                raise SystemExit
            code = 4
            if det.get_state() != state_c:
                raise SystemExit
            code = 0
        except BaseException:
            pass
        os._exit(code)
    os.close(a_w)
    os.close(b_r)
    try:
        assert os.read(a_r, 1) == b"A", "child failed before its pushes were done"
        # The child's pushes left the parent's ring as it was.
        assert det.get_state() == blob0
        got = det.push(x_parent)
        want = twin(det, make, blob0).push(x_parent)
        assert got == want and len(got) == 3
        assert all((r[0] == 17) if kind == "1d" else (r[0] * 8 + r[1] == 17) for r in got)
        os.write(b_w, b"B")
    finally:
        os.close(b_w)
        os.close(a_r)
        _, status = os.waitpid(pid, 0)
    assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0, "child failed at step %d" % os.WEXITSTATUS(status)


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_fork_leaves_detectors_made_and_destroyed_around_it_sound():
    rng = np.random.default_rng(RNG_SEED + 1)
    ref = cnoise(rng, 32)
    dets = [spectral.CorrDetector(ref) for _ in range(5)]
    dets[2].destroy()  # a ring leaves the list of live ones
    x = planted(rng, ref, 2, 3)
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            d = spectral.CorrDetector(ref)  # made in the child, forked no more
            code = 0 if d.push(x) == dets[0].push(x) == dets[4].push(x) else 2
            dets[1].destroy()
        except BaseException:
            pass
        os._exit(code)
    _, status = os.waitpid(pid, 0)
    assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0
    assert dets[0].push(x) == dets[1].push(x)


LOST_SCRIPT = r"""
import os, resource, sys
import numpy as np
from orvane import spectral
rng = np.random.default_rng(3)
ref = (rng.standard_normal(64) + 1j * rng.standard_normal(64)).astype(np.complex64)
det = spectral.CorrDetector(ref)
det.push(np.tile(ref, 2)[:100])
blob = det.get_state()
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (64, hard))
held = []
try:
    while True:
        held.append(os.open("/dev/null", os.O_RDONLY))
except OSError:
    pass
pid = os.fork()  # no descriptor left for the child's copy of the ring
if pid == 0:
    code = 1
    try:
        det.push(ref)
    except MemoryError as e:
        code = 0 if "fork" in str(e) and det.get_state() != blob else 2
    os._exit(code)
for fd in held:
    os.close(fd)
_, status = os.waitpid(pid, 0)
assert det.get_state() == blob
print(os.WEXITSTATUS(status), len(det.push(np.tile(ref, 2))))
"""


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_child_without_a_copy_of_the_ring_refuses_pushes():
    import subprocess
    import sys
    env = dict(os.environ)
    build = os.path.abspath(os.environ.get("ORVANE_BUILD", os.path.join(os.path.dirname(__file__), "..", "build")))
    env["PYTHONPATH"] = build + os.pathsep + env.get("PYTHONPATH", "")
    r = subprocess.run([sys.executable, "-c", LOST_SCRIPT], env=env, capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["0", "2"], r.stdout + r.stderr


# ---- PSD leaves out frames it cannot average ---------------------------------------------
READOUTS = ["psd_db", "power_twosided", "power_onesided", "psd_dbhz"]


@pytest.mark.parametrize("mode", ["mean", "exp", "maxhold", "minhold"])
@pytest.mark.parametrize("bad", [np.nan, np.inf, -np.inf, 1e22, complex(0, np.nan)])
def test_psd_leaves_out_a_non_finite_frame(mode, bad):
    rng = np.random.default_rng(RNG_SEED + 2)
    n = 256
    clean = cnoise(rng, 12 * n)
    spoilt = clean.copy()
    spoilt[7 * n + 100] = bad                     # one sample of frame 7
    hit = spectral.PSD(n=n, fs=2.0, mode=mode, pad=2)
    ref = spectral.PSD(n=n, fs=2.0, mode=mode, pad=2)
    hit.accumulate(spoilt[: 5 * n])
    hit.accumulate(spoilt[5 * n:])                # the bad frame inside a multi-frame chunk
    ref.accumulate(np.delete(clean.reshape(12, n), 7, axis=0).ravel())
    assert hit.skipped_frames == 1 and ref.skipped_frames == 0
    assert hit.count == ref.count == 11
    for name in READOUTS:
        a, b = getattr(hit, name)(), getattr(ref, name)()
        assert np.all(np.isfinite(a)) and np.array_equal(a, b), name
    assert hit.get_state() == ref.get_state()
    assert hit.noise_floor() == ref.noise_floor() and hit.sfdr(-150.0) == ref.sfdr(-150.0)


def test_psd_non_finite_real_frames_and_reset():
    n = 64
    x = np.sin(0.3 * np.arange(4 * n)).astype(np.float32)
    p, q = spectral.PSD(n=n), spectral.PSD(n=n)
    p.accumulate_real(np.r_[np.full(n, np.nan, np.float32), x, np.full(n, 3e20, np.float32)])
    q.accumulate_real(x)
    assert p.skipped_frames == 2 and p.count == q.count == 4
    assert np.array_equal(p.psd_db(), q.psd_db())
    # A chunk of bad frames only folds nothing: the read-outs stay None.
    r = spectral.PSD(n=n)
    r.accumulate(np.full(3 * n, np.inf, C64))
    assert r.count == 0 and r.skipped_frames == 3 and r.psd_db() is None
    blob = p.get_state()
    p.set_state(blob)
    assert p.skipped_frames == 2                  # not in the blob
    p.reset()
    assert p.skipped_frames == 0 and p.count == 0


# ---- SFDR looks past the window's own leakage ----------------------------------------------
SFDR_WINDOWS = [("hann", 0.0), ("blackman-harris", 0.0), ("kaiser", 10.0)]


def window_of(name, beta, n):
    w = np.zeros(n, np.float32)
    if name == "hann":
        spectral.hann_window(w)
    elif name == "kaiser":
        spectral.kaiser_window(w, beta)
    else:
        spectral.blackman_harris_window(w)
    return w.astype(np.float64)


def sidelobe_range_db(w):
    """Peak-sidelobe range of a window from its finely zero-padded transform:
    the strongest level beyond the main lobe's first null, below the peak."""
    p = np.abs(np.fft.fft(w, 64 * len(w))) ** 2
    half = p[: len(p) // 2]
    edge = int(np.argmax(np.diff(half) > 0))      # first minimum: the main lobe's edge
    return -10 * np.log10(half[edge:].max() / half[0])


def two_tones(n, frames, kc, ks, spur_amp):
    t = np.arange(n * frames)
    x = np.exp(2j * np.pi * kc / n * t) + spur_amp * np.exp(2j * np.pi * ks / n * t + 0.7j)
    return x.astype(C64)


@pytest.mark.parametrize("win, beta", SFDR_WINDOWS)
@pytest.mark.parametrize("pad", [1, 2, 4, 8])
def test_sfdr_reads_a_spur_next_to_a_windowed_tone(win, beta, pad):
    # A spur at -60 dBc, on and off bin centres, near and far from the
    # carrier.  The spur's level comes from the parabolic refinement, whose
    # worst error on these main lobes is a carrier or spur half a bin off
    # without padding (0.23 dB measured, Hann); padding shrinks it below
    # 0.01 dB.  The carrier's leakage at the spur lies 40 dB or more below
    # it, moving it by under 0.1 dB.
    n = 1024
    tol = 0.3 if pad == 1 else 0.05
    for kc, ks in [(100.3, -173.55), (100.0, -173.0), (-7.5, 61.25), (3.1, 43.42)]:
        p = spectral.PSD(n=n, window=win, beta=beta, pad=pad)
        p.accumulate(two_tones(n, 4, kc, ks, 1e-3))
        s = p.sfdr(-250.0)
        assert s == pytest.approx(60.0, abs=tol), (kc, ks, s)
        # The spur found is the peak find_peaks_f32 reports at the spur.
        peaks = spectral.find_peaks_f32(p.psd_db(), 1 << 20, -250.0)
        nfft = p.nfft
        spur = [lv for f, lv in peaks if abs(f * nfft - ks * nfft / n) <= 0.5]
        assert s == np.float32(peaks[0][1]) - np.float32(spur[0])


@pytest.mark.parametrize("win, beta", SFDR_WINDOWS)
@pytest.mark.parametrize("pad", [1, 2, 4, 8])
@pytest.mark.parametrize("noise", [0.0, 1e-7])
def test_sfdr_of_a_clean_tone_is_not_its_window(win, beta, pad, noise):
    # Without a spur the window's sidelobes, which padding shows as peaks,
    # never read as one: the range found is 0 (no spur at all) or at least
    # the window's own sidelobe range (Hann 31.5 dB; the old reading at pad 4
    # was 27.5 dB, the first sidelobe lifted by the refinement).
    n = 512
    rng = np.random.default_rng(RNG_SEED + pad)
    x = two_tones(n, 4, 37.3, 0.0, 0.0) + cnoise(rng, 4 * n, noise / math.sqrt(2))
    p = spectral.PSD(n=n, window=win, beta=beta, pad=pad)
    p.accumulate(x)
    s = p.sfdr(-250.0)
    dr = sidelobe_range_db(window_of(win, beta, n))
    assert s == 0.0 or s >= dr, (s, dr)
    assert len(spectral.find_peaks_f32(p.psd_db(), 16, -250.0)) >= 2   # peaks were there to misread


def test_sfdr_close_spur_and_rectangular_window():
    # A spur inside the carrier's leakage cannot be told from it and is not
    # reported; the rectangular window (kaiser, beta 0) leaks at -49 dBc 274
    # bins away, hiding a -60 dBc spur there, and its sidelobes never read as
    # a range of 13 dB.
    n = 1024
    p = spectral.PSD(n=n, window="hann", pad=4)
    p.accumulate(two_tones(n, 4, 100.3, 102.8, 1e-3))   # 2.5 bins: Hann's first sidelobe is -31.5 dB
    s = p.sfdr(-250.0)
    assert s == 0.0 or s > 100.0                        # at most a float-rounding peak far below
    for pad in (1, 2, 4):
        r = spectral.PSD(n=n, window="kaiser", beta=0.0, pad=pad)
        r.accumulate(two_tones(n, 4, 100.3, -173.55, 1e-3))
        assert r.sfdr(-250.0) == 0.0 or r.sfdr(-250.0) > 40.0


@pytest.mark.parametrize("win, beta, pads", [("kaiser", 0.0, (1,)), ("hann", 0.0, (1, 2, 4)),
                                             ("blackman-harris", 0.0, (1, 2, 4)), ("kaiser", 10.0, (1, 4))])
def test_sfdr_reads_a_spur_beside_a_coherently_sampled_carrier(win, beta, pads):
    # A carrier on a bin centre (coherent sampling, the usual converter test)
    # leaks nothing beyond its main lobe without padding, and at padding its
    # sidelobes fall where the window puts them for that offset, not for the
    # worst one: spurs at -60 and -80 dBc read as such, next to the carrier as
    # far from it, with the rectangular window too (which had hidden them all
    # within its worst-case leakage, reading 0).
    n = 1024
    cases = [(100, -173, 1e-3), (100, 300, 1e-4), (-7, 61, 1e-3), (3, 43, 1e-4), (100, 106, 1e-3)]
    for pad in pads:
        for kc, ks, amp in cases if pad == 1 else cases[:4]:
            p = spectral.PSD(n=n, window=win, beta=beta, pad=pad)
            p.accumulate(two_tones(n, 4, kc, ks, amp))
            s = p.sfdr(-250.0)
            assert s == pytest.approx(-20 * math.log10(amp), abs=0.25), (pad, kc, ks, s)


# ---- invalid arguments are refused by name ------------------------------------------------
R4 = np.ones(4, C64)
ROW = np.r_[np.ones((1, 8)), np.zeros((3, 8))].astype(C64)          # a single-row 4 x 8 reference
FULL = np.ones((4, 8), C64)                                          # rows beyond the first not zero
I64 = 2 ** 64
S, F = spectral, None

# (callable, args, kwargs, the argument the message names)
REFUSED = [
    (S.FFT, (), dict(n=0), "n"), (S.FFT, (), dict(n=-3), "n"), (S.FFT, (), dict(n=(1 << 28) + 1), "n"),
    (S.FFT, (), dict(n=I64 + 8), "n"), (S.FFT, (), dict(sign=1 << 40), "sign"),
    (S.FFT, (), dict(nthreads=-(1 << 31) - 1), "nthreads"),
    (S.FFT2D, (), dict(ny=0), "ny"), (S.FFT2D, (), dict(nx=-1), "nx"), (S.FFT2D, (), dict(ny=1 << 15, nx=1 << 14), "ny * nx"),
    (S.FFT2D, (), dict(sign=I64), "sign"),
    (S.Corr, (np.zeros(0, C64),), {}, "ref length"), (S.Corr, (R4,), dict(dwell=0), "dwell"),
    (S.Corr, (R4,), dict(dwell=-1), "dwell"), (S.Corr, (R4,), dict(n_out=3), "n_out"),
    (S.Corr, (R4,), dict(n_out=-4), "n_out"), (S.Corr, (R4,), dict(n_out=(1 << 28) + 1), "n_out"),
    (S.Corr, (R4,), dict(nthreads=1 << 33), "nthreads"),
    (S.Corr2D, (np.zeros((0, 4), C64),), {}, "ref size ny * nx"), (S.Corr2D, (ROW,), dict(dwell=0), "dwell"),
    (S.Corr2D, (ROW,), dict(ny_out=3), "ny_out"), (S.Corr2D, (ROW,), dict(nx_out=-8), "nx_out"),
    (S.Corr2D, (ROW,), dict(ny_out=1 << 15, nx_out=1 << 14), "ny_out * nx_out"),
    (S.Corr2D, (FULL,), dict(col_out=3), "col_out"), (S.Corr2D, (ROW,), dict(col_out=8), "col_out"),
    (S.Corr2D, (ROW,), dict(col_out=0, ny_out=8), "col_out"), (S.Corr2D, (ROW,), dict(col_out=1 << 31), "col_out"),
    (S.CorrDetector, (np.zeros(0, C64),), {}, "ref length"), (S.CorrDetector, (R4,), dict(dwell=0), "dwell"),
    (S.CorrDetector, (R4,), dict(noise_lo=-1), "noise_lo"), (S.CorrDetector, (R4,), dict(noise_hi=I64), "noise_hi"),
    (S.CorrDetector, (R4,), dict(nthreads=I64), "nthreads"),
    (S.CorrDetector2D, (np.zeros((4, 0), C64),), {}, "ref size ny * nx"),
    (S.CorrDetector2D, (ROW,), dict(dwell=0), "dwell"), (S.CorrDetector2D, (ROW,), dict(noise_hi=-2), "noise_hi"),
    (S.PSD, (), dict(n=1), "n"), (S.PSD, (), dict(n=-1024), "n"), (S.PSD, (), dict(n=(1 << 26) + 1), "n"),
    (S.PSD, (), dict(fs=0.0), "fs"), (S.PSD, (), dict(fs=-8e3), "fs"), (S.PSD, (), dict(fs=float("nan")), "fs"),
    (S.PSD, (), dict(fs=float("inf")), "fs"), (S.PSD, (), dict(pad=-1), "pad"),
    (S.PSD, (), dict(n=1 << 20, pad=128), "pad * n"), (S.PSD, (), dict(full_scale=0.0), "full_scale"),
    (S.PSD, (), dict(full_scale=float("nan")), "full_scale"), (S.PSD, (), dict(bits=1025), "bits"),
    (S.PSD, (), dict(bits=-16), "bits"), (S.PSD, (), dict(alpha=-0.5), "alpha"),
    (S.PSD, (), dict(alpha=float("nan")), "alpha"), (S.PSD, (), dict(beta=float("nan")), "beta"),
    (S.find_peaks_f32, (np.zeros(8, np.float32), -1, -10.0), {}, "n_peaks"),
    (S.find_peaks_f32, (np.zeros(8, np.float32), I64, -10.0), {}, "n_peaks"),
    (S.obw_from_power, (np.ones(4), 0.0, 0.5), {}, "fs"), (S.obw_from_power, (np.ones(4), -1.0, 0.5), {}, "fs"),
    (S.obw_from_power, (np.ones(4), float("nan"), 0.5), {}, "fs"),
]


@pytest.mark.parametrize("fn, args, kw, name", REFUSED,
                         ids=["%s-%s" % (r[0].__name__, "-".join(r[2]) or r[3]) for r in REFUSED])
def test_invalid_argument_refused_by_name(fn, args, kw, name):
    with pytest.raises(ValueError) as e:
        fn(*args, **kw)
    msg = str(e.value)
    assert msg.startswith(name + " "), msg
    assert " must be in [" in msg or " must be in (" in msg or msg.startswith("col_out >= 0 needs"), msg


def test_refused_arguments_keep_the_object_and_valid_edges_construct():
    f = S.FFT(8)
    with pytest.raises(ValueError):
        f.__init__(n=0)
    assert f.n == 8                               # a refused argument leaves the record as it was
    # The edges of each range construct.
    assert S.FFT(1).n == 1 and S.FFT2D(1, 1).nx == 1
    assert S.Corr(R4, n_out=4).n_out == 4 and S.Corr(R4, n_out=0).n_out == 4
    assert S.Corr2D(ROW, col_out=7).n_out == 4 and S.Corr2D(ROW, col_out=-5).col_out == -5
    assert S.CorrDetector(R4, noise_hi=I64 - 1).noise_hi == 3
    p = S.PSD(n=2, pad=0, alpha=0.0, beta=float("inf"), bits=1024, full_scale=float("nan"))
    assert p.nfft == 2 and p.full_scale == 2.0 ** 1023


HUGE_SCRIPT = r"""
import resource
import numpy as np
from orvane import spectral
resource.setrlimit(resource.RLIMIT_AS, (1 << 30, resource.getrlimit(resource.RLIMIT_AS)[1]))
out = []
for make in (lambda: spectral.FFT(1 << 28), lambda: spectral.FFT2D(1 << 14, 1 << 14),
             lambda: spectral.PSD(n=1 << 26), lambda: spectral.PSD(n=1 << 13, pad=1 << 13),
             lambda: spectral.CorrDetector(np.ones(1 << 16, np.complex64), dwell=2 ** 64 - 1)):
    try:
        make()
        out.append("made")
    except MemoryError:
        out.append("MemoryError")
print(" ".join(out))
"""


@pytest.mark.skipif(bool(os.environ.get("ORVANE_SANITIZED")), reason="address-space limit under ASan")
def test_huge_valid_sizes_raise_memory_error_not_crash():
    import subprocess
    import sys
    env = dict(os.environ)
    build = os.path.abspath(os.environ.get("ORVANE_BUILD", os.path.join(os.path.dirname(__file__), "..", "build")))
    env["PYTHONPATH"] = build + os.pathsep + env.get("PYTHONPATH", "")
    r = subprocess.run([sys.executable, "-c", HUGE_SCRIPT], env=env, capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split()[:4] == ["MemoryError"] * 4, r.stdout
    assert r.stdout.split()[4] == "made", r.stdout


# ---- the noise floor at few frames -------------------------------------------------------
def test_noise_floor_adds_the_median_gap_of_its_frame_count():
    from scipy.stats import gamma
    rng = np.random.default_rng(RNG_SEED + 3)
    n = 64
    p = spectral.PSD(n=n)
    for k in list(range(1, 70)) + [100, 1000]:
        p.accumulate(cnoise(rng, n * (k - p.count)))
        assert p.count == k
        gap = 10 * math.log10(k / gamma.median(k))
        med = float(np.median(p.psd_db().astype(np.float64)))
        assert p.noise_floor() == pytest.approx(med + gap, abs=1e-9), k
    # Other modes read the plain median; silence stays at the -200 dB floor.
    q = spectral.PSD(n=n, mode="exp")
    q.accumulate(cnoise(rng, 4 * n))
    assert q.noise_floor() == float(np.median(q.psd_db().astype(np.float64)))
    z = spectral.PSD(n=n)
    z.accumulate(np.zeros(3 * n, C64))
    assert z.noise_floor() == -200.0


@pytest.mark.parametrize("frames", [1, 4])
def test_noise_floor_reads_the_mean_noise_power_at_few_frames(frames):
    # White noise of unit power through a Hann PSD: the mean power per bin is
    # sum(w^2) / sum(w)^2.  The plain median read 1.6 dB (1 frame) and 0.36 dB
    # (4 frames) low; over 40 trials of 1024 bins the corrected floor's mean
    # sits within 0.1 dB (its spread per trial is 0.2 dB at 1 frame).
    rng = np.random.default_rng(RNG_SEED + 4)
    n = 1024
    w = window_of("hann", 0.0, n)
    truth = 10 * math.log10(np.sum(w ** 2) / np.sum(w) ** 2)
    got = []
    for _ in range(40):
        p = spectral.PSD(n=n)
        p.accumulate(cnoise(rng, n * frames, 1 / math.sqrt(2)))
        got.append(p.noise_floor() - truth)
    assert abs(np.mean(got)) < 0.1, np.mean(got)
