"""Interleaver and Deinterleaver: the permutation against a reshape/transpose
oracle, burst spreading across Reed-Solomon codewords, the whole-block rule,
overlapping buffers and misuse of the Python face."""
import numpy as np
import pytest

from orvane import coding

OPS = ["interleave", "deinterleave", "deinterleave_soft"]


def oracle(x, a, b, u):
    """Each block of a x b units written by rows, read by columns."""
    return np.asarray(x).reshape(-1, a, b, u).transpose(0, 2, 1, 3).reshape(-1)


def call(il, op, x, **kw):
    dtype = np.float32 if op.endswith("soft") else np.uint8
    return getattr(il, op)(np.asarray(x, dtype), **kw)


@pytest.mark.parametrize("rows,cols,unit", [
    (3, 4, 1), (1, 7, 1), (5, 1, 3), (4, 255, 8), (7, 13, 2), (16, 16, 1), (2, 3, 5), (17, 33, 1), (20, 36, 4),
    (32, 48, 1), (5, 9, 16), (6, 7, 8), (9, 4, 32),
])
def test_matches_reshape_transpose_oracle(rows, cols, unit):
    il = coding.Interleaver(rows=rows, cols=cols, unit_bits=unit)
    rng = np.random.default_rng(rows * 100 + cols)
    blocks = 3
    x = rng.integers(0, 256, blocks * il.block_bits, dtype=np.uint8)
    y = il.interleave(x)
    np.testing.assert_array_equal(y, oracle(x, rows, cols, unit))
    np.testing.assert_array_equal(il.deinterleave(y), x)
    np.testing.assert_array_equal(il.deinterleave(x), oracle(x, cols, rows, unit))
    soft = rng.standard_normal(blocks * il.block_bits).astype(np.float32)
    soft[::7] = np.nan  # values pass untouched, NaN included
    d = il.deinterleave_soft(soft)
    np.testing.assert_array_equal(d, oracle(soft, cols, rows, unit))
    rx = coding.Deinterleaver(rows=rows, cols=cols, unit_bits=unit)
    np.testing.assert_array_equal(rx.deinterleave(y), x)
    np.testing.assert_array_equal(rx.deinterleave_soft(y.astype(np.float32)), x.astype(np.float32))


def test_documented_vectors():
    il = coding.Interleaver(rows=3, cols=4)
    assert (il.block_bits, il.burst_len, il.separation) == (12, 3, 4)
    y = il.interleave(np.arange(12, dtype=np.uint8))
    assert y.tolist() == [0, 4, 8, 1, 5, 9, 2, 6, 10, 3, 7, 11]
    assert il.deinterleave(y).tolist() == list(range(12))
    assert coding.Deinterleaver(rows=3, cols=4).deinterleave(y).tolist() == list(range(12))
    soft = coding.Interleaver(rows=2, cols=3).deinterleave_soft(np.arange(1, 7, dtype=np.float32))
    assert soft.dtype == np.float32 and soft.tolist() == [1, 3, 5, 2, 4, 6]
    units = coding.Interleaver(rows=2, cols=2, unit_bits=2)
    a0, a1, b0, b1, c0, c1, d0, d1 = range(10, 18)
    assert units.interleave([a0, a1, b0, b1, c0, c1, d0, d1]).tolist() == [a0, a1, c0, c1, b0, b1, d0, d1]
    two = il.interleave(np.arange(24, dtype=np.uint8))
    assert two.tolist() == y.tolist() + (y + 12).tolist()  # independent blocks
    sq = coding.Interleaver(rows=4, cols=4)
    x = np.arange(16, dtype=np.uint8)
    np.testing.assert_array_equal(sq.interleave(x), sq.deinterleave(x))


def test_burst_spreads_across_reed_solomon_codewords():
    """Four RS(255,223) codewords, octets interleaved as 8 one-bit elements:
    a wire burst of 16 octets per codeword is corrected; uninterleaved, it is not."""
    rs = coding.ReedSolomon(32)
    rng = np.random.default_rng(8)
    words = np.stack([rs.encode(rng.integers(0, 256, 223, dtype=np.uint8)) for _ in range(4)])
    bits = np.unpackbits(words.reshape(-1))
    il = coding.Interleaver(rows=4, cols=255, unit_bits=8)
    assert il.burst_len == 4 and il.separation == 255
    wire = il.interleave(bits)
    start = 8 * 301
    burst = slice(start, start + 8 * 16 * il.burst_len)  # 64 octets on the wire
    wire[burst] ^= 1
    rx = np.packbits(coding.Deinterleaver(rows=4, cols=255, unit_bits=8).deinterleave(wire)).reshape(4, 255)
    for w, r in zip(words, rx):
        assert np.count_nonzero(w != r) == 16
        assert rs.decode(r) == 16 and np.array_equal(r, w)
    plain = bits.copy()
    plain[burst] ^= 1
    hit = np.packbits(plain).reshape(4, 255)
    assert min(rs.decode(h) for h in hit) == -1
    # Any run of burst_len consecutive wire units touches each codeword once.
    idx = coding.Interleaver(rows=5, cols=9).interleave(np.arange(45, dtype=np.uint8))
    for s in range(0, 45 - 5 + 1):
        assert sorted(idx[s:s + 5] // 9) == sorted(set(idx[s:s + 5] // 9))


@pytest.mark.parametrize("op", OPS)
@pytest.mark.parametrize("n", [13, 0, 11, 25])
def test_partial_blocks_raise_and_write_nothing(op, n):
    il = coding.Interleaver(rows=3, cols=4)
    out = np.full(30, 7, np.float32 if op.endswith("soft") else np.uint8)
    msg = r"^%s: length %d is not a whole number of blocks of block_bits = 12$" % (op, n)
    with pytest.raises(ValueError, match=msg):
        call(il, op, np.arange(n), out=out)
    assert (out == 7).all()
    with pytest.raises(ValueError, match=msg):
        call(il, op, np.arange(n))


@pytest.mark.parametrize("op", OPS)
def test_out_capacity_and_views(op):
    il = coding.Interleaver(rows=3, cols=4)
    dtype = np.float32 if op.endswith("soft") else np.uint8
    with pytest.raises(ValueError, match=r"^out has 11 elements, need >= 12$"):
        call(il, op, np.arange(12), out=np.zeros(11, dtype))
    out = np.full(20, 9, dtype)
    r = call(il, op, np.arange(12), out=out)
    assert r.base is out and len(r) == 12 and (out[12:] == 9).all()
    np.testing.assert_array_equal(r, call(il, op, np.arange(12)))
    with pytest.raises(TypeError, match="out must be a writable, C-contiguous ndarray of the output dtype"):
        call(il, op, np.arange(12), out=np.zeros(12, np.float64))
    assert getattr(il, op + "_max_out")(32) == 32 and getattr(il, op + "_max_out")(-1) == 0
    # 2-D input is one flat sequence.
    np.testing.assert_array_equal(call(il, op, np.arange(12).reshape(3, 4)), call(il, op, np.arange(12)))


@pytest.mark.parametrize("op", OPS)
@pytest.mark.parametrize("offset", [0, 1, 5, -3])
def test_out_overlapping_x_reads_the_input_first(op, offset):
    """A permutation cannot run in place: an input that overlaps out is copied first."""
    il = coding.Interleaver(rows=3, cols=4, unit_bits=2)
    dtype = np.float32 if op.endswith("soft") else np.uint8
    buf = np.zeros(40, dtype)
    base = 10
    x = buf[base:base + 24]
    x[:] = np.arange(1, 25)
    want = call(il, op, x.copy())
    out = buf[base + offset:base + offset + 24]
    r = getattr(il, op)(x, out=out)
    np.testing.assert_array_equal(r, want)


def test_input_rules():
    il = coding.Interleaver(rows=3, cols=4)
    with pytest.raises(TypeError):
        il.deinterleave_soft(np.zeros(12, np.float64))  # not a safe cast
    with pytest.raises(TypeError):
        il.interleave(np.zeros(12, np.int16))
    assert il.interleave(list(range(12))).tolist() == [0, 4, 8, 1, 5, 9, 2, 6, 10, 3, 7, 11]
    assert il.deinterleave_soft(np.arange(12, dtype=np.uint8)).dtype == np.float32  # safe cast up

    class Sly:
        def __array__(self, dtype=None, copy=None):
            il.destroy()
            return np.zeros(12, np.uint8)
    with pytest.raises(RuntimeError, match="^destroyed$"):
        il.interleave(Sly())


BIG = 2 ** 63 - 1
PRODUCT = "rows * cols * unit_bits must be in [1, %d] (the longest array), got %%d * %%d * %%d" % BIG


@pytest.mark.parametrize("kw,text", [
    (dict(), "rows must be in [1, %d], got 0" % BIG),
    (dict(cols=4), "rows must be in [1, %d], got 0" % BIG),
    (dict(rows=3), "cols must be in [1, %d], got 0" % BIG),
    (dict(rows=3, cols=4, unit_bits=0), "unit_bits must be in [1, %d], got 0" % BIG),
    (dict(rows=2 ** 32, cols=2 ** 32), PRODUCT % (2 ** 32, 2 ** 32, 1)),
    (dict(rows=2 ** 32, cols=2 ** 16, unit_bits=2 ** 16), PRODUCT % (2 ** 32, 2 ** 16, 2 ** 16)),
    (dict(rows=2 ** 62, cols=2), PRODUCT % (2 ** 62, 2, 1)),
    # Sizes are checked at full width: never reduced modulo 2**64.
    (dict(rows=-1, cols=1), "rows must be in [1, %d], got -1" % BIG),
    (dict(rows=3 + 2 ** 64, cols=4), "rows must be in [1, %d], got %d" % (BIG, 3 + 2 ** 64)),
    (dict(rows=2 ** 64, cols=1), "rows must be in [1, %d], got %d" % (BIG, 2 ** 64)),
    (dict(rows=3, cols=4, unit_bits=-2), "unit_bits must be in [1, %d], got -2" % BIG),
])
@pytest.mark.parametrize("T", ["Interleaver", "Deinterleaver"])
def test_unusable_geometries_refused(T, kw, text):
    with pytest.raises(ValueError) as ei:
        getattr(coding, T)(**kw)
    assert str(ei.value) == text


def test_arguments_and_attributes():
    il = coding.Interleaver(rows=2 ** 63 - 1, cols=1)  # the longest array's length
    assert il.rows == il.block_bits == 2 ** 63 - 1 and il.unit_bits == 1
    il = coding.Interleaver(3, 4, 2)
    assert (il.rows, il.cols, il.unit_bits, il.block_bits, il.burst_len, il.separation) == (3, 4, 2, 24, 3, 4)
    with pytest.raises(AttributeError):
        il.rows = 5
    with pytest.raises(TypeError):
        coding.Interleaver(3.0, 4)
    il.reset()
    assert il.block_bits == 24


@pytest.mark.parametrize("T", ["Interleaver", "Deinterleaver"])
def test_lifecycle_and_type_face(T):
    cls = getattr(coding, T)
    with cls(rows=3, cols=4) as il:
        assert il.deinterleave(np.arange(12, dtype=np.uint8)).tolist() == [0, 3, 6, 9, 1, 4, 7, 10, 2, 5, 8, 11]
    calls = [il.reset, lambda: il.deinterleave(np.zeros(12, np.uint8)), lambda: il.deinterleave_max_out(1),
             lambda: il.deinterleave_soft(np.zeros(12, np.float32)), lambda: il.deinterleave_soft_max_out(1),
             lambda: il.rows, lambda: il.block_bits, lambda: il.burst_len, lambda: il.separation]
    if T == "Interleaver":
        calls += [lambda: il.interleave(np.zeros(12, np.uint8)), lambda: il.interleave_max_out(1)]
    for c in calls:
        with pytest.raises(RuntimeError, match="^destroyed$"):
            c()
    assert il.destroy() is None
    il.__init__(rows=2, cols=2)
    assert il.block_bits == 4
    with pytest.raises(ValueError):
        il.__init__(rows=0, cols=2)
    assert il.block_bits == 4  # refused before anything was created: the record stays
    assert hasattr(cls, "interleave") == (T == "Interleaver")
    for name in ("get_state", "set_state", "state_bytes", "set_telemetry"):
        assert not hasattr(cls, name)
    assert repr(cls).endswith("'coding.%s'>" % T)
    assert cls.__doc__.startswith("Build an interleaver over a rows x cols block of unit_bits units." if T == "Interleaver"
                                  else "The RECEIVE face of the same interleaver.")
    assert cls.__exit__.__doc__ == "Exit a context manager, releasing the Interleaver."
    assert cls.reset.__doc__.splitlines()[0] == "No-op; an interleaver carries nothing between calls."
    for m in ["deinterleave", "deinterleave_soft"] + (["interleave"] if T == "Interleaver" else []):
        assert getattr(cls, m).__doc__.splitlines()[0] == "%s(x, out) -> ndarray" % m
        assert getattr(cls, m + "_max_out").__doc__.splitlines()[0] == "%s_max_out(n_in) -> int" % m
    assert cls.rows.__doc__.startswith("Interleaving depth -- codewords interleaved.")
    assert cls.cols.__doc__.startswith("Units per codeword.")
    assert cls.unit_bits.__doc__.startswith("Bits per interleaved unit; 1 interleaves bits, 8 octets.")
    assert cls.block_bits.__doc__.startswith(
        "Bits in one block -- `rows * cols * unit_bits`. Every call takes a whole multiple of this.")


def test_module_lists_the_five_types_in_order():
    names = [n for n in vars(coding) if n[0].isupper()]
    assert names == ["ConvEncoder", "Viterbi", "ReedSolomon", "Interleaver", "Deinterleaver"]
