"""The 2-D FFT correlator Corr2D of orvane.spectral: the general path, the
single-row fast path and lag mode against NumPy's 2-D FFTs, direct sums and
scipy.signal.resample."""
import struct

import numpy as np
import pytest
import scipy.signal

from conftest import blob_set, header_variants

spectral = pytest.importorskip("orvane.spectral")
Corr2D = spectral.Corr2D

RNG = np.random.default_rng(5105)
C64 = np.complex64


def cnoise(*shape):
    return (RNG.standard_normal(shape) + 1j * RNG.standard_normal(shape)).astype(C64)


def single_row(ny, nx):
    r = np.zeros((ny, nx), C64)
    r[0] = cnoise(nx)
    return r


def fft_oracle(frames, ref):
    """Sum over frames of ifft2(fft2(x) conj(fft2(ref))), in double."""
    R = np.conj(np.fft.fft2(ref.astype(np.complex128)))
    return sum(np.fft.ifft2(np.fft.fft2(x.astype(np.complex128)) * R) for x in frames)


def direct_column(frames, ref, col):
    """R(i, col) = sum_f sum_{p,q} conj(ref[p][q]) x_f[(p + i) mod ny][(q + col) mod nx]."""
    ny, nx = ref.shape
    out = np.zeros(ny, np.complex128)
    for x in frames:
        x = x.astype(np.complex128)
        for i in range(ny):
            out[i] += np.sum(np.conj(ref) * np.roll(np.roll(x, -i, 0), -col, 1))
    return out


def check_close(y, ref, n):
    tol = 8 * np.finfo(np.float32).eps * max(1.0, np.log2(n)) * np.max(np.abs(ref))
    assert np.max(np.abs(np.asarray(y) - ref)) <= tol


SHAPES = [(1, 1), (4, 4), (3, 5), (8, 12), (16, 16), (16, 48)]


@pytest.mark.parametrize("shape", SHAPES)
@pytest.mark.parametrize("kind", ["general", "single-row"])
@pytest.mark.parametrize("dwell", [1, 2])
def test_map_matches_numpy(shape, kind, dwell):
    ny, nx = shape
    ref = cnoise(ny, nx) if kind == "general" else single_row(ny, nx)
    frames = [cnoise(ny, nx) for _ in range(dwell)]
    c = Corr2D(ref, dwell=dwell)
    assert c.n_out == ny * nx
    outs = [c.execute(x) for x in frames]
    assert all(o is None for o in outs[:-1]) and c.count == 0
    y = outs[-1]
    assert y.dtype == C64 and y.shape == (ny * nx,)
    check_close(y, fft_oracle(frames, ref).ravel(), ny * nx)


@pytest.mark.parametrize("shape, col", [((4, 4), 1), ((5, 7), 0), ((5, 7), 6), ((3, 16), 9)])
def test_lag_mode_direct_sum(shape, col):
    ny, nx = shape
    ref = single_row(ny, nx)
    frames = [cnoise(ny, nx) for _ in range(3)]
    c = Corr2D(ref, dwell=3, col_out=col)
    assert (c.n_out, c.col_out, c.execute_max_out()) == (ny, col, ny)
    for x in frames[:-1]:
        assert c.execute(x) is None
    y = c.execute(frames[-1])
    want = direct_column(frames, ref, col)
    check_close(y, want, nx)
    # The same column of the full map.
    full = Corr2D(ref, dwell=3)
    for x in frames[:-1]:
        full.execute(x)
    check_close(y, full.execute(frames[-1]).reshape(ny, nx)[:, col], nx)


@pytest.mark.parametrize("shape, grid", [
    ((4, 4), (8, 8)), ((4, 6), (4, 12)), ((5, 3), (10, 9)), ((6, 5), (12, 5)), ((16, 16), (32, 64)),
])
@pytest.mark.parametrize("kind", ["general", "single-row"])
def test_interpolated_grid_matches_scipy_resample(shape, grid, kind):
    ny, nx = shape
    ny_out, nx_out = grid
    ref = cnoise(ny, nx) if kind == "general" else single_row(ny, nx)
    x = cnoise(ny, nx)
    native = Corr2D(ref).execute(x).reshape(ny, nx).astype(np.complex128)
    c = Corr2D(ref, ny_out=ny_out, nx_out=nx_out)
    assert (c.ny_out, c.nx_out, c.n_out) == (ny_out, nx_out, ny_out * nx_out)
    y = c.execute(x).reshape(ny_out, nx_out)
    want = scipy.signal.resample(scipy.signal.resample(native, ny_out, axis=0), nx_out, axis=1)
    check_close(y, want, ny_out * nx_out)
    fy, fx = ny_out // ny, nx_out // nx
    if ny_out % ny == 0 and nx_out % nx == 0:
        check_close(y[::fy, ::fx], native, ny * nx)


@pytest.mark.parametrize("ref, frames, kw, want", [
    ([[1, 0], [0, 0]], [[1, 1, 1, 1]] * 2, {"dwell": 2}, [2, 2, 2, 2]),
    ([[1, 0], [0, 2]], [[1, 2, 3, 4]], {}, [9, 8, 7, 6]),
    ([[1, 2, 0, 0]] + [[0] * 4] * 3, [[0, 1, 1, 0] * 4], {"col_out": 1}, [3, 3, 3, 3]),
])
def test_small_vectors(ref, frames, kw, want):
    c = Corr2D(np.array(ref, C64), **kw)
    for x in frames[:-1]:
        assert c.execute(np.array(x, C64)) is None
    np.testing.assert_allclose(c.execute(np.array(frames[-1], C64)), want, atol=1e-5)


def test_single_row_with_larger_row_count_uses_the_general_grid():
    c = Corr2D(single_row(4, 8), ny_out=8)
    assert c.n_out == 2 * 4 * 8


@pytest.mark.parametrize("row1, ok", [(-0.0, True), (0.0, True), (1e-30, False), (np.nan, False)])
def test_zero_rows_decide_lag_mode(row1, ok):
    ref = single_row(3, 4)
    ref[1, 2] = row1
    if ok:
        assert Corr2D(ref, col_out=0).n_out == 3
    else:
        with pytest.raises(ValueError, match="^col_out >= 0 needs a reference whose rows beyond the first are zero$"):
            Corr2D(ref, col_out=0)


@pytest.mark.parametrize("kw, msg", [
    ({"col_out": 8}, r"col_out must be in \[0, 7\] or negative \(the whole map\), got 8"),
    ({"col_out": 0, "nx_out": 16}, r"col_out >= 0 needs the native output grid \(ny_out 0 or 4, nx_out 0 or 8\)"),
    ({"dwell": 0}, r"dwell must be in \[1, 18446744073709551615\], got 0"),
    ({"ny_out": 3}, r"ny_out must be in \[4, 268435456\] or 0 \(native\), got 3"),
    ({"nx_out": 7}, r"nx_out must be in \[8, 268435456\] or 0 \(native\), got 7"),
    ({"ny_out": 1 << 32, "nx_out": 1 << 32}, r"ny_out must be in \[0, 268435456\], got 4294967296"),  # would wrap
    ({"ny_out": 1 << 20, "nx_out": 1 << 20}, r"ny_out \* nx_out must be in \[1, 268435456\], got 1048576 \* 1048576"),
    ({"col_out": 1 << 31}, r"col_out must be in \[-2147483648, 2147483647\], got 2147483648"),
])
def test_create_refused(kw, msg):
    with pytest.raises(ValueError, match="^%s$" % msg):
        Corr2D(single_row(4, 8), **kw)


def test_general_reference_refuses_lag_mode():
    with pytest.raises(ValueError, match="^col_out >= 0 needs a reference whose rows beyond the first are zero$"):
        Corr2D(cnoise(4, 8), col_out=0)


@pytest.mark.parametrize("ref", [np.ones(8, C64), np.ones((2, 2, 2), C64), 1 + 0j])
def test_ref_must_be_2d(ref):
    with pytest.raises(ValueError, match=r"ref must be a 2-D \(ny, nx\) array"):
        Corr2D(ref)


@pytest.mark.parametrize("kw", [{"ny_out": 1 << 64}, {"nx_out": -1}, {"dwell": (1 << 64) + 1}])
def test_sizes_beyond_u64_raise(kw):
    with pytest.raises(ValueError, match="^%s must be in " % next(iter(kw))):
        Corr2D(single_row(2, 2), **kw)


def test_frame_shape_is_read_flat():
    ref, x = cnoise(4, 6), cnoise(4, 6)
    np.testing.assert_array_equal(Corr2D(ref).execute(x), Corr2D(ref).execute(x.ravel()))


def test_short_frame_refused():
    c = Corr2D(cnoise(4, 4))
    with pytest.raises(ValueError, match="input has 15 samples, need >= 16"):
        c.execute(cnoise(15))


def test_out_family_b0():
    c = Corr2D(cnoise(4, 4), dwell=2, ny_out=8, nx_out=8)
    out = np.full(70, 5, C64)
    assert c.execute(cnoise(16), out) is None
    y = c.execute(cnoise(16), out)
    assert y.shape == (64,) and y.ctypes.data == out.ctypes.data and np.all(out[64:] == 5)
    with pytest.raises(ValueError, match="out has 63 elements, need >= 64"):
        c.execute(cnoise(16), np.zeros(63, C64))


def test_attributes():
    c = Corr2D(single_row(3, 5), dwell=4, nthreads=3, col_out=2)
    assert (c.ny, c.nx, c.ny_out, c.nx_out, c.n_out, c.dwell, c.count, c.col_out) == (3, 5, 3, 5, 3, 4, 0, 2)
    assert Corr2D.execute.__doc__.startswith("execute(x, out) -> ndarray")
    assert "Output column, or < 0 for the full map." in Corr2D.col_out.__doc__


@pytest.mark.parametrize("kw", [{}, {"col_out": 2}, {"ny_out": 8, "nx_out": 10}])
def test_blob_continues_bit_identically(kw):
    ref = single_row(4, 5) if "col_out" in kw else cnoise(4, 5)
    frames = [cnoise(4, 5) for _ in range(7)]
    a = Corr2D(ref, dwell=3, **kw)
    for x in frames[:2]:
        a.execute(x)
    blob = a.get_state()
    assert len(blob) == a.state_bytes() == 24 + 8 * 20
    assert blob[:4] == b"CR2D" and struct.unpack_from("<HBBIIQ", blob, 4) == (1, 1, 0, len(blob), 0, 2)
    b = Corr2D(ref, dwell=3, **kw)
    b.set_state(blob)
    for x in frames[2:]:
        ya, yb = a.execute(x), b.execute(x)
        assert (ya is None) == (yb is None)
        if ya is not None:
            np.testing.assert_array_equal(ya, yb)


def test_hostile_blobs_leave_the_object_unchanged():
    c = Corr2D(cnoise(3, 4), dwell=2)
    c.execute(cnoise(12))
    good = c.get_state()
    bad = header_variants(good) + [("count == dwell", blob_set(good, 16, "Q", 2)),
                                   ("count huge", blob_set(good, 16, "Q", (1 << 64) - 1))]
    for name, blob in bad:
        with pytest.raises(ValueError, match="state blob size mismatch|set_state rejected the blob"):
            c.set_state(blob)
        assert c.get_state() == good, name
    with pytest.raises(ValueError, match="state blob size mismatch"):
        c.set_state(Corr2D(cnoise(4, 4)).get_state())


def test_destroyed_and_reinit():
    with Corr2D(cnoise(2, 2)) as c:
        pass
    with pytest.raises(RuntimeError, match="destroyed"):
        c.execute(cnoise(4))
    with pytest.raises(RuntimeError, match="destroyed"):
        c.col_out
    c.__init__(single_row(2, 3), col_out=1)
    assert c.n_out == 2
