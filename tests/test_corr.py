"""The FFT correlator Corr of orvane.spectral, checked against direct
correlation sums and scipy.signal.resample."""
import ctypes
import struct

import numpy as np
import pytest
import scipy.signal

from conftest import blob_set, header_variants, load_testlib

spectral = pytest.importorskip("orvane.spectral")
Corr = spectral.Corr

RNG = np.random.default_rng(5104)
C64 = np.complex64


def cnoise(n, scale=1.0):
    return (scale * (RNG.standard_normal(n) + 1j * RNG.standard_normal(n))).astype(C64)


def direct_corr(frames, ref):
    """r[m] = sum_f sum_p conj(ref[p]) x_f[(p + m) mod n], in double, by
    numpy.correlate over each circularly extended frame."""
    ref = np.asarray(ref, np.complex128)
    n = len(ref)
    r = np.zeros(n, np.complex128)
    for x in frames:
        x = np.asarray(x[:n], np.complex128)
        r += np.correlate(np.concatenate([x, x[:n - 1]]), ref, "valid")
    return r


def check_close(y, ref, n):
    tol = 8 * np.finfo(np.float32).eps * max(1.0, np.log2(n)) * np.max(np.abs(ref))
    assert np.max(np.abs(y - ref)) <= tol


# ---- numbers -------------------------------------------------------------------------------

@pytest.mark.parametrize("n", [1, 2, 5, 48, 63, 100, 1024])
@pytest.mark.parametrize("dwell", [1, 3])
def test_planted_reference_every_lag(n, dwell):
    ref = cnoise(n)
    lag = int(RNG.integers(0, n))
    frames = [(np.roll(ref, lag) + cnoise(n, 0.3)).astype(C64) for _ in range(dwell)]
    c = Corr(ref, dwell=dwell)
    outs = [c.execute(x) for x in frames]
    assert all(o is None for o in outs[:-1])
    r = outs[-1]
    assert r.dtype == C64 and r.shape == (n,)
    want = direct_corr(frames, ref)
    check_close(r, want, n)
    # x[p + lag] = ref[p]: the peak sits at lag, real and near dwell * energy.
    assert int(np.argmax(np.abs(r))) == lag
    if n >= 48:
        energy = np.sum(np.abs(ref.astype(np.complex128)) ** 2)
        assert abs(r[lag] - dwell * energy) < 0.2 * dwell * energy


def test_dwell_three_is_the_sum_of_three_frames():
    n = 64
    ref = cnoise(n)
    frames = [cnoise(n) for _ in range(3)]
    summed = sum(Corr(ref).execute(x).astype(np.complex128) for x in frames)
    c = Corr(ref, dwell=3)
    assert c.execute(frames[0]) is None and c.count == 1
    assert c.execute(frames[1]) is None and c.count == 2
    r = c.execute(frames[2])
    assert c.count == 0
    check_close(r, summed, n)


@pytest.mark.parametrize("n", [8, 9, 48, 63, 64])
@pytest.mark.parametrize("factor", [2, 4])
def test_interpolated_output_matches_scipy_resample(n, factor):
    ref, x = cnoise(n), cnoise(n)
    native = Corr(ref).execute(x).astype(np.complex128)
    c = Corr(ref, n_out=factor * n)
    assert c.n_out == factor * n and c.execute_max_out() == factor * n
    y = c.execute(x)
    assert y.shape == (factor * n,)
    check_close(y, scipy.signal.resample(native, factor * n), factor * n)
    # The native lags keep their values.
    check_close(y[::factor], native, n)


@pytest.mark.parametrize("ref, frames, kw, want", [
    ([1, 0, 0, 0], [[1, 1, 1, 1]] * 2, {"dwell": 2}, [2, 2, 2, 2]),
    ([1, 2j, 3, 0], [[0, 1, 2j, 3]], {}, [4j, 14, -4j, 6]),
    ([1, 0, 0, 0], [[0, 1, 0, 0]], {"n_out": 8}, [0, 0.604, 1, 0.604, 0, -0.104, 0, -0.104]),
    ([1, 0, 0, 0], [[0, 1, 0, 0]], {"n_out": 4}, [0, 1, 0, 0]),
])
def test_small_vectors(ref, frames, kw, want):
    c = Corr(np.array(ref, C64), **kw)
    for x in frames[:-1]:
        assert c.execute(np.array(x, C64)) is None
    y = c.execute(np.array(frames[-1], C64))
    np.testing.assert_allclose(y, np.array(want, np.complex128), atol=1e-3)


def test_odd_length_interpolation_keeps_the_peak():
    c = Corr(np.array([1, 0, 0, 0, 0], C64), n_out=10)
    y = c.execute(np.array([0, 1, 0, 0, 0], C64))
    assert int(np.argmax(np.abs(y))) == 2
    assert abs(y[2] - 1) < 1e-6


def test_long_frame_uses_its_first_n_samples():
    ref, x = cnoise(16), cnoise(40)
    np.testing.assert_array_equal(Corr(ref).execute(x), Corr(ref).execute(x[:16]))


def test_frame_of_any_shape_read_flat():
    ref, x = cnoise(32), cnoise(32)
    np.testing.assert_array_equal(Corr(ref.reshape(4, 8)).execute(x.reshape(2, 16)), Corr(ref).execute(x))


def test_reset_discards_the_partial_dwell():
    ref, a, b = cnoise(16), cnoise(16), cnoise(16)
    c = Corr(ref, dwell=3)
    c.execute(a)
    c.reset()
    assert c.count == 0
    assert c.execute(b) is None and c.execute(b) is None
    check_close(c.execute(b), direct_corr([b, b, b], ref), 16)


def test_reset_keeps_the_reference():
    ref, a = cnoise(16), cnoise(16)
    c = Corr(ref, dwell=2)
    c.execute(a)
    c.reset()
    c.execute(a)
    fresh = Corr(ref, dwell=2)
    fresh.execute(a)
    np.testing.assert_array_equal(c.execute(a), fresh.execute(a))


# ---- outputs ----------------------------------------------------------------------------

def test_out_family_b0():
    ref = cnoise(16)
    c = Corr(ref, dwell=2, n_out=32)
    out = np.full(40, 7 + 7j, C64)
    assert c.execute(cnoise(16), out) is None
    assert np.all(out == 7 + 7j)  # untouched between dumps
    y = c.execute(cnoise(16), out=out)
    assert y.shape == (32,) and y.ctypes.data == out.ctypes.data and not y.flags.owndata
    assert np.all(out[32:] == 7 + 7j)


@pytest.mark.parametrize("xlen, outlen, need", [(16, 31, 32), (40, 39, 40)])
def test_out_too_short(xlen, outlen, need):
    c = Corr(cnoise(16), n_out=32)
    with pytest.raises(ValueError, match="out has %d elements, need >= %d" % (outlen, need)):
        c.execute(cnoise(xlen), np.zeros(outlen, C64))
    assert c.count == 0


def test_out_wrong_dtype():
    c = Corr(cnoise(8))
    with pytest.raises(TypeError, match="out must be a writable, C-contiguous ndarray of the output dtype"):
        c.execute(cnoise(8), np.zeros(8, np.complex128))


def test_short_frame_refused():
    c = Corr(cnoise(16), dwell=2)
    with pytest.raises(ValueError, match="input has 15 samples, need >= 16"):
        c.execute(cnoise(15))
    assert c.count == 0


def test_complex128_input_refused_by_safe_casting():
    with pytest.raises(TypeError):
        Corr(cnoise(8)).execute(np.zeros(8, np.complex128))


def test_execute_with_out_aliasing_x():
    ref = cnoise(16)
    buf = cnoise(32)
    want = Corr(ref, n_out=32).execute(buf[:16].copy())
    y = Corr(ref, n_out=32).execute(buf[:16], buf)
    np.testing.assert_array_equal(y, want)


# ---- construction -------------------------------------------------------------------------

@pytest.mark.parametrize("args, kw, msg", [
    (([],), {}, r"ref length must be in \[1, 268435456\], got 0"),                        # empty reference
    ((np.ones(4, C64),), {"n_out": 3}, r"n_out must be in \[4, 268435456\] or 0 \(native\), got 3"),  # below n
    ((np.ones(4, C64),), {"dwell": 0}, r"dwell must be in \[1, 18446744073709551615\], got 0"),  # never dumps
    ((np.ones(4, C64),), {"n_out": 1 << 40}, r"n_out must be in \[0, 268435456\], got 1099511627776"),  # FFT cap
])
def test_create_refused(args, kw, msg):
    with pytest.raises(ValueError, match="^%s$" % msg):
        Corr(*args, **kw)


@pytest.mark.parametrize("kw", [{"n_out": 1 << 64}, {"n_out": -1}, {"dwell": (1 << 64) + 1}, {"dwell": -1}])
def test_sizes_beyond_u64_raise(kw):
    with pytest.raises(ValueError, match="^%s must be in " % next(iter(kw))):
        Corr(np.ones(4, C64), **kw)


def test_attributes_and_defaults():
    c = Corr(np.ones(12, C64), nthreads=8)
    assert (c.n, c.n_out, c.dwell, c.count) == (12, 12, 1, 0)
    assert Corr.execute.__doc__.startswith("execute(x, out) -> ndarray")
    with pytest.raises(AttributeError):
        c.dwell = 2


def test_context_manager_and_destroy():
    with Corr(np.ones(4, C64)) as c:
        assert isinstance(c, Corr)
    for call in (lambda: c.execute(np.ones(4, C64)), lambda: c.count, c.reset, c.get_state,
                 lambda: c.set_state(b""), c.execute_max_out):
        with pytest.raises(RuntimeError, match="destroyed"):
            call()
    assert c.destroy() is None and c.__exit__(None, None, None) is None


def test_reinit_replaces_the_record():
    c = Corr(np.ones(4, C64))
    c.__init__(np.ones(8, C64), dwell=2)
    assert (c.n, c.dwell) == (8, 2)
    with pytest.raises(ValueError, match="^dwell must be in"):
        c.__init__(np.ones(8, C64), dwell=0)
    assert (c.n, c.dwell) == (8, 2)              # a refused argument keeps the record


# ---- state blobs --------------------------------------------------------------------------

def test_blob_layout():
    c = Corr(np.ones(8, C64), dwell=3)
    c.execute(cnoise(8))
    b = c.get_state()
    assert len(b) == c.state_bytes() == 24 + 8 * 8
    assert b[:4] == b"CORR" and struct.unpack_from("<HBBII", b, 4) == (1, 1, 0, len(b), 0)
    assert struct.unpack_from("<Q", b, 16)[0] == 1


def test_blob_continues_bit_identically():
    ref = cnoise(48)
    frames = [cnoise(48) for _ in range(7)]
    a = Corr(ref, dwell=3, n_out=96)
    for x in frames[:4]:
        a.execute(x)
    b = Corr(ref, dwell=3, n_out=96)
    b.set_state(a.get_state())
    assert b.count == a.count == 1
    for x in frames[4:]:
        ya, yb = a.execute(x), b.execute(x)
        assert (ya is None) == (yb is None)
        if ya is not None:
            np.testing.assert_array_equal(ya, yb)


def hostile_corr_blobs(blob, dwell):
    return header_variants(blob) + [
        ("count == dwell", blob_set(blob, 16, "Q", dwell)),
        ("count huge", blob_set(blob, 16, "Q", (1 << 64) - 1)),
    ]


def test_hostile_blobs_leave_the_object_unchanged():
    ref = cnoise(16)
    c = Corr(ref, dwell=3)
    c.execute(cnoise(16))
    good = c.get_state()
    for name, bad in hostile_corr_blobs(good, 3):
        with pytest.raises(ValueError, match="state blob size mismatch|set_state rejected the blob"):
            c.set_state(bad)
        assert c.get_state() == good, name
    # A refused count at or past dwell would otherwise stop the dumps for good.
    c.execute(cnoise(16))
    assert c.execute(cnoise(16)) is not None


def test_blob_of_another_length_refused():
    with pytest.raises(ValueError, match="state blob size mismatch"):
        Corr(np.ones(8, C64)).set_state(Corr(np.ones(4, C64)).get_state())


def test_set_state_needs_bytes():
    c = Corr(np.ones(4, C64))
    with pytest.raises(TypeError, match="set_state expects bytes"):
        c.set_state(bytearray(c.get_state()))


# ---- core: short output capacity ---------------------------------------------------------

@pytest.fixture(scope="module")
def core():
    P = ctypes.c_void_p
    return load_testlib("ov_corr_test", {
        "ovt_corr_create": (P, [P, ctypes.c_uint64, ctypes.c_uint64, ctypes.c_uint64]),
        "ovt_corr_execute": (ctypes.c_size_t, [P, P, P, ctypes.c_size_t]),
        "ovt_corr_destroy": (None, [P]),
    })


@pytest.mark.parametrize("cap", [0, 1, 5, 31])
def test_core_dump_into_short_output(core, cap):
    ref, x = cnoise(16), cnoise(16)
    want = Corr(ref, n_out=32).execute(x)
    c = core.ovt_corr_create(ref.ctypes.data, 16, 1, 32)
    try:
        out = np.full(32, 9, C64)
        k = core.ovt_corr_execute(c, x.ctypes.data, out.ctypes.data, cap)
        assert k == cap
        np.testing.assert_array_equal(out[:cap], want[:cap])
        assert np.all(out[cap:] == 9)
        # The accumulator was cleared as after any dump.
        k = core.ovt_corr_execute(c, x.ctypes.data, out.ctypes.data, 32)
        np.testing.assert_array_equal(out, want)
    finally:
        core.ovt_corr_destroy(c)
