"""FFT and FFT2D engines of orvane.spectral, checked against numpy.fft."""
import ctypes

import numpy as np
import pytest

from conftest import SANITIZED, load_testlib

spectral = pytest.importorskip("orvane.spectral")
FFT, FFT2D = spectral.FFT, spectral.FFT2D

EPS32 = float(np.finfo(np.float32).eps)
RNG = np.random.default_rng(20240611)

# 65537 and 4099 are primes, which pocketfft plans with Bluestein's
# algorithm; the sanitizer run uses the smaller sizes.
LENGTHS = [1, 4, 16, 24, 48, 112, 1000, 1009, 1024] + ([1 << 13, 4099] if SANITIZED else [1 << 16, 65537])
PFFFT_LENGTHS = [16, 48, 80, 240, 1024]
POCKET_LENGTHS = [8, 24, 112, 1000]


def at_offset(a, offset):
    """A copy of `a` whose data start `offset` bytes past a 16-byte boundary."""
    raw = np.zeros(a.nbytes + 32, np.uint8)
    start = (-raw.ctypes.data) % 16 + offset
    b = raw[start:start + a.nbytes].view(a.dtype)
    b[...] = a
    assert b.ctypes.data % 16 == offset
    return b


def is_view_of(y, out):
    """y views the start of out's buffer (NumPy may re-base a view on the
    buffer's owner, so `base` is not compared)."""
    return not y.flags.owndata and y.ctypes.data == out.ctypes.data and np.shares_memory(y, out)


def cnoise(n, dtype):
    return (RNG.standard_normal(n) + 1j * RNG.standard_normal(n)).astype(dtype)


def reference(x, sign):
    """Unnormalised DFT in double precision with the engine's sign rule."""
    x = np.asarray(x, np.complex128)
    return np.fft.fft(x) if sign < 0 else np.fft.ifft(x) * len(x)


def reference2(x, ny, nx, sign):
    x = np.asarray(x, np.complex128).reshape(ny, nx)
    y = np.fft.fft2(x) if sign < 0 else np.fft.ifft2(x) * (ny * nx)
    return y.ravel()


def bound32(n):
    """Max error of a single-precision result, relative to the peak."""
    return EPS32 * max(1.0, np.log2(n))


def check_close(y, ref, rel):
    peak = max(np.max(np.abs(ref)), 1e-300)
    assert np.max(np.abs(y - ref)) <= rel * peak


def narrowed_fraction(y, ref):
    """Share of components equal to the double-precision result rounded to
    float32: 1 for a transform done in double and narrowed, well below 1 for
    one done in single precision."""
    r = ref.astype(np.complex64)
    return np.mean((y.real == r.real) & (y.imag == r.imag))


# ---- 1-D against numpy -------------------------------------------------------------

KINDS = ["cf64", "cf32", "inplace_cf64", "inplace_cf32", "ci16", "ci8"]


@pytest.mark.parametrize("offset", [0, 8], ids=["aligned", "offset8"])
@pytest.mark.parametrize("sign", [-1, 1])
@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("n", LENGTHS)
def test_fft_matches_numpy(n, kind, sign, offset):
    f = FFT(n=n, sign=sign)
    if kind.startswith("ci"):
        itype = np.int16 if kind == "ci16" else np.int8
        info = np.iinfo(itype)
        iq = RNG.integers(info.min, info.max + 1, 2 * n).astype(itype)
        iq = at_offset(iq, offset)
        scale = 32768.0 if itype is np.int16 else 128.0
        exact = (iq[0::2].astype(np.float64) + 1j * iq[1::2]) / scale
        y = getattr(f, "execute_" + kind)(iq)
        assert y.dtype == np.complex64 and y.shape == (n,)
        check_close(y, reference(exact, sign), bound32(n))
        return
    dtype = np.complex128 if kind.endswith("cf64") else np.complex64
    x = at_offset(cnoise(n, dtype), offset)
    keep = x.copy()
    out = at_offset(np.zeros(n, dtype), offset)
    method = getattr(f, "execute_" + kind)
    y_new = method(x)
    y_out = method(x, out)
    assert np.array_equal(x, keep), "input was written"
    assert is_view_of(y_out, out) and y_new.dtype == dtype and y_new.shape == (n,)
    assert np.array_equal(y_new, y_out)
    ref = reference(x, sign)
    check_close(y_new, ref, 1e-12 if dtype == np.complex128 else bound32(n))


@pytest.mark.parametrize("n", PFFFT_LENGTHS + POCKET_LENGTHS)
def test_cf32_library_by_length(n):
    """Lengths PFFFT serves are computed in single precision; every other
    length in double precision and narrowed, bit for bit."""
    x = cnoise(n, np.complex64)
    f = FFT(n=n)
    ref = reference(x, -1)
    for y in (f.execute_cf32(x), f.execute_inplace_cf32(x), f.execute_cf32(at_offset(x, 8))):
        frac = narrowed_fraction(y, ref)
        if n in PFFFT_LENGTHS:
            assert frac < 0.5
        else:
            assert frac > 0.9  # numpy's double result may differ in a last bit
    # complex128 never goes through PFFFT.
    assert np.max(np.abs(f.execute_cf64(x) - ref)) <= 1e-12 * np.max(np.abs(ref))


def test_pffft_unaligned_matches_aligned():
    x = cnoise(1024, np.complex64)
    f = FFT(n=1024)
    a = f.execute_cf32(x)
    for xo, oo in [(8, 0), (0, 8), (8, 8)]:
        out = at_offset(np.zeros(1024, np.complex64), oo)
        assert np.array_equal(f.execute_cf32(at_offset(x, xo), out), a)
    # in place on an unaligned buffer
    buf = at_offset(x, 8)
    assert np.array_equal(f.execute_inplace_cf32(buf, buf), a)


# ---- the plan layer and engines through the core -----------------------------------

@pytest.fixture(scope="module")
def core():
    c = ctypes
    return load_testlib("ov_fft_test", {
        "ovt_pffft_qualifies": (c.c_int, [c.c_uint64]),
        "ovt_plan_parts": (c.c_int, [c.c_uint64, c.c_uint64]),
        "ovt_fft_create": (c.c_void_p, [c.c_uint64, c.c_int32]),
        "ovt_fft_destroy": (None, [c.c_void_p]),
        "ovt_fft_execute": (c.c_size_t, [c.c_void_p, c.c_int, c.c_void_p, c.c_size_t, c.c_void_p, c.c_size_t]),
    })


@pytest.mark.parametrize("n,ok", [
    (16, True), (48, True), (80, True), (240, True), (1024, True), (1 << 26, True),
    (16 * 3 ** 12, True),  # 13 radices: the most PFFFT's setup can record
    (8, False), (24, False), (112, False), (1000, False), (1 << 27, False), (0, False),
    # 14 and 15 radices: PFFFT's setup would write past its factor table
    # (the 15-radix length crashed at construction).
    (16 * 3 ** 13, False), (16 * 2 * 3 ** 13, False), (17006112, False),
])
def test_pffft_length_rule(core, n, ok):
    assert core.ovt_pffft_qualifies(n) == ok


@pytest.mark.parametrize("ny,nx,parts", [
    (0, 16, 1), (0, 48, 1), (0, 1024, 1), (0, 8, 0), (0, 24, 0), (0, 112, 0), (0, 1000, 0),
    (16, 12, 0),   # 12 fails the rule; 12 is not a power of two
    (12, 16, 2),   # no PFFFT (12 fails), tiled transpose for the columns
    (32, 48, 1), (48, 32, 3), (0, 0, -1), (4, 0, -1), (0, (1 << 28) + 1, -1),
])
def test_plan_parts(core, ny, nx, parts):
    assert core.ovt_plan_parts(ny, nx) == parts


@pytest.mark.parametrize("kind,dtype", [(0, np.complex128), (1, np.complex64), (2, np.complex128), (3, np.complex64)])
def test_engine_short_capacity(core, kind, dtype):
    """An out_cap below n gets the first out_cap bins of the full transform."""
    st = core.ovt_fft_create(8, -1)
    try:
        x = cnoise(8, dtype)
        out = np.full(8, 5 + 5j, dtype)
        assert core.ovt_fft_execute(st, kind, x.ctypes.data, 8, out.ctypes.data, 2) == 2
        full = np.fft.fft(x.astype(np.complex128))
        assert np.allclose(out[:2], full[:2], rtol=0, atol=1e-5) and np.all(out[2:] == 5 + 5j)
        if kind < 2:
            # out-of-place executes never read past a short input
            assert core.ovt_fft_execute(st, kind, x.ctypes.data, 7, out.ctypes.data, 8) == 0
            assert np.all(out[2:] == 5 + 5j)
        else:
            # copy-then-transform into the scratch: beyond the 3 samples copied
            # it still holds the previous transform
            assert core.ovt_fft_execute(st, kind, x.ctypes.data, 3, out.ctypes.data, 2) == 2
            again = np.fft.fft(np.r_[x[:3].astype(np.complex128), full[3:]])
            assert np.allclose(out[:2], again[:2], rtol=0, atol=1e-4)
    finally:
        core.ovt_fft_destroy(st)


# ---- the small vectors --------------------------------------------------------------

def test_length_four_vectors():
    f = FFT(n=4, sign=-1)
    assert np.array_equal(f.execute_cf64([1, 0, 0, 0]), np.ones(4))
    assert np.array_equal(f.execute_cf32(np.ones(4, np.complex64)), [4, 0, 0, 0])
    b = FFT(n=4, sign=1)
    assert np.array_equal(b.execute_cf64([4, 0, 0, 0]), [4, 4, 4, 4])
    # forward then backward multiplies by n
    x = cnoise(4, np.complex128)
    assert np.allclose(b.execute_cf64(f.execute_cf64(x)), 4 * x, rtol=0, atol=1e-14)


@pytest.mark.parametrize("sign,forward", [(0, False), (7, False), (1, False), (-3, True), (-1, True)])
def test_sign_rule(sign, forward):
    f = FFT(n=16, sign=sign)
    assert f.sign == sign
    x = cnoise(16, np.complex128)
    expect = np.fft.fft(x) if forward else np.fft.ifft(x) * 16
    assert np.allclose(f.execute_cf64(x), expect, rtol=0, atol=1e-12)


def test_length_one_copies():
    f = FFT(n=1)
    assert f.execute_cf64([3 - 2j])[0] == 3 - 2j
    assert f.execute_cf32(np.array([1.5 + 0.25j], np.complex64))[0] == 1.5 + 0.25j
    assert f.execute_ci16(np.array([16384, -32768], np.int16))[0] == 0.5 - 1j


def test_ci8_full_scale():
    y = FFT(n=1).execute_ci8(np.array([-128, 127], np.int8))
    assert y[0] == complex(-1.0, 127 / 128)


def test_integer_inputs_zero_and_odd_length():
    f = FFT(n=1024)
    z = f.execute_ci16(np.zeros(2048, np.int16))
    assert z.dtype == np.complex64 and z.shape == (1024,) and not z.any()
    iq = RNG.integers(-2000, 2000, 2049).astype(np.int16)
    assert np.array_equal(f.execute_ci16(iq), f.execute_ci16(iq[:2048]))
    # any shape is read flat
    assert np.array_equal(f.execute_ci16(iq[:2048].reshape(32, 64)), f.execute_ci16(iq[:2048]))


def test_longer_input_uses_first_n():
    f = FFT(n=4)
    x = cnoise(8, np.complex64)
    y = f.execute_cf32(x)
    assert y.shape == (4,)
    assert np.array_equal(y, f.execute_cf32(x[:4]))
    # with out, the capacity needed is max(len(x), n)
    with pytest.raises(ValueError, match=r"^out has 4 elements, need >= 8$"):
        f.execute_cf32(x, np.zeros(4, np.complex64))
    assert np.array_equal(f.execute_cf32(x, np.zeros(8, np.complex64)), y)


def test_nthreads_ignored():
    x = cnoise(64, np.complex64)
    assert np.array_equal(FFT(n=64, nthreads=8).execute_cf32(x), FFT(n=64).execute_cf32(x))
    assert np.array_equal(FFT2D(ny=4, nx=16, nthreads=8).execute_cf32(x), FFT2D(ny=4, nx=16).execute_cf32(x))


# ---- capacity rule and copy-then-transform ------------------------------------------

@pytest.mark.parametrize("method", ["execute_cf32", "execute_inplace_cf32"])
def test_capacity_rule(method):
    f = FFT(n=4)
    x = np.ones(4, np.complex64)
    with pytest.raises(ValueError, match=r"^out has 3 elements, need >= 4$"):
        getattr(f, method)(x, np.zeros(3, np.complex64))
    out = np.full(6, 9 + 9j, np.complex64)
    y = getattr(f, method)(x, out)
    assert y.shape == (4,) and y.base is out and out.shape == (6,)
    assert np.array_equal(y, [4, 0, 0, 0])
    assert np.array_equal(out[4:], [9 + 9j, 9 + 9j])
    assert getattr(f, method + "_max_out")() == 4


@pytest.mark.parametrize("make,n", [(lambda: FFT(n=8), 8), (lambda: FFT2D(ny=2, nx=4), 8)])
@pytest.mark.parametrize("dtype", [np.complex128, np.complex64])
def test_inplace_long_input_leaves_rest_of_out_untouched(make, n, dtype):
    # Only the first N samples of a longer x are copied: out beyond N keeps
    # what it held, however long x and out are.
    f = make()
    method = getattr(f, "execute_inplace_cf64" if dtype == np.complex128 else "execute_inplace_cf32")
    x = cnoise(20, dtype)
    out = np.full(30, 5 - 3j, dtype)
    y = method(x, out)
    assert y.base is out and y.shape == (n,)
    assert np.array_equal(out[n:], np.full(30 - n, 5 - 3j, dtype))
    ref = np.fft.fft(x[:n]) if isinstance(f, FFT) else np.fft.fft2(x[:n].reshape(2, 4)).ravel()
    assert np.allclose(y, ref, rtol=0, atol=1e-5)


def test_inplace_short_input():
    f = FFT(n=8)
    x = np.array([1, 2, 3], np.complex128)
    # without out the result buffer starts zero-filled: zero padding
    assert np.allclose(f.execute_inplace_cf64(x), np.fft.fft(x, 8), rtol=0, atol=1e-12)
    # with out, the samples of out beyond len(x) enter the transform as they are
    out = np.arange(8).astype(np.complex128)
    y = f.execute_inplace_cf64(x, out)
    assert y.base is out
    assert np.allclose(y, np.fft.fft([1, 2, 3, 3, 4, 5, 6, 7]), rtol=0, atol=1e-12)
    # the 2-D engine alike
    g = FFT2D(ny=2, nx=4)
    assert np.allclose(g.execute_inplace_cf32(np.ones(3, np.complex64)),
                       np.fft.fft2(np.r_[np.ones(3), np.zeros(5)].reshape(2, 4)).ravel(), atol=1e-6)


@pytest.mark.parametrize("method", ["execute_cf64", "execute_cf32", "execute_ci16", "execute_ci8"])
def test_short_input_refused(method):
    f = FFT(n=16)
    if method.startswith("execute_ci"):
        dtype = np.int16 if method == "execute_ci16" else np.int8
        x = np.zeros(31, dtype)  # 15 pairs
        have = 15
    else:
        x = np.zeros(15, np.complex128 if method.endswith("64") else np.complex64)
        have = 15
    with pytest.raises(ValueError, match=r"^input has %d samples, need >= 16$" % have):
        getattr(f, method)(x)


def test_short_input_refused_2d():
    g = FFT2D(ny=4, nx=4)
    for method in ("execute_cf64", "execute_cf32"):
        with pytest.raises(ValueError, match=r"^input has 15 samples, need >= 16$"):
            getattr(g, method)(np.zeros(15, np.float32))


@pytest.mark.parametrize("method", ["execute_cf32", "execute_inplace_cf32"])
def test_out_aliasing_input(method):
    n = 64
    f = FFT(n=n)
    base = cnoise(2 * n, np.complex64)
    expect = f.execute_cf32(base[:n].copy())
    # the very same buffer
    buf = base[:n].copy()
    y = getattr(f, method)(buf, buf)
    assert np.shares_memory(y, buf) and np.array_equal(y, expect)
    # partly overlapping: out starts one sample into x
    buf = base.copy()
    y = getattr(f, method)(buf[:n], buf[1:n + 1])
    assert np.array_equal(y, expect)


# ---- 2-D ----------------------------------------------------------------------------

@pytest.mark.parametrize("sign", [-1, 1])
@pytest.mark.parametrize("kind", ["cf64", "cf32", "inplace_cf64", "inplace_cf32"])
@pytest.mark.parametrize("ny,nx", [(16, 12), (12, 16), (32, 48), (48, 32), (1, 16), (7, 1), (64, 64)])
def test_fft2d_matches_numpy(ny, nx, kind, sign):
    g = FFT2D(ny=ny, nx=nx, sign=sign)
    assert (g.ny, g.nx, g.sign) == (ny, nx, sign)
    dtype = np.complex128 if kind.endswith("cf64") else np.complex64
    x = cnoise(ny * nx, dtype).reshape(ny, nx)
    method = getattr(g, "execute_" + kind)
    y = method(x)
    assert y.shape == (ny * nx,) and y.dtype == dtype
    out = np.zeros(ny * nx + 3, dtype)
    assert np.array_equal(method(x, out), y)
    ref = reference2(x, ny, nx, sign)
    check_close(y, ref, 1e-12 if dtype == np.complex128 else 2 * bound32(ny * nx))
    assert getattr(g, "execute_" + kind + "_max_out")() == ny * nx


@pytest.mark.parametrize("ny,nx,pffft", [(16, 12, False), (12, 16, False), (32, 48, True), (48, 80, True)])
def test_fft2d_cf32_library(ny, nx, pffft):
    """Without PFFFT the row and column passes run in double precision, each
    narrowed to float32; with it the whole transform is single precision."""
    rng = np.random.default_rng(7)
    x = (rng.standard_normal(ny * nx) + 1j * rng.standard_normal(ny * nx)).astype(np.complex64)
    rows = np.fft.fft(x.reshape(ny, nx).astype(np.complex128), axis=1).astype(np.complex64)
    ref = np.fft.fft(rows.astype(np.complex128), axis=0).ravel()
    y = FFT2D(ny=ny, nx=nx).execute_cf32(x)
    frac = narrowed_fraction(y, ref)
    # The intermediate float32 rows make many column sums exact in double, so
    # numpy's twiddles (not exactly 0 or 1 where ours are) may tip a tie the
    # other way: a few percent of components differ on the pocketfft path.
    assert (frac < 0.5) if pffft else (frac > 0.75)
    y8 = FFT2D(ny=ny, nx=nx).execute_cf32(at_offset(x, 8), at_offset(np.zeros(ny * nx, np.complex64), 8))
    assert np.array_equal(y8, y)


def test_fft2d_impulse():
    x = np.zeros(16)
    x[0] = 1
    y = FFT2D(ny=4, nx=4).execute_cf64(x)
    assert y.shape == (16,) and np.array_equal(y, np.ones(16))


def test_fft2d_capacity_rule():
    g = FFT2D(ny=2, nx=2)
    x = np.array([1, 1, 1, 1], np.complex64)
    with pytest.raises(ValueError, match=r"^out has 3 elements, need >= 4$"):
        g.execute_cf32(x, np.zeros(3, np.complex64))
    out = np.full(5, 7, np.complex64)
    y = g.execute_cf32(x, out)
    assert y.base is out and np.array_equal(y, [4, 0, 0, 0]) and out[4] == 7


# ---- Python face: types, documentation, misuse --------------------------------------

def test_module_surface():
    assert FFT.__name__ == "FFT" and FFT2D.__name__ == "FFT2D"
    assert "spectral.FFT" in repr(FFT) and "spectral.FFT2D" in repr(FFT2D)
    assert spectral.__doc__.startswith(
        "Spectral transforms: reusable FFT and FFT2D engines (fixed length, pocketfft plans cached at "
        "construction) plus Corr / Corr2D cross-correlators and PSD power-spectrum estimators.\n")
    assert "from orvane import spectral" in spectral.__doc__
    for name in ("kaiser_enbw", "kaiser_window", "kaiser_beta_for_sidelobe", "hann_window",
                 "blackman_harris_window", "magnitude_db_cf32", "magnitude_db_cf64", "find_peaks_f32",
                 "obw_from_power", "noise_floor_db"):
        assert callable(getattr(spectral, name))
    f = FFT(n=8)
    assert f.execute_cf64.__doc__.startswith("execute_cf64(x, out) -> ndarray")
    assert f.execute_ci16.__doc__.startswith("execute_ci16(iq) -> ndarray")
    assert f.execute_cf64_max_out.__doc__.startswith("execute_cf64_max_out() -> int")
    assert f.reset.__doc__ == "No-op reset (plans are immutable after creation)."
    assert FFT.n.__doc__ == "Transform length (samples)."
    assert FFT.sign.__doc__ == "-1 forward, +1 inverse."
    assert FFT2D.ny.__doc__ == "Row count." and FFT2D.nx.__doc__ == "Column count."
    for doc in (FFT.__doc__, FFT2D.__doc__):
        assert "nthreads" in doc and "unnormalised" in doc and "construction" in doc
    with pytest.raises(TypeError):
        type("Sub", (FFT,), {})


def test_defaults_and_attributes():
    f = FFT()
    assert (f.n, f.sign) == (1024, -1)
    g = FFT2D()
    assert (g.ny, g.nx, g.sign) == (64, 64, -1)
    with pytest.raises(AttributeError):
        f.n = 5
    assert f.reset() is None and g.reset() is None
    assert np.array_equal(f.execute_cf32(np.ones(1024, np.complex64))[:2], [1024, 0])


@pytest.mark.parametrize("ctor,kw,msg", [
    (FFT, dict(n=0), r"n must be in \[1, 268435456\], got 0"),
    (FFT, dict(n=(1 << 28) + 1), r"n must be in \[1, 268435456\], got 268435457"),
    (FFT, dict(n=1 << 62), r"n must be in \[1, 268435456\], got 4611686018427387904"),
    (FFT2D, dict(ny=0, nx=4), r"ny must be in \[1, 268435456\], got 0"),
    (FFT2D, dict(ny=4, nx=0), r"nx must be in \[1, 268435456\], got 0"),
    (FFT2D, dict(ny=2 ** 64 - 1, nx=2 ** 64 - 1), r"ny must be in \[1, 268435456\], got 18446744073709551615"),
    (FFT2D, dict(ny=1 << 20, nx=1 << 20), r"ny \* nx must be in \[1, 268435456\], got 1048576 \* 1048576"),
    (FFT2D, dict(ny=1 << 32, nx=1 << 32), r"ny must be in \[1, 268435456\], got 4294967296"),
    (FFT2D, dict(ny=(1 << 14) + 1, nx=1 << 14), r"ny \* nx must be in \[1, 268435456\], got 16385 \* 16384"),
    (FFT, dict(sign=1 << 31), r"sign must be in \[-2147483648, 2147483647\], got 2147483648"),
    (FFT2D, dict(nthreads=-(1 << 40)), r"nthreads must be in \[-2147483648, 2147483647\], got -1099511627776"),
])
def test_hostile_sizes(ctor, kw, msg):
    with pytest.raises(ValueError, match="^%s$" % msg):
        ctor(**kw)


@pytest.mark.parametrize("ctor,kw", [
    (FFT, dict(n=2 ** 64 + 16)), (FFT, dict(n=-(2 ** 64) + 8)), (FFT, dict(n=-1)), (FFT, dict(n=2 ** 200)),
    (FFT2D, dict(ny=2 ** 64 + 4, nx=4)), (FFT2D, dict(ny=4, nx=2 ** 64 + 4)), (FFT2D, dict(ny=-1, nx=4)),
    (FFT2D, dict(ny=4, nx=-(2 ** 64) + 4)),
])
def test_sizes_beyond_u64_raise_instead_of_wrapping(ctor, kw):
    with pytest.raises(ValueError, match="^%s must be in " % next(iter(k for k, v in kw.items() if v != 4))):
        ctor(**kw)


def test_size_arguments_accept_index_objects():
    class Eight:
        def __index__(self):
            return 8
    assert FFT(n=Eight()).n == 8 and FFT(n=np.uint64(2 ** 64 - 1) // np.uint64(2 ** 59)).n == 31
    assert (FFT2D(ny=Eight(), nx=np.int16(4)).ny, FFT2D(ny=Eight(), nx=np.int16(4)).nx) == (8, 4)
    with pytest.raises(TypeError):
        FFT(n=8.0)


def test_bad_arguments():
    f = FFT(n=4)
    with pytest.raises(TypeError):
        FFT(n="4")
    with pytest.raises(TypeError):
        f.execute_cf32(np.zeros(4, np.complex128))  # not a safe cast
    assert f.execute_cf32([1, 0, 0, 0]).dtype == np.complex64  # a list is converted
    with pytest.raises(TypeError):
        f.execute_ci8(np.zeros(8, np.int16))
    with pytest.raises(TypeError):
        f.execute_ci16(np.zeros(8, np.int16), None)  # exactly one argument
    with pytest.raises(TypeError):
        f.execute_ci16(iq=np.zeros(8, np.int16))  # positional only
    with pytest.raises(TypeError):
        f.execute_ci8()
    x = np.ones(4, np.complex64)
    msg = r"^out must be a writable, C-contiguous ndarray of the output dtype$"
    ro = np.zeros(4, np.complex64)
    ro.flags.writeable = False
    bad_outs = [ro, np.zeros(4, np.complex128), np.zeros(8, np.complex64)[::2],
                np.zeros((2, 4), np.complex64, order="F"), [0, 0, 0, 0],
                np.zeros(4, np.dtype(np.complex64).newbyteorder())]
    for out in bad_outs:
        with pytest.raises(TypeError, match=msg):
            f.execute_cf32(x, out)
    assert np.array_equal(f.execute_cf32(x, None), [4, 0, 0, 0])


def test_destroyed():
    f = FFT(n=8)
    with f as same:
        assert same is f
    for call in (lambda: f.execute_cf64(np.zeros(8)), lambda: f.execute_cf32(np.zeros(8, np.complex64)),
                 lambda: f.execute_inplace_cf64(np.zeros(8)), lambda: f.execute_ci16(np.zeros(16, np.int16)),
                 lambda: f.execute_ci8("not even an array"), lambda: f.execute_cf32_max_out(),
                 lambda: f.reset(), lambda: f.n, lambda: f.sign,
                 lambda: f.execute_ci16(), lambda: f.execute_ci8(1, 2), lambda: f.execute_cf64()):
        with pytest.raises(RuntimeError, match="^destroyed$"):
            call()
    assert f.destroy() is None and f.destroy() is None
    assert f.__exit__(None, None, None) is None
    assert f.__enter__() is f
    g = FFT2D(ny=4, nx=4)
    g.destroy()
    for call in (lambda: g.execute_cf32(np.zeros(16, np.complex64)), lambda: g.ny, lambda: g.nx,
                 lambda: g.execute_inplace_cf32_max_out()):
        with pytest.raises(RuntimeError, match="^destroyed$"):
            call()


def test_reinitialise():
    f = FFT(n=8)
    f.__init__(n=16)
    assert f.n == 16 and f.execute_cf64(np.ones(16))[0] == 16
    with pytest.raises(TypeError):
        f.__init__(n="x")
    assert f.n == 16  # a parse failure keeps the record
    with pytest.raises(ValueError, match="^n must be in"):
        f.__init__(n=0)
    assert f.n == 16  # so does a refused argument


# ---- exhausted memory ------------------------------------------------------------
_STARVED = r"""
import resource, sys
sys.path.insert(0, %r)
import numpy as np
from orvane import spectral
n = 1 << 22
f = spectral.FFT(n)
x = np.ones(n, np.complex128)
out = np.empty(n, np.complex128)
f.execute_cf64(x, out)
pages = int(open("/proc/self/statm").read().split()[0])
limit = pages * resource.getpagesize() + (16 << 20)
resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
f.execute_cf64(x, out)                  # pocketfft's own scratch cannot be had
print(bool(np.isnan(out).all()))
"""


@pytest.mark.skipif(SANITIZED, reason="the sanitizer runtime reserves address space of its own")
def test_failed_transform_is_nan_not_garbage():
    import subprocess
    import sys
    from conftest import BUILD
    r = subprocess.run([sys.executable, "-c", _STARVED % BUILD], capture_output=True, text=True, timeout=60)
    assert r.stdout.strip() == "True", r.stdout + r.stderr


# Builds an engine under address-space limits a little above what the process
# holds: around the least limit at which construction succeeds, the PFFFT
# setup (made after the required pocketfft parts) cannot get its memory. Each
# engine must then run on pocketfft or raise MemoryError, never crash.
_STARVED_SETUP = r"""
import resource, sys
sys.path.insert(0, %r)
import numpy as np
from orvane import spectral
soft0, hard0 = resource.getrlimit(resource.RLIMIT_AS)

def build(make, headroom):
    vm = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
    resource.setrlimit(resource.RLIMIT_AS, (vm + headroom, hard0))
    try:
        return make()
    except MemoryError:
        return None
    finally:
        resource.setrlimit(resource.RLIMIT_AS, (soft0, hard0))

def starve(make, shape, step):
    lo, hi = 0, 1 << 30
    while hi - lo > step:
        mid = (lo + hi) // 2
        if build(make, mid) is None:
            lo = mid
        else:
            hi = mid
    x = np.zeros(shape, np.complex64)
    x.flat[1] = 1
    for extra in range(0, 8 * step, step):
        f = build(make, hi + extra)
        if f is not None and not np.allclose(f.execute_cf32(x).reshape(shape), np.fft.fftn(x), atol=1e-3):
            print("wrong result")
    print("ok")

starve(lambda: spectral.FFT(1 << 18), (1 << 18,), 64 << 10)
starve(lambda: spectral.FFT2D(16, 1 << 14), (16, 1 << 14), 16 << 10)
"""


@pytest.mark.skipif(SANITIZED, reason="the sanitizer runtime reserves address space of its own")
def test_pffft_setup_without_memory_falls_back():
    import os
    import subprocess
    import sys
    from conftest import BUILD
    # A fixed mmap threshold makes every large block count against the limit.
    env = dict(os.environ, MALLOC_MMAP_THRESHOLD_="65536")
    r = subprocess.run([sys.executable, "-c", _STARVED_SETUP % BUILD], capture_output=True, text=True,
                       timeout=120, env=env)
    assert r.returncode == 0 and r.stdout.split() == ["ok", "ok"], (r.returncode, r.stdout, r.stderr[-2000:])
