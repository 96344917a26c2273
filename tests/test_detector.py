"""Correlation detectors CorrDetector and CorrDetector2D of orvane.spectral and
their mirrored sample ring, checked against a NumPy emulation of the
detection rule over the correlators."""
import ctypes
import mmap
import struct

import numpy as np
import pytest

from conftest import SANITIZED, blob_set, header_variants, load_testlib

spectral = pytest.importorskip("orvane.spectral")
CorrDetector, CorrDetector2D = spectral.CorrDetector, spectral.CorrDetector2D

RNG = np.random.default_rng(5108)
C64 = np.complex64
F32 = np.float32
MODES = ["mean", "median", "min", "max"]


def cnoise(n, scale=1.0):
    return (scale * (RNG.standard_normal(n) + 1j * RNG.standard_normal(n))).astype(C64)


def stream(ref, frames, lags, snr=1.0):
    """frames frames of noise, each with ref planted at its lag (a 2-D ref
    is rolled in both dimensions by (lag // nx, lag % nx))."""
    out = []
    for f in range(frames):
        x = cnoise(ref.size)
        lag = lags[f % len(lags)]
        if ref.ndim == 2:
            planted = np.roll(ref, (lag // ref.shape[1], lag % ref.shape[1]), (0, 1)).ravel()
        else:
            planted = np.roll(ref, lag)
        out.append((x + snr * planted).astype(C64))
    return np.concatenate(out)


def lane_sum(v):
    """The detector's float32 mean numerator: lane l sums v[l], v[l + 8], ...
    in order, then the eight lanes pairwise."""
    lane = [np.cumsum(v[q::8], dtype=F32)[-1] if len(v[q::8]) else F32(0) for q in range(8)]
    return ((lane[0] + lane[1]) + (lane[2] + lane[3])) + ((lane[4] + lane[5]) + (lane[6] + lane[7]))


def model(ref, x, dwell=1, noise_lo=0, noise_hi=(1 << 64) - 1, noise_mode="mean", threshold=0.0):
    """The detection rule in NumPy over orvane's own correlator (the
    correlator is checked against direct sums elsewhere): float32 hypot
    magnitudes, the first maximum, noise by the eight-lane float32 mean, median
    (upper middle element), min or max, ratio and gate."""
    two_d = ref.ndim == 2
    n = ref.size
    corr = spectral.Corr2D(ref, dwell=dwell) if two_d else spectral.Corr(ref.ravel(), dwell=dwell)
    lo, hi = min(noise_lo, n - 1), min(noise_hi, n - 1)
    lo, hi = min(lo, hi), max(lo, hi)
    thr = F32(threshold)
    recs = []
    for f in range(len(x) // n):
        r = corr.execute(x[f * n:(f + 1) * n])
        if r is None:
            continue
        mag = np.hypot(r.real, r.imag)
        b = int(np.argmax(mag))
        peak = mag[b]
        v = mag[lo:hi + 1]
        noise = {"mean": lane_sum(v) / F32(len(v)), "median": np.sort(v)[len(v) // 2],
                 "min": v.min(), "max": v.max()}[noise_mode]
        stat = F32(peak / noise) if noise > 0 else F32(0)
        if thr == 0 or stat > thr:
            head = (b // ref.shape[1], b % ref.shape[1]) if two_d else (b,)
            recs.append(head + (float(peak), float(noise), float(stat)))
    return recs


def push_split(det, x, sizes):
    """Pushes x in pieces of the given sizes (cycled), the last piece being
    whatever remains."""
    recs, pos, i = [], 0, 0
    while pos < len(x):
        k = sizes[i % len(sizes)]
        recs += det.push(x[pos:pos + k])
        pos += k
        i += 1
    return recs


def splits(n):
    return {"ones": [1], "n-1": [n - 1], "n": [n], "3n+5": [3 * n + 5], "whole": [1 << 40],
            "random": list(RNG.integers(1, 4 * n, 16))}


# ---- records ---------------------------------------------------------------------------------

@pytest.mark.parametrize("n", [24, 64])
@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("split", ["ones", "n-1", "n", "3n+5", "whole", "random"])
def test_chunk_splits_match_one_push_and_the_model(n, mode, split):
    ref = cnoise(n)
    frames = 60 if split != "ones" else 24
    x = stream(ref, frames, [3, n - 1, 0, n // 2], snr=0.5)
    kw = dict(dwell=2, noise_lo=2, noise_hi=n - 3, noise_mode=mode, threshold=1.2)
    whole = CorrDetector(ref, **kw).push(x)
    assert push_split(CorrDetector(ref, **kw), x, splits(n)[split]) == whole
    assert whole == model(ref, x, **kw)
    assert 0 < len(whole) <= frames // 2


@pytest.mark.parametrize("shape", [(4, 4), (3, 8), (1, 16), (5, 5)])
@pytest.mark.parametrize("mode", MODES)
def test_2d_records_match_the_model(shape, mode):
    ny, nx = shape
    ref = cnoise(ny * nx).reshape(shape)
    if ny > 2:
        ref[2:] = 0  # rows of zeros: still the general 2-D path
    x = stream(ref, 40, [0, 5, ny * nx - 1, nx + 1], snr=3.0)
    kw = dict(dwell=1, noise_lo=1, noise_mode=mode)
    whole = CorrDetector2D(ref, **kw).push(x)
    assert push_split(CorrDetector2D(ref, **kw), x, [7, 1, 3 * ny * nx + 5]) == whole
    assert whole == model(ref, x, **kw)
    assert [(r, c) for r, c, *_ in whole[:4]] == [(0, 0), (0, 5 % nx) if ny == 1 else (5 // nx, 5 % nx),
                                                 ((ny * nx - 1) // nx, nx - 1), ((nx + 1) // nx % ny, (nx + 1) % nx)]


def test_planted_lags_are_found():
    ref = cnoise(128)
    lags = [0, 1, 77, 127]
    recs = CorrDetector(ref, noise_mode="median").push(stream(ref, 4, lags, snr=2.0))
    assert [r[0] for r in recs] == lags
    assert all(r[3] > 5 for r in recs)


def test_nothing_lost_over_a_long_stream():
    n = 8
    frames = 5000 if not SANITIZED else 1500
    ref = np.zeros(n, C64)
    ref[0] = 1
    x = np.tile(np.arange(1, n + 1, dtype=C64), frames)
    d = CorrDetector(ref)
    recs = d.push(np.concatenate([x, x[:3]]))
    # Every frame dumps; the peak of each is the last sample (8).
    assert len(recs) == frames and all(r[0] == n - 1 for r in recs)
    assert d.push(x[3:n]) and d.count == 0


def test_hundred_frames_and_three_left_over():
    ref = cnoise(32)
    d = CorrDetector(ref)
    x = cnoise(100 * 32 + 3)
    assert len(d.push(x)) == 100
    assert d.push(cnoise(28)) == []
    assert len(d.push(cnoise(1))) == 1


def test_spec_impulse_cases():
    r = np.zeros(8, C64)
    r[0] = 1
    d = CorrDetector(r, noise_lo=1, noise_hi=7)
    assert d.ring_cap == 512
    assert d.push(np.ones(8, C64)) == [(0, 1.0, 1.0, 1.0)]
    r2 = np.zeros((4, 4), C64)
    r2[0, 0] = 1
    d2 = CorrDetector2D(r2, noise_lo=1, noise_hi=15)
    assert d2.push(np.ones(16, C64)) == [(0, 0, 1.0, 1.0, 1.0)]


def impulse_detector(**kw):
    r = np.zeros(8, C64)
    r[0] = 1
    return CorrDetector(r, **kw)


@pytest.mark.parametrize("mode, lo, hi, noise", [
    ("median", 1, 4, 3.0),   # 1, 2, 3, 4: the upper middle, no averaging
    ("median", 1, 3, 2.0),
    ("median", 5, 7, 6.0),   # 5, 9, 6 -> sorted 5, 6, 9
    ("mean", 1, 4, 2.5),
    ("min", 2, 6, 2.0),
    ("max", 0, 7, 10.0),
])
def test_noise_estimators(mode, lo, hi, noise):
    frame = np.array([10, 1, 2, 3, 4, 5, 9, 6], C64)  # the correlation with an impulse is the frame
    (lag, peak, est, stat), = impulse_detector(noise_lo=lo, noise_hi=hi, noise_mode=mode).push(frame)
    assert lag == 0 and abs(peak - 10) < 1e-5
    assert abs(est - noise) < 1e-5 and abs(stat - F32(peak) / F32(est)) < 1e-6 * stat


def test_equal_magnitudes_peak_at_bin_zero():
    assert impulse_detector().push(np.full(8, 1 + 1j, C64))[0][0] == 0


@pytest.mark.parametrize("threshold, emitted", [(0.0, True), (0.5, False), (float("nan"), False)])
def test_zero_noise_gives_statistic_zero(threshold, emitted):
    frame = np.zeros(8, C64)
    frame[0] = 3
    recs = impulse_detector(noise_lo=1, noise_hi=7, noise_mode="max", threshold=threshold).push(frame)
    assert recs == ([(0, 3.0, 0.0, 0.0)] if emitted else [])


def test_threshold_gate_is_strict_and_float32():
    frame = np.array([4, 2, 2, 2, 2, 2, 2, 2], C64)  # statistic exactly 2
    assert impulse_detector(noise_lo=1, threshold=2.0).push(frame) == []
    assert len(impulse_detector(noise_lo=1, threshold=1.999).push(frame)) == 1
    assert impulse_detector(threshold=0.1).threshold == float(F32(0.1))


@pytest.mark.parametrize("lo, hi, want", [(5, 2, (2, 5)), (0, 100, (0, 7)), (100, 3, (3, 7)),
                                          (0, (1 << 64) - 1, (0, 7)), (9, 9, (7, 7))])
def test_noise_bounds_clamped_and_ordered(lo, hi, want):
    d = impulse_detector(noise_lo=lo, noise_hi=hi)
    assert (d.noise_lo, d.noise_hi) == want


def test_dwell_two_counts_between_dumps():
    d = impulse_detector(dwell=2)
    assert d.dwell == 2
    assert d.push(np.ones(8, C64)) == [] and d.count == 1
    assert d.push(np.ones(8, C64)) == [(0, 2.0, 2.0, 1.0)] and d.count == 0


def test_samples_one_at_a_time():
    d = impulse_detector(noise_lo=1)
    out = [d.push(np.ones(1, C64)) for _ in range(8)]
    assert out[:7] == [[]] * 7 and out[7] == [(0, 1.0, 1.0, 1.0)]


def test_reset_empties_the_ring_and_the_dwell():
    d = impulse_detector(dwell=2)
    d.push(np.ones(8 + 5, C64))
    d.reset()
    assert d.count == 0 and d.last_corr is None
    assert d.push(np.ones(8, C64)) == [] and d.push(np.ones(8, C64)) != []


# ---- last_corr -------------------------------------------------------------------------------

def test_last_corr_view_lifetime():
    ref = cnoise(16)
    d = CorrDetector(ref, threshold=1e30)  # nothing emitted; last_corr still follows the dumps
    assert d.last_corr is None
    x1, x2 = cnoise(16), cnoise(16)
    assert d.push(x1) == []
    v = d.last_corr
    assert v.dtype == C64 and v.shape == (16,) and v.flags.writeable and v.flags.c_contiguous
    want1 = spectral.Corr(ref).execute(x1)
    np.testing.assert_array_equal(v, want1)
    d.push(x2)  # the next dump overwrites the same buffer
    want2 = spectral.Corr(ref).execute(x2)
    np.testing.assert_array_equal(v, want2)
    assert np.shares_memory(v, d.last_corr)
    d.destroy()
    with pytest.raises(RuntimeError, match="destroyed"):
        d.last_corr
    np.testing.assert_array_equal(v, want2)  # still readable after destroy
    del d
    np.testing.assert_array_equal(v.copy(), want2)


def test_last_corr_survives_reinit_and_2d_is_flat():
    ref = cnoise(12).reshape(3, 4)
    d = CorrDetector2D(ref)
    d.push(cnoise(12))
    v = d.last_corr
    assert v.shape == (12,)
    keep = v.copy()
    d.__init__(ref)
    assert d.last_corr is None
    np.testing.assert_array_equal(v, keep)


# ---- construction ----------------------------------------------------------------------------

def test_noise_mode_checked_before_ref():
    with pytest.raises(ValueError, match="noise_mode must be one of \"mean\", \"median\", \"min\", \"max\", "
                                         "got 'Mean'"):
        CorrDetector(object(), noise_mode="Mean")


@pytest.mark.parametrize("cls, ref, name", [
    (CorrDetector, np.zeros(0, C64), "detector_create"),
    (CorrDetector2D, np.zeros((0, 4), C64), "detector2d_create"),
])
def test_empty_reference_refused(cls, ref, name):
    with pytest.raises(ValueError, match=r"^ref (length|size ny \* nx) must be in \[1, 134217728\]"):
        cls(ref)


@pytest.mark.parametrize("cls, ref, name", [
    (CorrDetector, np.ones(8, C64), "detector_create"),
    (CorrDetector2D, np.ones((2, 4), C64), "detector2d_create"),
])
def test_dwell_zero_refused(cls, ref, name):
    with pytest.raises(ValueError, match=r"^dwell must be in \[1, 18446744073709551615\], got 0$"):
        cls(ref, dwell=0)


@pytest.mark.parametrize("ref", [np.ones(8, C64), np.ones((2, 2, 2), C64)])
def test_2d_ref_must_be_2d(ref):
    with pytest.raises(ValueError, match="ref must be a 2-D array"):
        CorrDetector2D(ref)


@pytest.mark.parametrize("kw", [{"dwell": 1 << 64}, {"noise_hi": -1}, {"noise_lo": 1 << 70}])
def test_sizes_beyond_u64_raise(kw):
    with pytest.raises(ValueError, match="^%s must be in " % next(iter(kw))):
        CorrDetector(np.ones(8, C64), **kw)


@pytest.mark.parametrize("n, cap", [(8, 512), (512, 512), (513, 1024), (4096, 4096), (5000, 8192)])
def test_ring_capacity(n, cap):
    assert CorrDetector(np.ones(n, C64)).ring_cap == cap


def test_attributes_and_docs():
    d = CorrDetector2D(np.ones((2, 3), C64), dwell=3, noise_lo=1, noise_hi=4, noise_mode="max",
                       threshold=2.5, nthreads=4)
    assert (d.n, d.ny, d.nx, d.dwell, d.count, d.ring_cap, d.noise_lo, d.noise_hi, d.threshold) == \
        (6, 2, 3, 3, 0, 512, 1, 4, 2.5)
    assert CorrDetector.push.__doc__.startswith("push(x) -> list")
    with pytest.raises(AttributeError):
        d.threshold = 1.0


def test_destroyed_guard_and_context_manager():
    with impulse_detector() as d:
        d.push(np.ones(8, C64))
    for call in (lambda: d.push(np.ones(8, C64)), d.reset, d.get_state, lambda: d.set_state(b""),
                 lambda: d.count, lambda: d.dwell, lambda: d.ring_cap):
        with pytest.raises(RuntimeError, match="destroyed"):
            call()
    assert d.destroy() is None


# ---- state blobs -------------------------------------------------------------------------------

def det_blob_fields(blob, n, corr_bytes, ring_cap):
    fill_off = 16 + corr_bytes
    return fill_off, fill_off + 8 + 8 * ring_cap


@pytest.mark.parametrize("two_d", [False, True])
def test_blob_layout(two_d):
    ref = cnoise(12).reshape(3, 4) if two_d else cnoise(12)
    d = (CorrDetector2D if two_d else CorrDetector)(ref, dwell=3)
    held = cnoise(12 + 12 + 5)
    d.push(held)
    blob = d.get_state()
    corr_bytes = 24 + 8 * 12
    assert len(blob) == d.state_bytes() == corr_bytes + 8 * 512 + (56 if two_d else 48)
    assert blob[:4] == (b"DET2" if two_d else b"DET1")
    assert struct.unpack_from("<HBBII", blob, 4) == (1, 1, 0, len(blob), 0)
    assert blob[16:20] == (b"CR2D" if two_d else b"CORR") and struct.unpack_from("<Q", blob, 32)[0] == 2
    fill_off, tail_off = det_blob_fields(blob, 12, corr_bytes, 512)
    assert struct.unpack_from("<Q", blob, fill_off)[0] == 5
    ring = np.frombuffer(blob, C64, 512, fill_off + 8)
    np.testing.assert_array_equal(ring[:5], held[-5:])
    assert not ring[5:].any()
    if two_d:
        assert struct.unpack_from("<QQfffI", blob, tail_off)[-1] == 0  # no dump yet


@pytest.mark.parametrize("two_d", [False, True])
def test_blob_resumes_bit_identically(two_d):
    ref = cnoise(48).reshape(6, 8) if two_d else cnoise(48)
    cls = CorrDetector2D if two_d else CorrDetector
    x = stream(ref, 30, [5, 17])
    kw = dict(dwell=3, noise_mode="median", noise_lo=3)
    a = cls(ref, **kw)
    first = a.push(x[:48 * 10 + 20])  # mid-dwell, with samples held
    b = cls(ref, **kw)
    b.set_state(a.get_state())
    assert b.count == a.count == 1 and b.get_state() == a.get_state()
    rest_a, rest_b = a.push(x[48 * 10 + 20:]), b.push(x[48 * 10 + 20:])
    assert rest_a == rest_b and first + rest_a == cls(ref, **kw).push(x)


def hostile_det_blobs(blob, corr_bytes, dwell, ring_cap):
    fill_off = 16 + corr_bytes
    return header_variants(blob) + [
        ("nested magic", blob[:16] + b"XXXX" + blob[20:]),
        ("nested size", blob_set(blob, 24, "I", corr_bytes + 8)),
        ("nested count == dwell", blob_set(blob, 32, "Q", dwell)),
        ("fill > ring_cap", blob_set(blob, fill_off, "Q", ring_cap + 1)),
        ("fill huge", blob_set(blob, fill_off, "Q", (1 << 64) - 1)),
    ]


@pytest.mark.parametrize("two_d", [False, True])
def test_hostile_blobs_leave_the_detector_unchanged(two_d):
    ref = cnoise(16).reshape(4, 4) if two_d else cnoise(16)
    cls = CorrDetector2D if two_d else CorrDetector
    src = cls(ref, dwell=3)
    src.push(cnoise(16 * 4 + 3))  # a dump, count 1, 3 samples held
    blob = src.get_state()
    d = cls(ref, dwell=3)
    d.push(cnoise(16 * 2 + 9))  # another state: count 2, 9 held, no dump
    before = d.get_state()
    for name, bad in hostile_det_blobs(blob, 24 + 8 * 16, 3, 512):
        with pytest.raises(ValueError, match="state blob size mismatch|set_state rejected the blob"):
            d.set_state(bad)
        assert d.get_state() == before, name
        assert d.last_corr is None
    d.set_state(blob)
    assert d.get_state() == blob


def test_blob_of_another_detector_size_refused():
    with pytest.raises(ValueError, match="state blob size mismatch"):
        CorrDetector(np.ones(8, C64)).set_state(CorrDetector(np.ones(16, C64)).get_state())


# ---- core: the ring and the threshold setter ------------------------------------------------------

@pytest.fixture(scope="module")
def core():
    P, U = ctypes.c_void_p, ctypes.c_uint64
    return load_testlib("ov_corr_test", {
        "ovt_ring_create": (P, [U]),
        "ovt_ring_destroy": (None, [P]),
        "ovt_ring_write": (None, [P, P, U]),
        "ovt_ring_peek": (P, [P]),
        "ovt_ring_consume": (None, [P, U]),
        "ovt_ring_info": (None, [P, ctypes.POINTER(U)]),
        "ovt_det_create": (P, [P, U, ctypes.c_float]),
        "ovt_det_push": (ctypes.c_size_t, [P, P, U, P, U]),
        "ovt_det_set_threshold": (None, [P, ctypes.c_float]),
        "ovt_det_destroy": (None, [P]),
    })


class Ring:
    def __init__(self, core, n):
        self.core, self.r = core, core.ovt_ring_create(n)
        assert self.r

    def info(self):
        a = (ctypes.c_uint64 * 7)()
        self.core.ovt_ring_info(self.r, a)
        return dict(zip(["base", "mask", "capacity", "head", "tail", "overflow", "fill"], a))

    def write(self, x):
        self.core.ovt_ring_write(self.r, x.ctypes.data, len(x))

    def peek(self, k):
        return np.ctypeslib.as_array(ctypes.cast(self.core.ovt_ring_peek(self.r), ctypes.POINTER(ctypes.c_float)),
                                     (2 * k,)).view(C64).copy()

    def storage(self, start, k):
        i = self.info()
        p = ctypes.cast(i["base"] + 8 * start, ctypes.POINTER(ctypes.c_float))
        return np.ctypeslib.as_array(p, (2 * k,)).view(C64).copy()

    def close(self):
        self.core.ovt_ring_destroy(self.r)


@pytest.mark.parametrize("n, cap", [(8, 512), (4096, 4096), (5000, 8192)])
def test_ring_sizes(core, n, cap):
    r = Ring(core, n)
    try:
        i = r.info()
        phys = i["mask"] + 1
        assert i["capacity"] == cap and phys >= cap and phys & (phys - 1) == 0
        assert phys * 8 >= mmap.PAGESIZE and (phys == cap or phys * 8 == mmap.PAGESIZE)
        assert i["base"] % mmap.PAGESIZE == 0
    finally:
        r.close()


def test_ring_refuses_a_write_that_does_not_fit(core):
    r = Ring(core, 8)
    try:
        r.write(cnoise(700))
        i = r.info()
        assert (i["head"], i["fill"], i["overflow"]) == (0, 0, 700)
        r.write(cnoise(500))
        r.write(cnoise(13))  # 12 free
        i = r.info()
        assert (i["head"], i["overflow"]) == (500, 713)
        r.core.ovt_ring_consume(r.r, 501)  # more than held: nothing
        assert r.info()["tail"] == 0
    finally:
        r.close()


def test_ring_frame_straddling_the_end_is_contiguous(core):
    r = Ring(core, 24)
    try:
        phys = r.info()["mask"] + 1
        pos, x = 0, None
        # Advance until a 24-sample frame straddles the physical end.
        while not (pos % phys + 24 > phys and pos % phys < phys):
            step = min(24, r.info()["capacity"] - r.info()["fill"])
            r.write(cnoise(step))
            r.core.ovt_ring_consume(r.r, step)
            pos += step
        x = cnoise(24)
        r.write(x)
        start = pos % phys
        assert start + 24 > phys
        np.testing.assert_array_equal(r.peek(24), x)
        # A sample is visible through both views.
        np.testing.assert_array_equal(r.storage(start, phys - start), r.storage(start + phys, phys - start))
        np.testing.assert_array_equal(r.storage(0, 24 - (phys - start)), x[phys - start:])
    finally:
        r.close()


def test_core_set_threshold(core):
    ref = np.zeros(8, C64)
    ref[0] = 1
    frame = np.array([4, 2, 2, 2, 2, 2, 2, 2], C64)  # statistic 4 / 2.25
    recs = (ctypes.c_uint8 * (24 * 4))()
    d = core.ovt_det_create(ref.ctypes.data, 8, 0.0)
    try:
        assert core.ovt_det_push(d, frame.ctypes.data, 8, recs, 4) == 1
        core.ovt_det_set_threshold(d, 2.0)
        assert core.ovt_det_push(d, frame.ctypes.data, 8, recs, 4) == 0
        core.ovt_det_set_threshold(d, 1.5)
        assert core.ovt_det_push(d, frame.ctypes.data, 8, recs, 4) == 1
        lag, peak, noise, stat, res = struct.unpack_from("<QfffI", bytes(recs))
        assert (lag, peak, res) == (0, 4.0, 0) and abs(stat - 4 / 2.25) < 1e-6
        # With no room for a record the push stops taking samples.
        assert core.ovt_det_push(d, np.tile(frame, 3).ctypes.data, 24, recs, 0) == 0
    finally:
        core.ovt_det_destroy(d)
