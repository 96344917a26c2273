"""ConvEncoder and the coding module: encoding against a NumPy convolution,
the fixed vectors, chunking, the "CVEN" blob and misuse of the Python face."""
import struct

import numpy as np
import pytest

from conftest import blob_set
from orvane import coding

K7 = [0o171, 0o133]
VEC_IN = np.array([1, 0, 1, 1, 0, 0, 1, 0], np.uint8)
VEC_OUT = [1, 1, 1, 0, 0, 0, 1, 0, 0, 1, 0, 1, 1, 1, 1, 1]


def reference_encode(bits, poly, k, invert):
    """Each output is the modulo-2 convolution of the bits with the taps of
    its polynomial (bit k-1 = current bit), complemented where invert says."""
    bits = np.asarray(bits, np.int64) & 1
    outs = []
    for j, p in enumerate(poly):
        taps = np.array([(p >> (k - 1 - i)) & 1 for i in range(k)], np.int64)
        y = np.convolve(bits, taps)[:len(bits)] % 2
        outs.append(y ^ ((invert >> j) & 1))
    return np.stack(outs, axis=1).reshape(-1).astype(np.uint8)


def random_code(rng):
    k = int(rng.integers(2, 10))
    n = int(rng.integers(1, 7))
    poly = [int(p) for p in rng.integers(1, 1 << k, n)]
    return poly, k, int(rng.integers(0, 1 << 32))


def reg_of(enc):
    return struct.unpack_from("<I", enc.get_state(), 16)[0]


def test_fixed_vector_and_register():
    e = coding.ConvEncoder(K7, k=7)
    assert e.encode(VEC_IN).tolist() == VEC_OUT
    assert reg_of(e) == 19


def test_inversion_mask_complements_its_output():
    e = coding.ConvEncoder(K7, k=7, invert=0x2)
    assert e.encode(np.zeros(8, np.uint8)).tolist() == [0, 1] * 8


@pytest.mark.parametrize("seed", range(12))
def test_matches_numpy_convolution(seed):
    rng = np.random.default_rng(seed)
    poly, k, invert = random_code(rng)
    bits = rng.integers(0, 2, 300, dtype=np.uint8)
    e = coding.ConvEncoder(poly, k=k, invert=invert)
    # Fed in random pieces: the register carries across calls.
    cuts = np.sort(rng.integers(0, len(bits), 4))
    got = np.concatenate([e.encode(c) for c in np.split(bits, cuts)])
    np.testing.assert_array_equal(got, reference_encode(bits, poly, k, invert))


def test_chunking_and_upper_bits_ignored():
    rng = np.random.default_rng(5)
    bits = rng.integers(0, 2, 320, dtype=np.uint8)
    one = coding.ConvEncoder(K7).encode(bits)
    e = coding.ConvEncoder(K7)
    two = np.concatenate([e.encode(bits[:100]), e.encode(bits[100:])])
    np.testing.assert_array_equal(one, two)
    # Only bit 0 of each byte is read; bool input is safely castable.
    np.testing.assert_array_equal(coding.ConvEncoder(K7).encode(bits + 2), one)
    np.testing.assert_array_equal(coding.ConvEncoder(K7).encode(bits.astype(bool)), one)


def test_reset_restarts_like_fresh():
    e = coding.ConvEncoder(K7)
    first = e.encode(VEC_IN)
    e.reset()
    np.testing.assert_array_equal(e.encode(VEC_IN), first)


@pytest.mark.parametrize("poly,kw,text", [
    ([0x80], {}, "poly[0] must be in [1, 127] for k = 7, got 128"),
    ([], {}, "len(poly) must be in [1, 6], got 0"),
    ([1] * 7, {}, "len(poly) must be in [1, 6], got 7"),
    ([0o171, 0], {}, "poly[1] must be in [1, 127] for k = 7, got 0"),
    ([3], dict(k=10), "k must be in [2, 9], got 10"),
    ([1], dict(k=1), "k must be in [2, 9], got 1"),
    ([1], dict(k=-1), "k must be in [2, 9], got -1"),
    ([0o171, 0o133], dict(k=0), "k must be in [2, 9], got 0"),
    # Integers are checked at full width, never reduced modulo 2**32.
    ([0o171, 0o133], dict(k=2**32 + 7), "k must be in [2, 9], got 4294967303"),
    ([0o171, 0o133], dict(k=2**64 + 7), "k must be in [2, 9], got 18446744073709551623"),
    ([0o171, 0o133], dict(k=-(2**64) + 7), "k must be in [2, 9], got -18446744073709551609"),
    ([0o171, 0o133], dict(invert=-1), "invert must be in [0, 4294967295], got -1"),
    ([0o171, 0o133], dict(invert=2**32 + 3), "invert must be in [0, 4294967295], got 4294967299"),
    ([2**32 + 0o171, 0o133], {}, "poly[0] must be in [1, 127] for k = 7, got 4294967417"),
    ([0o171, -1], {}, "poly[1] must be in [1, 127] for k = 7, got -1"),
    ([0o171, 2**70], {}, "poly[1] must be in [1, 127] for k = 7, got 1180591620717411303424"),
    ([0o171, 2.5], {}, "poly[1] must be in [1, 127] for k = 7, got 2.5"),
])
def test_unusable_codes_refused(poly, kw, text):
    with pytest.raises(ValueError) as ei:
        coding.ConvEncoder(poly, **kw)
    assert str(ei.value) == text
    with pytest.raises(ValueError) as ei:
        coding.Viterbi(poly, **kw)
    assert str(ei.value) == text


def test_usable_edges():
    coding.ConvEncoder([0x40], k=7)
    coding.ConvEncoder([1] * 6, k=2)
    coding.ConvEncoder(0o171, k=7)  # a scalar is one polynomial
    coding.ConvEncoder([0o171, 0o133], k=7, invert=2**32 - 1)
    a = coding.ConvEncoder(np.array(K7, np.uint16), k=7, invert=3)
    b = coding.ConvEncoder([121.0, 91.0], k=7, invert=3)
    np.testing.assert_array_equal(a.encode(VEC_IN), b.encode(VEC_IN))
    with pytest.raises(TypeError):
        coding.ConvEncoder(np.array(K7, np.int64))  # an ndarray: not a safe cast to uint32
    with pytest.raises(TypeError):
        coding.ConvEncoder(["a"])


def test_invert_bits_above_n_are_ignored():
    a = coding.ConvEncoder(K7, invert=0x4)
    b = coding.ConvEncoder(K7, invert=0x0)
    np.testing.assert_array_equal(a.encode(VEC_IN), b.encode(VEC_IN))
    b.set_state(a.get_state())
    np.testing.assert_array_equal(a.encode(VEC_IN), b.encode(VEC_IN))


def test_output_capacity_and_views():
    e = coding.ConvEncoder(K7)
    assert e.encode_max_out(5) == 10
    assert e.encode_max_out(-3) == 0
    with pytest.raises(ValueError, match=r"^out has 9 elements, need >= 10$"):
        e.encode(VEC_IN[:5], out=np.zeros(9, np.uint8))
    assert reg_of(e) == 0
    out = np.full(40, 7, np.uint8)
    r = e.encode(VEC_IN, out=out)
    assert r.base is out and r.tolist() == VEC_OUT and len(out) == 40 and out[16] == 7
    empty = e.encode(np.zeros(0, np.uint8))
    assert empty.dtype == np.uint8 and empty.shape == (0,)
    r = e.encode([], out=out)
    assert r.shape == (0,) and r.base is out
    # 2-D input is one flat sequence.
    e.reset()
    assert e.encode(VEC_IN.reshape(2, 4)).tolist() == VEC_OUT


@pytest.mark.parametrize("bad", [
    lambda: np.zeros(16, np.int8), lambda: np.zeros((4, 4), np.uint8, order="F"),
    lambda: np.frombuffer(bytes(16), np.uint8), lambda: [0] * 16,
], ids=["dtype", "column-major", "read-only", "not-ndarray"])
def test_bad_out_refused(bad):
    e = coding.ConvEncoder(K7)
    with pytest.raises(TypeError, match="out must be a writable, C-contiguous ndarray of the output dtype"):
        e.encode(VEC_IN, out=bad())


@pytest.mark.parametrize("offset", [0, 1, 3])
def test_overlapping_out_reads_the_input_first(offset):
    buf = np.zeros(32, np.uint8)
    buf[offset:offset + 8] = VEC_IN
    x = buf[offset:offset + 8]
    r = coding.ConvEncoder(K7).encode(x, out=buf)
    assert r.tolist() == VEC_OUT


def test_input_dtype_rules():
    e = coding.ConvEncoder(K7)
    with pytest.raises(TypeError):
        e.encode(np.zeros(4, np.int64))
    assert e.encode([1, 0, 1, 1, 0, 0, 1, 0]).tolist() == VEC_OUT


# ---- state blob ------------------------------------------------------------------

def test_blob_layout():
    e = coding.ConvEncoder(K7, invert=0x6)
    e.encode(VEC_IN)
    blob = e.get_state()
    assert e.state_bytes() == len(blob) == 56
    assert blob[:4] == b"CVEN" and struct.unpack_from("<HBBII", blob, 4) == (1, 1, 0, 56, 0)
    assert struct.unpack_from("<IiiI6I", blob, 16) == (19, 7, 2, 0x2, 0o171, 0o133, 0, 0, 0, 0)


def test_register_restore_continues():
    e = coding.ConvEncoder(K7)
    blob = bytearray(e.get_state())
    struct.pack_into("<I", blob, 16, 63)
    e.set_state(bytes(blob))
    # Register 63 means the six previous bits were ones.
    ref = reference_encode(np.concatenate([np.ones(6, np.uint8), VEC_IN]), K7, 7, 0)[12:]
    np.testing.assert_array_equal(e.encode(VEC_IN), ref)


def _mutate(off, fmt, value):
    return lambda blob: blob_set(blob, off, fmt, value)


@pytest.mark.parametrize("mutate", [
    _mutate(0, "<4s", b"CVEM"), _mutate(4, "<H", 2), _mutate(6, "<B", 2), _mutate(8, "<I", 57),
    _mutate(16, "<I", 64), _mutate(20, "<i", 6), _mutate(24, "<i", 3), _mutate(28, "<I", 1),
    _mutate(32, "<I", 0o172), _mutate(36, "<I", 0o131),
], ids=["magic", "version", "marker", "size", "reg", "k", "n", "invert", "poly0", "poly1"])
def test_hostile_blobs_refused_state_unchanged(mutate):
    e = coding.ConvEncoder(K7)
    e.encode(VEC_IN[:5])
    before = e.get_state()
    blob = mutate(before)
    with pytest.raises(ValueError, match="^set_state rejected the blob$"):
        e.set_state(bytes(blob))
    assert e.get_state() == before


def test_blob_tolerated_fields_and_type_checks():
    e = coding.ConvEncoder(K7)
    blob = bytearray(e.get_state())
    blob[7] = 9                                  # pad
    struct.pack_into("<I", blob, 12, 0xFFFF)     # reserved
    struct.pack_into("<I", blob, 40, 0o77)       # poly beyond n
    e.set_state(bytes(blob))

    class B(bytes):
        pass
    e.set_state(B(e.get_state()))
    with pytest.raises(TypeError, match="^set_state expects bytes$"):
        e.set_state(bytearray(e.get_state()))
    with pytest.raises(ValueError, match="^state blob size mismatch$"):
        e.set_state(e.get_state() + b"\0")


# ---- lifecycle and the module -----------------------------------------------------

def test_destroyed_guard_and_context_manager():
    with coding.ConvEncoder(K7) as e:
        assert e.encode(VEC_IN).tolist() == VEC_OUT
    assert e.destroy() is None and e.__exit__(None, None, None) is None
    assert e.__enter__() is e
    for call in (lambda: e.encode(VEC_IN), lambda: e.encode_max_out(1), lambda: e.reset(),
                 lambda: e.state_bytes(), lambda: e.get_state(), lambda: e.set_state(b"")):
        with pytest.raises(RuntimeError, match="^destroyed$"):
            call()


def test_reinitialisation():
    e = coding.ConvEncoder(K7)
    e.encode(VEC_IN)
    e.__init__([0o7, 0o5], k=3)
    assert e.encode([1, 0, 0]).tolist() == [1, 1, 1, 0, 1, 1]
    with pytest.raises(TypeError):
        e.__init__(K7, k="x")
    assert e.encode_max_out(1) == 2  # parse failure keeps the record
    with pytest.raises(ValueError, match=r"^poly\[0\] must be in \[1, 127\] for k = 7, got 0$"):
        e.__init__([0], k=7)
    assert e.encode_max_out(1) == 2  # refused before anything was created: the record stays


def test_module_face():
    assert coding.__doc__.startswith(
        "The general channel codes \u2014 the families a standard configures, rather than")
    assert "ConvEncoder" in coding.__doc__ and "Viterbi" in coding.__doc__ and "RS(255,223)" in coding.__doc__
    names = [n for n in vars(coding) if n[0].isupper()]
    assert names[:2] == ["ConvEncoder", "Viterbi"]
    assert repr(coding.ConvEncoder).endswith("'coding.ConvEncoder'>")
    assert coding.ConvEncoder.__doc__.startswith("Build an encoder for the code the polynomials describe.")
    e = coding.ConvEncoder
    assert e.encode.__doc__.splitlines()[0] == "encode(x, out) -> ndarray"
    assert e.encode_max_out.__doc__.splitlines()[0] == "encode_max_out(n_in) -> int"
    assert e.reset.__doc__.splitlines()[0] == "Return the register to all-zero, keeping the code."
    assert not hasattr(e, "set_telemetry")
    with pytest.raises(TypeError):
        type("Sub", (coding.ConvEncoder,), {})
