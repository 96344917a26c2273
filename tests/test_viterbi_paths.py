"""The Viterbi decoder's portable and vectorised add-compare-select paths (the
Python face uses the vector ones wherever the CPU has them) decode every code
to the same bits and the same blob bytes, ties and NaN included; the
traceback that stops where it meets the previous survivor path agrees with a
full one across calls, restores and resets."""
import ctypes

import numpy as np
import pytest

from conftest import load_testlib

F32 = np.float32
P = ctypes.c_void_p


@pytest.fixture(scope="module")
def lib():
    return load_testlib("ov_test_viterbi", {
        "t_vit_create": (P, [P, ctypes.c_size_t, ctypes.c_int, ctypes.c_uint32, ctypes.c_uint64, ctypes.c_int]),
        "t_vit_simd": (ctypes.c_int, [P]),
        "t_vit_destroy": (None, [P]),
        "t_vit_decode": (ctypes.c_size_t, [P, P, ctypes.c_size_t, P, ctypes.c_size_t]),
        "t_vit_state_bytes": (ctypes.c_size_t, [P]),
        "t_vit_get_state": (None, [P, P]),
        "t_vit_set_state": (ctypes.c_int, [P, P, ctypes.c_size_t]),
    })


class Dec:
    def __init__(self, lib, poly, k, invert, depth, scalar):
        self.lib = lib
        self.poly = np.array(poly, np.uint32)
        self.v = lib.t_vit_create(self.poly.ctypes.data, len(poly), k, invert, depth, int(scalar))
        assert self.v

    def decode(self, llr):
        llr = np.ascontiguousarray(llr, F32)
        out = np.zeros(len(llr) + 1, np.uint8)
        k = self.lib.t_vit_decode(self.v, llr.ctypes.data, len(llr), out.ctypes.data, len(out))
        return out[:k].copy()

    def state(self):
        b = np.zeros(self.lib.t_vit_state_bytes(self.v), np.uint8)
        self.lib.t_vit_get_state(self.v, b.ctypes.data)
        return b.tobytes()

    def restore(self, blob):
        b = np.frombuffer(blob, np.uint8).copy()
        assert self.lib.t_vit_set_state(self.v, b.ctypes.data, len(b)) == 0

    def __del__(self):
        self.lib.t_vit_destroy(self.v)


def soft(kind, rng, size):
    if kind == "gauss":
        return rng.normal(0.3, 1.2, size).astype(F32)
    if kind == "ties":
        return rng.integers(-1, 2, size).astype(F32)
    x = rng.integers(-2, 3, size).astype(F32) * F32(0.5)
    x[rng.random(size) < 0.03] = np.nan
    x[rng.random(size) < 0.01] = np.inf
    return x


CODES = [([0o171, 0o133], 7), ([0o171, 0o133, 0o165], 7), ([0o557, 0o663, 0o711], 9), ([0o23, 0o35], 5),
         ([0o247, 0o371], 8), ([0o45, 0o63, 0o71, 0o57], 6), ([0o15, 0o17, 0o13, 0o11, 0o16], 4),
         ([0o133, 0o171, 0o145, 0o112, 0o077, 0o151], 7)]


@pytest.mark.parametrize("kind", ["gauss", "ties", "nan"])
@pytest.mark.parametrize("code", CODES, ids=lambda c: "k%d_n%d" % (c[1], len(c[0])))
def test_scalar_and_vector_paths_agree(lib, code, kind):
    poly, k = code
    n = len(poly)
    rng = np.random.default_rng(k * 10 + n)
    for depth in (1, 2, 35, 90):
        invert = int(rng.integers(0, 1 << n))
        llr = soft(kind, rng, 700 * n)
        a = Dec(lib, poly, k, invert, depth, scalar=True)
        b = Dec(lib, poly, k, invert, depth, scalar=False)
        assert not lib.t_vit_simd(a.v)
        cuts = np.unique(rng.integers(0, 700, 9)) * n
        got_a = np.concatenate([a.decode(c) for c in np.split(llr, cuts)])
        got_b = b.decode(llr)
        np.testing.assert_array_equal(got_a, got_b)
        assert a.state() == b.state()


@pytest.mark.parametrize("code", CODES[:3], ids=lambda c: "k%d_n%d" % (c[1], len(c[0])))
def test_traceback_across_restores_equals_an_uninterrupted_run(lib, code):
    """A restore lands a decoder on decisions its last traceback never saw; the
    next traceback must walk in full, so the output still equals one run."""
    poly, k = code
    n = len(poly)
    rng = np.random.default_rng(5)
    llr = rng.normal(0.5, 1.5, 3000 * n).astype(F32)
    ref = Dec(lib, poly, k, 0, 40, scalar=False)
    want = ref.decode(llr)
    src = Dec(lib, poly, k, 0, 40, scalar=False)
    other = Dec(lib, poly, k, 0, 40, scalar=False)
    other.decode(rng.normal(0, 1, 500 * n).astype(F32))   # a path of its own on record
    got = [src.decode(llr[:1111 * n])]
    other.restore(src.state())
    got.append(other.decode(llr[1111 * n:]))
    np.testing.assert_array_equal(np.concatenate(got), want)
