"""The Viterbi decoder: bit-exact agreement with a small trellis model,
error correction of the K = 7 rate 1/2 code, the AWGN bit error rate against
the union bound, streaming, the "VTRB" blob and misuse of the Python face."""
import math
import struct

import numpy as np
import pytest

from conftest import SANITIZED, blob_set
from orvane import coding

K7 = [0o171, 0o133]
F32 = np.float32
FMAX = float(np.finfo(np.float32).max)
SOFT_MAX = 2.0 ** 125


class TrellisModel:
    """A plain trellis decoder: the transitions are enumerated from the
    encoder's rule, every step keeps the best of the two paths entering each
    state (ties keep the path from the even predecessor), the best state of
    the step (first of the largest, NaN never) starts a walk back through
    the last depth-1 decision rows, and the bit that led into the state
    reached is emitted.  A soft value that is not finite is an erasure (0);
    finite ones are limited to +-2**125."""

    def __init__(self, poly, k, invert=0, depth=35):
        n = len(poly)
        self.n, self.k, self.depth = n, k, depth
        S = 1 << (k - 1)
        into = [[] for _ in range(S)]
        for s in range(S):
            for b in (0, 1):
                reg = (b << (k - 1)) | s
                word = 0
                for j, p in enumerate(poly):
                    word |= (bin(reg & p).count("1") & 1) << j
                word ^= invert & ((1 << n) - 1)
                into[reg >> 1].append((s, word, b))
        for t in range(S):
            into[t].sort()
        self.pred = np.array([[e[0] for e in into[t]] for t in range(S)])
        self.label = np.array([[e[1] for e in into[t]] for t in range(S)])
        self.bit_in = [into[t][0][2] for t in range(S)]
        self.metric = np.full(S, F32(-FMAX) / F32(4), F32)
        self.metric[0] = 0
        self.rows = []      # every step's decisions, oldest first
        self.best = []

    def branch(self, L):
        L = [F32(0.0) if not np.isfinite(x) else F32(min(max(x, -SOFT_MAX), SOFT_MAX)) for x in L]
        out = np.empty(1 << self.n, F32)
        for w in range(1 << self.n):
            acc = F32(0.0)
            for j in range(self.n):
                acc = F32(acc + (-L[j] if (w >> j) & 1 else L[j]))
            out[w] = acc
        return out

    def step(self, L):
        bm = self.branch(L)
        c0 = bm[self.label[:, 0]] + self.metric[self.pred[:, 0]]
        c1 = bm[self.label[:, 1]] + self.metric[self.pred[:, 1]]
        take1 = c1 > c0
        new = np.where(take1, c1, c0)
        top, best = -FMAX, 0
        for i, m in enumerate(new.tolist()):
            if m > top:
                top, best = m, i
        self.metric = (new - F32(top)).astype(F32)
        self.rows.append(take1)
        if len(self.rows) < self.depth:
            return None
        s = best
        for row in reversed(self.rows[len(self.rows) - self.depth + 1:]):
            s = self.pred[s, int(row[s])]
        return self.bit_in[s]

    def decode(self, llr):
        llr = np.asarray(llr, F32)
        out = []
        with np.errstate(invalid="ignore"):
            for g in range(0, len(llr), self.n):
                b = self.step(llr[g:g + self.n])
                if b is not None:
                    out.append(b)
        return np.array(out, np.uint8)


def encode(poly, k, bits, invert=0):
    return coding.ConvEncoder(poly, k=k, invert=invert).encode(bits)


def to_llr(sym, amp=1.0):
    return np.where(sym == 0, amp, -amp).astype(F32)


def soft_values(kind, rng, size):
    if kind == "gauss":
        return rng.normal(0, 1.5, size).astype(F32)
    if kind == "ties":
        return rng.integers(-1, 2, size).astype(F32)
    if kind == "zeros":
        return np.zeros(size, F32)
    x = rng.integers(-2, 3, size).astype(F32) * F32(0.5)
    x[rng.random(size) < 0.05] = np.nan
    return x


CODES = [
    (K7, 7, 0, 35), ([0o7, 0o5], 3, 0, 5), ([0o3], 2, 1, 1), ([0o23, 0o35, 0o31], 5, 0b101, 9),
    ([0o557, 0o663, 0o711], 9, 0, 12), ([0o15, 0o17, 0o13, 0o11, 0o16, 0o5], 4, 0o52, 3),
    ([0o45, 0o63, 0o71, 0o57, 0o41], 6, 0o21, 7), ([0o247, 0o371], 8, 0, 20),
]


@pytest.mark.parametrize("kind", ["gauss", "ties", "zeros", "nan"])
@pytest.mark.parametrize("code", CODES, ids=lambda c: "k%d_n%d_d%d" % (c[1], len(c[0]), c[3]))
def test_matches_trellis_model(code, kind):
    poly, k, invert, depth = code
    rng = np.random.default_rng(len(poly) * 100 + k)
    groups = 60 if k == 9 else 120
    llr = soft_values(kind, rng, groups * len(poly))
    model = TrellisModel(poly, k, invert, depth)
    want = model.decode(llr)
    v = coding.Viterbi(poly, k=k, invert=invert, depth=depth)
    got = v.decode(llr)
    np.testing.assert_array_equal(got, want)
    # The normalised path metrics agree to the bit, NaN aside.
    metrics = np.frombuffer(v.get_state(), F32, 1 << (k - 1), 80)
    same = (metrics.view(np.uint32) == model.metric.view(np.uint32)) | (np.isnan(metrics) & np.isnan(model.metric))
    assert same.all()


def test_fixed_vector_and_piecewise_feeding():
    bits = np.tile(np.array([1, 0, 1, 1, 0, 0, 1, 0], np.uint8), 40)
    llr = to_llr(encode(K7, 7, bits), 8.0)
    v = coding.Viterbi(K7, k=7, depth=35)
    assert v.decode_max_out(640) == 286
    one = v.decode(llr)
    np.testing.assert_array_equal(one, bits[:286])
    w = coding.Viterbi(K7)
    np.testing.assert_array_equal(np.concatenate([w.decode(llr[:100]), w.decode(llr[100:])]), one)


def test_filling_and_capacity_rules():
    v = coding.Viterbi(K7, depth=35)
    assert v.decode_max_out(3) == 0 and v.decode_max_out(-5) == 0
    assert v.state_bytes() == 2576
    assert v.decode(np.ones(2, F32)).shape == (0,)
    assert struct.unpack_from("<Q", v.get_state(), 32)[0] == 1     # fill
    assert v.decode_max_out(68) == 1
    d1 = coding.Viterbi(K7, depth=1)
    assert d1.decode_max_out(8) == 4
    np.testing.assert_array_equal(d1.decode(np.zeros(8, F32)), np.zeros(4, np.uint8))
    nan = coding.Viterbi(K7, depth=4).decode(np.full(40, np.nan, F32))
    np.testing.assert_array_equal(nan, np.zeros(17, np.uint8))


@pytest.mark.parametrize("n_in", [1, 3, 5, 641])
def test_partial_groups_refused_state_unchanged(n_in):
    v = coding.Viterbi(K7)
    v.decode(np.ones(10, F32))
    before = v.get_state()
    with pytest.raises(ValueError, match="^decode: length %d is not a whole number of symbol groups of n = 2$"
                       % n_in):
        v.decode(np.ones(n_in, F32))
    with pytest.raises(ValueError, match="symbol groups of n = 3"):
        coding.Viterbi([0o7, 0o5, 0o3], k=3).decode(np.ones(4, F32))
    assert v.get_state() == before
    assert v.decode(np.zeros(0, F32)).shape == (0,)
    assert v.get_state() == before
    # An unusable `out` is reported first, as for every block method.
    with pytest.raises(TypeError, match="out must be a writable"):
        v.decode(np.ones(n_in, F32), out=np.zeros(700, np.int8))


@pytest.mark.parametrize("seed", range(6))
def test_noiseless_round_trip_random_codes(seed):
    rng = np.random.default_rng(seed)
    k = int(rng.integers(2, 10))
    n = int(rng.integers(1, 7))
    poly = [int(p) for p in rng.integers(1, 1 << k, n)]
    poly[0] |= 1 << (k - 1)  # the newest bit must reach some output
    invert = int(rng.integers(0, 64))
    depth = int(rng.integers(1, 60))
    bits = rng.integers(0, 2, 400, dtype=np.uint8)
    out = coding.Viterbi(poly, k=k, invert=invert, depth=depth).decode(to_llr(encode(poly, k, bits, invert)))
    assert len(out) == 400 - (depth - 1)
    np.testing.assert_array_equal(out, bits[:len(out)])


def test_random_chunking_is_bit_identical():
    rng = np.random.default_rng(3)
    llr = rng.normal(0, 1, 2 * 3000).astype(F32)
    one_v = coding.Viterbi(K7, depth=40)
    one = one_v.decode(llr)
    v = coding.Viterbi(K7, depth=40)
    cuts = np.unique(rng.integers(0, 3000, 25)) * 2
    got = np.concatenate([v.decode(c) for c in np.split(llr, cuts)])
    np.testing.assert_array_equal(got, one)
    assert v.get_state() == one_v.get_state()


def _flip_windows(rng, nbits, flips=4, window=20, gap=200):
    """Symbol positions: `flips` distinct ones within each window, windows far apart."""
    pos = []
    for start in range(50, 2 * nbits - window - 100, gap):
        pos.extend(start + rng.choice(window, flips, replace=False))
    return np.array(pos)


def test_corrects_any_four_strong_flips_within_a_window():
    rng = np.random.default_rng(17)
    for trial in range(4):
        bits = rng.integers(0, 2, 3000, dtype=np.uint8)
        llr = to_llr(encode(K7, 7, bits), 4.0)
        pos = _flip_windows(rng, 3000)
        llr[pos] = -llr[pos]
        out = coding.Viterbi(K7, depth=35).decode(llr)
        np.testing.assert_array_equal(out, bits[:len(out)])
    # Ten flips can turn the sent codeword into its nearest neighbour (free
    # distance 10), which is then what comes out.
    llr = to_llr(np.zeros(400, np.uint8), 4.0)
    impulse = np.zeros(200, np.uint8)
    impulse[50] = 1
    weight10 = encode(K7, 7, impulse)
    assert weight10.sum() == 10
    llr[weight10 == 1] *= -1
    out = coding.Viterbi(K7, depth=35).decode(llr)
    assert out.any()


def union_bound(ebn0_db):
    # Information-weight spectrum of the (171, 133) code, d = 10 ... 20.
    spectrum = {10: 36, 12: 211, 14: 1404, 16: 11633, 18: 77433, 20: 502690}
    g = 10 ** (ebn0_db / 10)
    return sum(b * 0.5 * math.erfc(math.sqrt(d * 0.5 * g)) for d, b in spectrum.items())


@pytest.mark.parametrize("ebn0_db,nbits", [(3.0, 300_000), (4.0, 2_000_000)])
def test_awgn_bit_error_rate_near_union_bound(ebn0_db, nbits):
    if SANITIZED:
        nbits //= 4
    rng = np.random.default_rng(int(ebn0_db * 10))
    bits = rng.integers(0, 2, nbits, dtype=np.uint8)
    sym = encode(K7, 7, bits)
    sigma = math.sqrt(1 / (2 * 0.5 * 10 ** (ebn0_db / 10)))
    y = (1.0 - 2.0 * sym + sigma * rng.standard_normal(len(sym))).astype(F32)
    out = coding.Viterbi(K7, depth=35).decode(y)
    ber = np.count_nonzero(out != bits[:len(out)]) / len(out)
    ub = union_bound(ebn0_db)
    uncoded = 0.5 * math.erfc(math.sqrt(10 ** (ebn0_db / 10)))
    assert ub / 8 < ber < 2 * ub, (ber, ub)
    assert ber < uncoded / 20


def test_union_bound_figures():
    assert union_bound(3.0) == pytest.approx(5.8e-4, rel=0.1)
    assert union_bound(4.0) == pytest.approx(1.8e-5, rel=0.1)


# ---- state blob ------------------------------------------------------------------

def test_fresh_blob_layout_and_reset():
    v = coding.Viterbi(K7, invert=0x6, depth=35)
    blob = v.get_state()
    assert blob[:4] == b"VTRB" and struct.unpack_from("<HBBII", blob, 4) == (1, 1, 0, 2576, 0)
    assert struct.unpack_from("<QQQiiI6II", blob, 16) == (35, 0, 0, 7, 2, 2, 0o171, 0o133, 0, 0, 0, 0, 0)
    m = np.frombuffer(blob, np.uint32, 64, 80)
    assert m[0] == 0 and (m[1:] == 0xFE7FFFFF).all()
    assert not any(blob[80 + 256:])
    v.decode(np.random.default_rng(0).normal(size=400).astype(F32))
    v.reset()
    assert v.get_state() == blob


def test_restore_mid_stream_continues_bit_identically():
    rng = np.random.default_rng(9)
    llr = rng.normal(0, 1, 2 * 500).astype(F32)
    a = coding.Viterbi(K7, depth=30)
    head = a.decode(llr[:2 * 137])
    blob = a.get_state()
    b = coding.Viterbi(K7, depth=30)
    b.decode(rng.normal(size=64).astype(F32))   # unrelated history, overwritten
    b.set_state(blob)
    np.testing.assert_array_equal(b.decode(llr[2 * 137:]), a.decode(llr[2 * 137:]))
    full = coding.Viterbi(K7, depth=30).decode(llr)
    np.testing.assert_array_equal(np.concatenate([head, a.decode(np.zeros(0, F32))]), full[:len(head)])


def test_blob_with_full_fill_emits_at_once_and_decisions_read_as_set():
    v = coding.Viterbi(K7, depth=8)
    blob = bytearray(v.get_state())
    struct.pack_into("<Q", blob, 32, 8)          # fill = depth
    v.set_state(bytes(blob))
    assert v.decode_max_out(2) == 1 and len(v.decode(np.ones(2, F32))) == 1
    # Any non-zero decision byte acts as 1.
    x = np.random.default_rng(4).normal(size=60).astype(F32)
    a, b = coding.Viterbi(K7, depth=8), coding.Viterbi(K7, depth=8)
    a.decode(x)
    blob = bytearray(a.get_state())
    dec = np.frombuffer(blob, np.uint8, 8 * 64, 80 + 256).copy()
    blob[80 + 256:] = (dec * 0x5A).tobytes()
    b.set_state(bytes(blob))
    np.testing.assert_array_equal(a.decode(x), b.decode(x))


def _mutate(off, fmt, value):
    return lambda blob: blob_set(blob, off, fmt, value)


@pytest.mark.parametrize("mutate", [
    _mutate(0, "<4s", b"VTRA"), _mutate(4, "<H", 0), _mutate(6, "<B", 0), _mutate(8, "<I", 2575),
    _mutate(16, "<Q", 36), _mutate(24, "<Q", 35), _mutate(24, "<Q", 2 ** 63), _mutate(32, "<Q", 36),
    _mutate(40, "<i", 6), _mutate(44, "<i", 1), _mutate(48, "<I", 1), _mutate(52, "<I", 0o170),
    _mutate(56, "<I", 0o132),
    _mutate(80 + 4 * 5, "<f", math.nan), _mutate(80 + 4 * 9, "<f", math.inf), _mutate(80 + 4 * 9, "<f", 1.0),
    lambda b: b[:80] + struct.pack("<64f", *[-math.inf] * 64) + b[80 + 256:],
    lambda b: b[:80] + struct.pack("<64f", *[-1.0] * 64) + b[80 + 256:],
    lambda b: b[:80] + struct.pack("<64f", *[math.nan] * 64) + b[80 + 256:],
], ids=["magic", "version", "marker", "size", "depth", "write_pos", "write_pos_huge", "fill", "k", "n",
        "invert", "poly0", "poly1", "metric_nan", "metric_inf", "metric_positive", "metrics_all_minus_inf",
        "metrics_none_at_zero", "metrics_all_nan"])
def test_hostile_blobs_refused_state_unchanged(mutate):
    rng = np.random.default_rng(2)
    v = coding.Viterbi(K7, depth=35)
    v.decode(rng.normal(size=2 * 50).astype(F32))
    before = v.get_state()
    blob = mutate(before)
    with pytest.raises(ValueError, match="^set_state rejected the blob$"):
        v.set_state(bytes(blob))
    assert v.get_state() == before
    x = rng.normal(size=2 * 20).astype(F32)
    twin = coding.Viterbi(K7, depth=35)
    twin.set_state(before)
    np.testing.assert_array_equal(v.decode(x), twin.decode(x))


def test_blob_tolerated_fields_and_type_checks():
    v = coding.Viterbi(K7, invert=0x4, depth=35)
    blob = bytearray(v.get_state())
    blob[7] = 3
    struct.pack_into("<I", blob, 12, 1)
    struct.pack_into("<I", blob, 60, 0o55)   # poly beyond n
    struct.pack_into("<I", blob, 76, 9)
    v.set_state(bytes(blob))
    coding.Viterbi(K7, invert=0x0, depth=35).set_state(v.get_state())
    with pytest.raises(TypeError, match="^set_state expects bytes$"):
        v.set_state(bytearray(blob))
    with pytest.raises(ValueError, match="^state blob size mismatch$"):
        v.set_state(bytes(blob[:-1]))
    with pytest.raises(ValueError, match="^state blob size mismatch$"):
        coding.Viterbi(K7, depth=36).set_state(bytes(blob))


# ---- construction and misuse -----------------------------------------------------

@pytest.mark.parametrize("kw,text", [
    (dict(poly=K7, k=7, depth=0), "depth must be in [1, 1048576], got 0"),
    (dict(poly=K7, k=7, depth=2 ** 20 + 1), "depth must be in [1, 1048576], got 1048577"),
    (dict(poly=[0o557], k=9, depth=2 ** 40), "depth must be in [1, 1048576], got 1099511627776"),
    (dict(poly=K7, depth=2 ** 64 + 3), "depth must be in [1, 1048576], got 18446744073709551619"),
    (dict(poly=K7, depth=-1), "depth must be in [1, 1048576], got -1"),
    (dict(poly=[3], k=10), "k must be in [2, 9], got 10"),
    (dict(poly=K7, k=7 + 2 ** 32, depth=3), "k must be in [2, 9], got 4294967303"),
])
def test_unusable_codes_and_depths_refused(kw, text):
    # (The code's own arguments are tabled with ConvEncoder's, for both types.)
    with pytest.raises(ValueError) as ei:
        coding.Viterbi(**kw)
    assert str(ei.value) == text


def test_usable_edges():
    v = coding.Viterbi(K7, k=7, depth=3)
    assert struct.unpack_from("<Q", v.get_state(), 16)[0] == 3
    coding.Viterbi([0o40], k=6, depth=1)
    if not SANITIZED:
        big = coding.Viterbi([0o557, 0o663], k=9, depth=2 ** 20)
        assert big.state_bytes() == 256 * (2 ** 20 + 4) + 80
        big.destroy()


def test_out_and_input_rules():
    rng = np.random.default_rng(6)
    llr = rng.normal(size=2 * 100).astype(F32)
    want = coding.Viterbi(K7).decode(llr)
    v = coding.Viterbi(K7)
    with pytest.raises(ValueError, match=r"^out has 65 elements, need >= 66$"):
        v.decode(llr, out=np.zeros(65, np.uint8))
    with pytest.raises(TypeError, match="out must be a writable"):
        v.decode(llr, out=np.zeros(66, np.int8))
    with pytest.raises(TypeError):
        v.decode(llr.astype(np.float64))   # not a safe cast
    out = np.full(80, 9, np.uint8)
    r = v.decode(llr.reshape(10, 20), out=out)
    assert r.base is out and out[66] == 9
    np.testing.assert_array_equal(r, want)
    assert v.decode([1.0, -1.0]).dtype == np.uint8


def test_destroyed_guard_and_module_face():
    with coding.Viterbi(K7) as v:
        v.decode(np.ones(4, F32))
    assert v.destroy() is None
    for call in (lambda: v.decode(np.ones(2, F32)), lambda: v.decode_max_out(2), lambda: v.reset(),
                 lambda: v.state_bytes(), lambda: v.get_state(), lambda: v.set_state(b"")):
        with pytest.raises(RuntimeError, match="^destroyed$"):
            call()
    V = coding.Viterbi
    assert repr(V).endswith("'coding.Viterbi'>")
    assert V.__doc__.startswith("Build a decoder for the code the polynomials describe.")
    assert V.decode.__doc__.splitlines()[0] == "decode(x, out) -> ndarray"
    assert V.decode_max_out.__doc__.splitlines()[0] == "decode_max_out(n_in) -> int"
    assert V.reset.__doc__.splitlines()[0] == "Return to the all-zero start state, discarding the traceback."
    assert V.__exit__.__doc__ == "Exit a context manager, releasing the Viterbi."


# ---- soft values that are not finite ------------------------------------------------
ERASURE_CODES = [(K7, 7, 35), ([0o23, 0o35, 0o31], 5, 9), ([0o7, 0o5], 3, 5), ([0o557, 0o663, 0o711], 9, 12),
                 ([0o15, 0o17, 0o13, 0o11, 0o16, 0o5], 4, 3)]


@pytest.mark.parametrize("bad", [math.nan, math.inf, -math.inf])
@pytest.mark.parametrize("code", ERASURE_CODES, ids=lambda c: "k%d_n%d" % (c[1], len(c[0])))
def test_non_finite_soft_value_is_an_erasure(code, bad):
    # One value that is not finite decodes exactly as a 0 in its place: the
    # same bits, within the traceback after it and far beyond, and the same
    # path metrics (the vectorised K = 7 path, the generic vector path, the
    # portable one and the gathered branch metrics of n = 6).
    poly, k, depth = code
    rng = np.random.default_rng(k)
    bits = rng.integers(0, 2, 3000).astype(np.uint8)
    llr = (to_llr(encode(poly, k, bits)) + rng.normal(0, 0.5, 3000 * len(poly))).astype(F32)
    at = 200 * len(poly) + 1
    erased, zero = llr.copy(), llr.copy()
    erased[at], zero[at] = bad, 0.0
    a, b = coding.Viterbi(poly, k=k, depth=depth), coding.Viterbi(poly, k=k, depth=depth)
    ga = np.concatenate([a.decode(erased[:at - 1]), a.decode(erased[at - 1:])])
    gb = np.concatenate([b.decode(zero[:at - 1]), b.decode(zero[at - 1:])])
    np.testing.assert_array_equal(ga, gb)
    assert a.get_state() == b.get_state()
    assert np.count_nonzero(ga != bits[:len(ga)]) <= 3


def test_huge_finite_soft_values_neither_overflow_nor_stick():
    # Soft values near FLT_MAX summed into a branch metric used to reach +inf,
    # after which normalising (inf - inf) left every path metric NaN: half the
    # bits wrong for good.  Now they are limited, the decoder recovers at
    # once, and its blob (states left at -inf included) restores.
    rng = np.random.default_rng(5)
    bits = rng.integers(0, 2, 4000).astype(np.uint8)
    llr = to_llr(encode(K7, 7, bits))
    llr[1000:1020] *= F32(3e38)
    v = coding.Viterbi(K7, depth=35)
    out = v.decode(llr)
    assert np.count_nonzero(out != bits[:len(out)]) == 0
    w = coding.Viterbi(K7, depth=35)
    w.decode(to_llr(encode(K7, 7, bits)) * F32(3e38))
    blob = w.get_state()
    twin = coding.Viterbi(K7, depth=35)
    twin.set_state(blob)
    assert twin.get_state() == blob
