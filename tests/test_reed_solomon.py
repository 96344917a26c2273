"""ReedSolomon: generators and field checks against an independent GF(2^J)
model, correction of random errors, behaviour beyond the code's reach, a
cross-check with Debian's libfec, and misuse of the Python face."""
import ctypes as C
import ctypes.util
import math

import numpy as np
import pytest

from conftest import SANITIZED, load_testlib
from orvane import coding

OUT_MSG = "out must be a writable, C-contiguous ndarray of the output dtype"
CW_MSG = "codeword must be a writable, C-contiguous ndarray of the output dtype"
CCSDS = dict(nroots=32, field_poly=0x87, first_root=112, root_stride=11)

# (nroots, symbol_bits, field_poly, first_root, root_stride)
CODES = [
    (32, 8, 29, 1, 1),          # the default RS(255,223)
    (32, 8, 0x87, 112, 11),     # CCSDS
    (64, 8, 29, 0, 1),
    (16, 8, 0x2B, 200, 7),
    (4, 4, 0b0011, 1, 1),
    (6, 4, 0b1001, 5, 7),
    (2, 3, 0b011, 1, 1),
    (10, 5, 0b00101, 3, 3),
    (8, 6, 0b000011, 60, 5),
    (2, 2, 0b11, 0, 1),
]
CODE_IDS = ["rs255", "ccsds", "r64", "s7", "gf16", "gf16s7", "gf8", "gf32", "gf64", "gf4"]


# ---- independent field model --------------------------------------------------------

def gmul(a, b, J, poly):
    """Carry-less product modulo x^J + poly."""
    r = 0
    while b:
        if b & 1:
            r ^= a
        b >>= 1
        a <<= 1
        if a >> J:
            a ^= poly | (1 << J)
    return r


class Field:
    def __init__(self, J, poly):
        self.J, self.poly, self.n = J, poly, (1 << J) - 1
        exp = [1]
        for _ in range(self.n - 1):
            exp.append(gmul(exp[-1], 2, J, poly))
        self.exp = np.array(exp + exp, np.int64)
        self.log = np.full(1 << J, -1, np.int64)
        self.log[self.exp[:self.n]] = np.arange(self.n)

    def root_logs(self, nroots, j0, s):
        return [(j0 + i) * s % self.n for i in range(nroots)]

    def syndromes(self, word, nroots, j0, s):
        """S_i = sum of c[j] x_i^(n-1-j), in the log domain with NumPy."""
        c = np.asarray(word, np.int64)
        nz = np.nonzero(c)[0]
        out = []
        for lg in self.root_logs(nroots, j0, s):
            terms = self.exp[(self.log[c[nz]] + lg * (self.n - 1 - nz)) % self.n]
            out.append(int(np.bitwise_xor.reduce(terms)) if len(terms) else 0)
        return out

    def poly_at(self, coeffs, x):
        """coeffs in ascending powers, Horner from the top."""
        acc = 0
        for c in reversed(list(coeffs)):
            acc = gmul(acc, x, self.J, self.poly) ^ int(c)
        return acc


def make(code):
    nroots, J, poly, j0, s = code
    return coding.ReedSolomon(nroots, symbol_bits=J, field_poly=poly, first_root=j0, root_stride=s)


def generator_of(rs):
    g = np.zeros(rs.nroots + 1, np.uint8)
    assert rs.generator(g) == rs.nroots + 1
    return g


def corrupt(rng, word, count, n):
    """word with `count` symbols at distinct random positions changed."""
    x = word.copy()
    pos = rng.choice(len(word), count, replace=False)
    x[pos] ^= rng.integers(1, n + 1, count).astype(np.uint8)
    return x


def random_codeword(rng, rs):
    return rs.encode(rng.integers(0, rs.n + 1, rs.k, dtype=np.uint8))


# ---- construction and generator -----------------------------------------------------

@pytest.mark.parametrize("code", CODES, ids=CODE_IDS)
def test_generator_roots_are_exactly_the_intended_powers(code):
    nroots, J, poly, j0, s = code
    rs = make(code)
    f = Field(J, poly)
    assert (rs.n, rs.k, rs.e, rs.nroots, rs.symbol_bits) == (f.n, f.n - nroots, nroots // 2, nroots, J)
    g = generator_of(rs)
    assert g[-1] == 1
    zeros = {j for j in range(f.n) if f.poly_at(g, int(f.exp[j])) == 0}
    assert zeros == set(f.root_logs(nroots, j0, s)) and len(zeros) == nroots


def test_documented_generators():
    rs = coding.ReedSolomon(nroots=32)
    assert (rs.n, rs.k, rs.e) == (255, 223, 16)
    small = coding.ReedSolomon(nroots=4, symbol_bits=4, field_poly=0b0011)
    assert small.n == 15 and generator_of(small).tolist() == [7, 8, 12, 13, 1]
    g = np.zeros(33, np.uint8)
    assert coding.ReedSolomon(**CCSDS).generator(g) == 33
    assert g[0] == g[32] == 1 and g[1:8].tolist() == [91, 127, 86, 16, 30, 13, 235]
    np.testing.assert_array_equal(g, g[::-1])  # symmetric


@pytest.mark.parametrize("J", range(2, 9))
def test_accepted_field_polynomials_are_the_primitive_ones(J):
    n = (1 << J) - 1
    accepted = []
    for poly in range(1 << J):
        try:
            coding.ReedSolomon(2, symbol_bits=J, field_poly=poly)
            accepted.append(poly)
        except ValueError as e:
            assert str(e).startswith("field_poly must be "), str(e)
    phi = sum(1 for a in range(1, n + 1) if math.gcd(a, n) == 1)
    assert len(accepted) == phi // J
    # Each accepted one has a root of order exactly n.
    for poly in accepted:
        f = Field(J, poly)
        assert len(set(f.exp[:n].tolist())) == n


@pytest.mark.parametrize("J", [4, 8])
def test_accepted_strides_are_those_coprime_with_n(J):
    n = (1 << J) - 1
    poly = 0b0011 if J == 4 else 29
    ok = []
    for s in range(0, n + 2):
        try:
            coding.ReedSolomon(4, symbol_bits=J, field_poly=poly, root_stride=s)
            ok.append(s)
        except ValueError:
            pass
    assert ok == [s for s in range(1, n + 2) if math.gcd(s, n) == 1]
    assert len([s for s in ok if s <= n]) == sum(1 for a in range(1, n + 1) if math.gcd(a, n) == 1)


EVEN = "nroots must be in {2, 4, ..., 64} and below 2**symbol_bits - 1 = %d, got %d"
ODD = "field_poly must be in [1, %d] and odd (the polynomial without its x**%d term), got %d"
PRIM = "field_poly must be a PRIMITIVE polynomial of degree symbol_bits = %d (given without its x**%d term), got %d"
STRIDE = "root_stride must be in [1, 4294967295] and coprime with 2**symbol_bits - 1 = %d, got %d"


@pytest.mark.parametrize("kw,text", [
    (dict(nroots=0), "nroots must be in [2, 64], got 0"),
    (dict(nroots=1), "nroots must be in [2, 64], got 1"),
    (dict(nroots=3), EVEN % (255, 3)),
    (dict(nroots=66), "nroots must be in [2, 64], got 66"),
    (dict(nroots=256), "nroots must be in [2, 64], got 256"),
    (dict(nroots=-2), "nroots must be in [2, 64], got -2"),
    (dict(nroots=2 ** 32 + 32), "nroots must be in [2, 64], got 4294967328"),
    (dict(nroots=14, symbol_bits=4), ODD % (15, 4, 29)),     # the default polynomial is GF(256)'s
    (dict(nroots=16, symbol_bits=4, field_poly=3), EVEN % (15, 16)),
    (dict(nroots=4, symbol_bits=4, field_poly=0b1111), PRIM % (4, 4, 15)),
    (dict(nroots=4, symbol_bits=4, field_poly=0b0010), ODD % (15, 4, 2)),
    (dict(nroots=4, symbol_bits=4, field_poly=0b10011), ODD % (15, 4, 19)),
    (dict(nroots=32, field_poly=0x11D), "field_poly must be in [1, 255], got 285"),
    (dict(nroots=32, field_poly=29 + 2 ** 16), "field_poly must be in [1, 255], got 65565"),
    (dict(nroots=32, field_poly=29 + 2 ** 32), "field_poly must be in [1, 255], got 4294967325"),
    (dict(nroots=32, field_poly=-1), "field_poly must be in [1, 255], got -1"),
    (dict(nroots=32, root_stride=3), STRIDE % (255, 3)),
    (dict(nroots=32, root_stride=255), STRIDE % (255, 255)),
    (dict(nroots=32, root_stride=0), "root_stride must be in [1, 4294967295], got 0"),
    (dict(nroots=32, root_stride=11 - 2 ** 32), "root_stride must be in [1, 4294967295], got -4294967285"),
    (dict(nroots=32, first_root=-1), "first_root must be in [0, 4294967295], got -1"),
    (dict(nroots=32, first_root=2 ** 32), "first_root must be in [0, 4294967295], got 4294967296"),
    (dict(nroots=2, symbol_bits=1, field_poly=1), "symbol_bits must be in [2, 8], got 1"),
    (dict(nroots=2, symbol_bits=9), "symbol_bits must be in [2, 8], got 9"),
    (dict(nroots=32, symbol_bits=2 ** 32 + 8), "symbol_bits must be in [2, 8], got 4294967304"),
    (dict(nroots=2, symbol_bits=2, field_poly=1), PRIM % (2, 2, 1)),
    (dict(nroots=2, symbol_bits=0), "symbol_bits must be in [2, 8], got 0"),
], ids=lambda c: ",".join("%s=%s" % i for i in c.items()) if isinstance(c, dict) else "")
def test_unusable_codes_refused(kw, text):
    # Each argument is named with its range, checked at its full width: a
    # field polynomial of 29 + 2**16, a stride of 11 - 2**32 or a count of
    # 2**32 + 32 is refused, never reduced to a valid code.
    with pytest.raises(ValueError) as ei:
        coding.ReedSolomon(**kw)
    assert str(ei.value) == text


def test_first_roots_and_strides_reduced_modulo_n():
    def gen(**kw):
        return generator_of(coding.ReedSolomon(**kw)).tolist()
    ccsds = gen(**CCSDS)
    assert gen(nroots=32, root_stride=11) != gen(nroots=32)
    # First roots and strides are reduced modulo n exactly, never wrapped at 32 bits.
    assert gen(nroots=32, field_poly=0x87, first_root=112 + 255 * 16000000, root_stride=11) == ccsds
    assert gen(nroots=32, field_poly=0x87, first_root=112, root_stride=11 + 255 * 16000000) == ccsds
    assert gen(nroots=32, first_root=2 ** 32 - 1) == gen(nroots=32, first_root=0)  # 255 divides 2^32 - 1
    gf8 = dict(nroots=2, symbol_bits=3, field_poly=0b011)
    assert gen(**gf8, first_root=2 ** 32 - 1) == gen(**gf8, first_root=3)  # (2^32 - 1) mod 7 = 3
    assert gen(**gf8, first_root=2 ** 32 - 1, root_stride=2 ** 32 - 1) == gen(**gf8, first_root=3, root_stride=3)
    with pytest.raises(TypeError):
        coding.ReedSolomon(32.0)
    with pytest.raises(TypeError):
        coding.ReedSolomon()
    coding.ReedSolomon(nroots=2, symbol_bits=2, field_poly=0b11)  # n = 3, k = 1


# ---- encoding, syndromes, decoding -------------------------------------------------------

def test_documented_word_and_two_errors():
    rs = coding.ReedSolomon(32)
    info = np.arange(223, dtype=np.uint8)
    w = rs.encode(info)
    assert w.shape == (255,) and w.dtype == np.uint8
    np.testing.assert_array_equal(w[:223], info)
    assert not rs.syndromes(w).any() and rs.codeword_ok(w) == 1
    x = w.copy()
    x[3] ^= 0xFF
    x[40] ^= 0x01
    assert rs.codeword_ok(x) == 0
    assert rs.decode(x) == 2
    np.testing.assert_array_equal(x, w)
    assert rs.decode(x) == 0


@pytest.mark.parametrize("code", CODES, ids=CODE_IDS)
def test_parity_and_syndromes_match_the_field_model(code):
    nroots, J, poly, j0, s = code
    rs, f = make(code), Field(J, poly)
    rng = np.random.default_rng(nroots * 31 + J)
    g = generator_of(rs)
    for _ in range(3):
        w = random_codeword(rng, rs)
        # A codeword is a multiple of the generator: it vanishes at every root.
        assert f.syndromes(w, nroots, j0, s) == [0] * nroots
        x = corrupt(rng, w, min(3, rs.n), rs.n)
        assert rs.syndromes(x).tolist() == f.syndromes(x, nroots, j0, s)
    # Parity is the remainder of info * x^nroots by the generator (long division in the model).
    info = rng.integers(0, rs.n + 1, rs.k).tolist()
    rem = info + [0] * nroots  # highest power first
    for i in range(rs.k):
        q = rem[i]
        if q:
            for j in range(nroots + 1):
                rem[i + j] ^= gmul(q, int(g[nroots - j]), J, poly)
    np.testing.assert_array_equal(rs.encode(np.array(info, np.uint8))[rs.k:], rem[rs.k:])


@pytest.mark.parametrize("code", CODES, ids=CODE_IDS)
def test_up_to_e_errors_corrected_with_the_right_count(code):
    rs = make(code)
    rng = np.random.default_rng(7 + code[0])
    for t in range(120 if not SANITIZED else 30):
        w = random_codeword(rng, rs)
        count = t % (rs.e + 1)
        x = corrupt(rng, w, count, rs.n)
        assert rs.decode(x) == count
        np.testing.assert_array_equal(x, w)


@pytest.mark.parametrize("code", [CODES[0], CODES[4], CODES[5], CODES[6]], ids=["rs255", "gf16", "gf16s7", "gf8"])
def test_beyond_e_errors_fail_untouched_or_land_on_a_near_codeword(code):
    rs = make(code)
    rng = np.random.default_rng(11)
    outcomes = set()
    for _ in range(300 if not SANITIZED else 60):
        w = random_codeword(rng, rs)
        x = corrupt(rng, w, int(rng.integers(rs.e + 1, min(rs.n, 2 * rs.e + 3) + 1)), rs.n)
        before = x.copy()
        res = rs.decode(x)
        if res < 0:
            assert res == -1
            np.testing.assert_array_equal(x, before)
            outcomes.add("fail")
        else:
            # Another codeword within distance e (0 when the errors made one).
            assert res <= rs.e and rs.codeword_ok(x) == 1
            assert np.count_nonzero(x != before) == res
            outcomes.add("miscorrect")
    assert "fail" in outcomes
    if rs.n <= 15:
        assert "miscorrect" in outcomes  # frequent for short codes


def test_failure_rate_matches_the_binomial_tail():
    from scipy.stats import binom
    rs = coding.ReedSolomon(32)
    rng = np.random.default_rng(3)
    p, trials = 0.065, 1500 if not SANITIZED else 300
    fails = 0
    for _ in range(trials):
        w = random_codeword(rng, rs)
        hit = rng.random(255) < p
        x = w.copy()
        x[hit] ^= rng.integers(1, 256, int(hit.sum())).astype(np.uint8)
        r = rs.decode(x)
        fails += r < 0
        assert r < 0 or np.array_equal(x, w)  # RS(255,223) miscorrects almost never
    tail = binom.sf(16, 255, p)
    sigma = math.sqrt(trials * tail * (1 - tail))
    assert abs(fails - trials * tail) < 4 * sigma + 1


def test_zero_word_and_wrong_lengths():
    rs = coding.ReedSolomon(32)
    assert rs.codeword_ok(np.zeros(255, np.uint8)) == 1
    assert rs.codeword_ok(np.zeros(254, np.uint8)) == 0
    assert rs.codeword_ok(np.zeros(256, np.uint8)) == 0
    assert rs.codeword_ok([0] * 255) == 1  # any array-like
    x = np.arange(254, dtype=np.uint8)
    assert rs.decode(x) == -2 and np.array_equal(x, np.arange(254, dtype=np.uint8))
    assert rs.decode(np.zeros(0, np.uint8)) == -2
    w = rs.encode(np.arange(223, dtype=np.uint8))
    assert rs.decode(w.reshape(15, 17)) == 0  # a 2-D word is one flat sequence


def test_over_long_word_is_refused_untouched():
    # A correctable codeword with extra symbols after it is not an n-symbol
    # word: -2 and nothing decoded in place, however long.
    rs = coding.ReedSolomon(32)
    w = rs.encode(np.arange(223, dtype=np.uint8))
    w[3] ^= 0xFF
    for extra in (1, 2, 300):
        x = np.r_[w, np.zeros(extra, np.uint8)]
        before = x.copy()
        assert rs.decode(x) == -2 and np.array_equal(x, before)
    small = coding.ReedSolomon(4, symbol_bits=4, field_poly=0b0011)
    v = small.encode(np.arange(11, dtype=np.uint8))
    v[0] ^= 1
    x = np.r_[v, 0].astype(np.uint8)
    assert small.decode(x) == -2 and x[0] == v[0]
    assert small.decode(v) == 1


def test_shortened_code_recipe_in_the_documentation():
    doc = coding.ReedSolomon.decode.__doc__
    assert "shortened" in doc and "fill" in doc and "still all zero" in doc


# ---- decided mends: lengths and symbols that are not field elements ----------------------

@pytest.mark.parametrize("method,length,need", [
    ("encode", 222, "k = 223"), ("encode", 224, "k = 223"), ("encode", 0, "k = 223"),
    ("encode", 255, "k = 223"), ("syndromes", 254, "n = 255"), ("syndromes", 223, "n = 255"),
    ("syndromes", 0, "n = 255"),
])
def test_wrong_lengths_raise_naming_both_lengths(method, length, need):
    rs = coding.ReedSolomon(32)
    out = np.full(300, 9, np.uint8)
    with pytest.raises(ValueError, match=r"^%s: x holds %d symbols, need exactly %s$" % (method, length, need)):
        getattr(rs, method)(np.zeros(length, np.uint8), out=out)
    assert (out == 9).all()
    with pytest.raises(ValueError, match="x holds %d symbols" % length):
        getattr(rs, method)(np.zeros(length, np.uint8))


def test_bytes_beyond_the_field_are_refused():
    rs = coding.ReedSolomon(nroots=4, symbol_bits=4, field_poly=0b0011)
    rng = np.random.default_rng(2)
    w = random_codeword(rng, rs)
    for pos in (0, 7, 14):
        x = w.copy()
        x[pos] |= 0x10  # same low four bits: not a symbol of GF(16)
        before = x.copy()
        assert rs.codeword_ok(x) == 0
        assert rs.decode(x) == -1 and np.array_equal(x, before)
        with pytest.raises(ValueError, match=r"^syndromes: every symbol must be below 2\*\*symbol_bits = 16$"):
            rs.syndromes(x)
    info = w[:rs.k].copy()
    info[3] = 0x80
    with pytest.raises(ValueError, match=r"^encode: every symbol must be below 2\*\*symbol_bits = 16$"):
        rs.encode(info)
    # All byte values are symbols of GF(256).
    big = coding.ReedSolomon(32)
    assert big.codeword_ok(big.encode(np.full(223, 255, np.uint8))) == 1


# ---- libfec cross-check -------------------------------------------------------------

@pytest.fixture(scope="module")
def fec():
    name = ctypes.util.find_library("fec")
    if name is None:
        pytest.skip("libfec (Debian libfec-dev) not installed")
    lib = C.CDLL(name)
    lib.init_rs_char.restype = C.c_void_p
    lib.init_rs_char.argtypes = [C.c_int] * 6
    lib.free_rs_char.argtypes = [C.c_void_p]
    lib.encode_rs_char.argtypes = [C.c_void_p, C.c_void_p, C.c_void_p]
    lib.decode_rs_char.argtypes = [C.c_void_p, C.c_void_p, C.c_void_p, C.c_int]
    lib.decode_rs_ccsds.argtypes = [C.c_void_p, C.c_void_p, C.c_int, C.c_int]
    lib.encode_rs_ccsds.argtypes = [C.c_void_p, C.c_void_p, C.c_int]
    return lib


def agree_with_fec(rs, ours, theirs, rb, received):
    """libfec has no bound on the count it corrects; beyond e this decoder
    refuses, as it does where libfec reports a failure."""
    if 0 <= rb <= rs.e:
        return np.array_equal(ours, theirs) and ours is not None
    return np.array_equal(ours, received)


@pytest.mark.parametrize("code", [c for c in CODES if c[1] > 2], ids=[i for c, i in zip(CODES, CODE_IDS) if c[1] > 2])
def test_decodes_like_libfec(fec, code):
    nroots, J, poly, j0, s = code
    rs = make(code)
    h = fec.init_rs_char(J, poly | (1 << J), j0, s, nroots, 0)
    assert h
    try:
        rng = np.random.default_rng(5)
        for t in range(200 if not SANITIZED else 40):
            info = rng.integers(0, rs.n + 1, rs.k, dtype=np.uint8)
            parity = np.zeros(nroots, np.uint8)
            fec.encode_rs_char(h, info.ctypes.data, parity.ctypes.data)
            w = rs.encode(info)
            np.testing.assert_array_equal(w[rs.k:], parity)
            x = corrupt(rng, w, t % min(rs.n, 2 * rs.e + 3), rs.n)
            ours, theirs = x.copy(), x.copy()
            ra = rs.decode(ours)
            rb = fec.decode_rs_char(h, theirs.ctypes.data, None, 0)
            if 0 <= rb <= rs.e:
                assert ra == rb
                np.testing.assert_array_equal(ours, theirs)
            else:
                assert ra == -1
                np.testing.assert_array_equal(ours, x)
    finally:
        fec.free_rs_char(h)


def test_ccsds_dual_basis_decodes_like_libfec(fec):
    """libfec's CCSDS codec works in the dual basis: map words through its
    Taltab/Tal1tab tables around the conventional-basis code."""
    tal = np.frombuffer((C.c_uint8 * 256).in_dll(fec, "Taltab"), np.uint8).copy()
    tal1 = np.frombuffer((C.c_uint8 * 256).in_dll(fec, "Tal1tab"), np.uint8).copy()
    np.testing.assert_array_equal(tal1[tal], np.arange(256))
    rs = coding.ReedSolomon(**CCSDS)
    rng = np.random.default_rng(9)
    for t in range(120 if not SANITIZED else 30):
        info = rng.integers(0, 256, 223, dtype=np.uint8)
        dual = tal[info]
        parity = np.zeros(32, np.uint8)
        fec.encode_rs_ccsds(dual.ctypes.data, parity.ctypes.data, 0)
        w = rs.encode(info)
        np.testing.assert_array_equal(w[223:], tal1[parity])
        x = corrupt(rng, w, t % 20, 255)
        ours, theirs = x.copy(), tal[x]
        ra = rs.decode(ours)
        rb = fec.decode_rs_ccsds(theirs.ctypes.data, None, 0, 0)
        if 0 <= rb <= 16:
            assert ra == rb
            np.testing.assert_array_equal(ours, tal1[theirs])
        else:
            assert ra == -1 and np.array_equal(ours, x)


# ---- the portable paths ------------------------------------------------------------------

def test_scalar_paths_match_the_vectorised_ones():
    P, I, SZ = C.c_void_p, C.c_int, C.c_size_t
    lib = load_testlib("ov_test_rs", {
        "t_rs_create": (P, [I] * 6), "t_rs_destroy": (None, [P]),
        "t_rs_decode": (I, [P, P, SZ]), "t_rs_syndromes": (SZ, [P, P, SZ, P, SZ]),
        "t_rs_encode": (SZ, [P, P, SZ, P, SZ]),
    })
    rng = np.random.default_rng(4)
    for code in CODES:
        rs = make(code)
        h = [lib.t_rs_create(*code, scalar) for scalar in (0, 1)]
        try:
            for t in range(40):
                w = random_codeword(rng, rs)
                x = corrupt(rng, w, t % (2 * rs.e + 2) if t % (2 * rs.e + 2) <= rs.n else 0, rs.n)
                got = []
                for hh in h:
                    y = x.copy()
                    s = np.zeros(code[0], np.uint8)
                    assert lib.t_rs_syndromes(hh, x.ctypes.data, rs.n, s.ctypes.data, code[0]) == code[0]
                    got.append((lib.t_rs_decode(hh, y.ctypes.data, rs.n), y.tobytes(), s.tobytes()))
                assert got[0] == got[1]
            # Capacity rules of the core: short out or short input writes nothing.
            out = np.full(rs.n, 7, np.uint8)
            info = np.zeros(rs.k, np.uint8)
            assert lib.t_rs_encode(h[1], info.ctypes.data, rs.k, out.ctypes.data, rs.n - 1) == 0
            assert lib.t_rs_encode(h[1], info.ctypes.data, rs.k, None, rs.n) == 0
            assert lib.t_rs_syndromes(h[1], out.ctypes.data, rs.n, out.ctypes.data, code[0] - 1) == 0
            assert (out == 7).all()
        finally:
            for hh in h:
                lib.t_rs_destroy(hh)


# ---- the Python face ---------------------------------------------------------------------

def test_outputs_and_companions():
    rs = coding.ReedSolomon(32)
    info = np.arange(223, dtype=np.uint8)
    ref = rs.encode(info)
    assert rs.encode_max_out(0) == 255 and rs.encode_max_out(10 ** 6) == 255 and rs.encode_max_out(-5) == 255
    assert rs.syndromes_max_out(0) == 32 and rs.syndromes_max_out(255) == 32
    out = np.full(300, 5, np.uint8)
    r = rs.encode(info, out=out)
    assert r.base is out and len(r) == 255 and np.array_equal(r, ref) and out[255] == 5
    with pytest.raises(ValueError, match=r"^out has 254 elements, need >= 255$"):
        rs.encode(info, out=np.zeros(254, np.uint8))
    with pytest.raises(ValueError, match=r"^out has 31 elements, need >= 32$"):
        rs.syndromes(ref, out=np.zeros(31, np.uint8))
    s = rs.syndromes(ref, out=out)
    assert s.base is out and len(s) == 32 and not s.any()
    assert rs.encode(info.tolist()).tolist() == ref.tolist()  # any array-like
    with pytest.raises(TypeError):
        rs.encode(info.astype(np.int16))  # not a safe cast to uint8
    # A frame assembler encodes in place: the information at the start of its buffer.
    buf = np.zeros(255, np.uint8)
    buf[:223] = info
    assert rs.encode(buf[:223], out=buf).base is buf and np.array_equal(buf, ref)
    # Other overlaps read the input first.
    buf = np.zeros(300, np.uint8)
    buf[20:243] = info
    assert np.array_equal(rs.encode(buf[20:243], out=buf), ref)


@pytest.mark.parametrize("bad", [
    lambda: np.zeros(255, np.int8), lambda: np.zeros((15, 17), np.uint8, order="F"),
    lambda: np.frombuffer(bytes(255), np.uint8), lambda: [0] * 255,
], ids=["dtype", "column-major", "read-only", "not-ndarray"])
def test_bad_buffers_refused(bad):
    rs = coding.ReedSolomon(32)
    w = rs.encode(np.arange(223, dtype=np.uint8))
    with pytest.raises(TypeError, match="^%s$" % OUT_MSG):
        rs.encode(w[:223], out=bad())
    with pytest.raises(TypeError, match="^%s$" % OUT_MSG):
        rs.generator(bad())
    with pytest.raises(TypeError, match="^%s$" % CW_MSG):
        rs.decode(bad())


def test_decode_and_generator_arguments():
    rs = coding.ReedSolomon(32)
    w = rs.encode(np.arange(223, dtype=np.uint8))
    x = w.copy()
    x[0] ^= 1
    assert rs.decode(codeword=x) == 1 and np.array_equal(x, w)
    assert rs.codeword_ok(codeword=x) == 1
    with pytest.raises(TypeError, match="^%s$" % CW_MSG):
        rs.decode(np.zeros(510, np.uint8)[::2])  # strided view
    with pytest.raises(TypeError, match="^%s$" % OUT_MSG):
        rs.generator(None)
    with pytest.raises(TypeError):
        rs.generator()
    g = np.full(32, 3, np.uint8)
    assert rs.generator(g) == 0 and (g == 3).all()
    g = np.zeros(40, np.uint8)
    assert rs.generator(out=g) == 33 and g[32] == 1 and not g[33:].any()
    # A view into a larger buffer is corrected where it lies.
    big = np.zeros(300, np.uint8)
    big[10:265] = x
    big[12] ^= 0x40
    assert rs.decode(big[10:265]) == 1 and np.array_equal(big[10:265], w) and not big[:10].any()


def test_python_code_in_conversion_cannot_pull_the_record_away():
    rs = coding.ReedSolomon(32)

    class Sly:
        def __array__(self, dtype=None, copy=None):
            rs.destroy()
            return np.zeros(255, np.uint8)
    with pytest.raises(RuntimeError, match="^destroyed$"):
        rs.codeword_ok(Sly())
    rs = coding.ReedSolomon(32)
    with pytest.raises(RuntimeError, match="^destroyed$"):
        rs.syndromes(Sly())


def test_lifecycle_and_type_face():
    with coding.ReedSolomon(32) as rs:
        assert rs.codeword_ok(np.zeros(255, np.uint8)) == 1
    g = np.zeros(33, np.uint8)
    for call in (lambda: rs.encode(np.zeros(223, np.uint8)), lambda: rs.decode(np.zeros(255, np.uint8)),
                 lambda: rs.syndromes(np.zeros(255, np.uint8)), lambda: rs.codeword_ok(np.zeros(255, np.uint8)),
                 lambda: rs.generator(g), lambda: rs.encode_max_out(1), lambda: rs.syndromes_max_out(1),
                 lambda: rs.n, lambda: rs.k, lambda: rs.e, lambda: rs.nroots, lambda: rs.symbol_bits,
                 lambda: rs.decode("not checked before the guard")):
        with pytest.raises(RuntimeError, match="^destroyed$"):
            call()
    assert rs.destroy() is None and rs.__exit__(None, None, None) is None
    rs.__init__(4, symbol_bits=4, field_poly=3)
    assert rs.n == 15
    with pytest.raises(ValueError):
        rs.__init__(3)
    assert rs.n == 15  # refused before anything was created: the record stays
    T = coding.ReedSolomon
    for name in ("reset", "get_state", "set_state", "state_bytes", "set_telemetry"):
        assert not hasattr(T, name)
    with pytest.raises(AttributeError):
        coding.ReedSolomon(32).n = 7
    assert repr(T).endswith("'coding.ReedSolomon'>")
    assert T.__doc__.startswith("Create a codec for the code named by the five arguments.")
    firsts = {m: getattr(T, m).__doc__.splitlines()[0] for m in
              ("encode", "encode_max_out", "decode", "syndromes", "syndromes_max_out", "codeword_ok", "generator")}
    assert firsts == {
        "encode": "encode(x, out) -> ndarray", "encode_max_out": "encode_max_out(n_in) -> int",
        "decode": "decode(codeword) -> int", "syndromes": "syndromes(x, out) -> ndarray",
        "syndromes_max_out": "syndromes_max_out(n_in) -> int", "codeword_ok": "codeword_ok(codeword) -> int",
        "generator": "generator(out) -> int"}
    assert [T.n.__doc__, T.k.__doc__, T.e.__doc__, T.nroots.__doc__, T.symbol_bits.__doc__] == [
        "Symbols per codeword, `2^J - 1`.", "Information symbols per codeword, `n - nroots`.",
        "Correctable symbols per codeword, `nroots / 2`.", "Parity symbols per codeword, `2E`.",
        "Symbol width `J`, in bits."]
    assert T.__exit__.__doc__ == "Exit a context manager, releasing the ReedSolomon."
    names = [n for n in vars(coding) if n[0].isupper()]
    assert names[:3] == ["ConvEncoder", "Viterbi", "ReedSolomon"]
