"""The shared binding rules, exercised through agc.AGC: lifecycle, guard,
attributes, state blobs, array conversion, `out` checks and telemetry."""
import gc
import os
import struct
import subprocess
import sys

import numpy as np
import pytest

from conftest import Hook as _Hook, blob_set

from conftest import BUILD, SANITIZED, load_testmod
from orvane import agc, telemetry


def cf(values):
    return np.asarray(values, dtype=np.complex64)


# ---- module start-up -------------------------------------------------------------
# A fresh interpreter whose NumPy array interface is replaced, before the
# import, by a module whose _ARRAY_API table answers the three start-up
# questions (ABI version: slot 0, byte order: slot 210, feature version: slot 211).
_STARTUP = r"""
import ctypes, sys, types
import numpy   # loaded for real first; only the extension modules' view is replaced
sys.path.insert(0, %r)
kind, abi, endian, feat = %r
sys.modules["numpy._core._multiarray_umath"] = None   # not found: the 1.x name is tried next
sys.modules["numpy.core._multiarray_umath"] = None
if kind != "missing":
    fake = types.ModuleType("numpy.core._multiarray_umath")
    if kind == "not a capsule":
        fake._ARRAY_API = 42
    else:
        U = ctypes.CFUNCTYPE(ctypes.c_uint)
        I = ctypes.CFUNCTYPE(ctypes.c_int)
        fns = [U(lambda: abi), I(lambda: endian), U(lambda: feat)]
        table = (ctypes.c_void_p * 256)()
        for slot, fn in zip((0, 210, 211), fns):
            table[slot] = ctypes.cast(fn, ctypes.c_void_p).value
        new = ctypes.pythonapi.PyCapsule_New
        new.restype, new.argtypes = ctypes.py_object, [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
        fake._ARRAY_API = new(ctypes.addressof(table), None, None)
    sys.modules["numpy.core._multiarray_umath"] = fake
try:
    from orvane import agc
except ImportError as e:
    print("ImportError:", e)
else:
    print("imported")
"""

_ABI_HEADERS = int(np.__version__.split(".")[0]) < 2   # the build uses this NumPy's headers


@pytest.mark.parametrize("case,expect", [
    (("missing", 0, 0, 0), "ImportError: numpy._core.multiarray failed to import"),
    (("not a capsule", 0, 0, 0), "ImportError: numpy._core.multiarray failed to import"),
    (("table", 0x01000009, 1, 16), "imported"),
    (("table", 0x02000001, 1, 16), "ImportError: numpy._core.multiarray failed to import"),
    (("table", 0x02000000, 1, 16), "ImportError: numpy._core.multiarray failed to import"),
    (("table", 0x01000009, 1, 15), "ImportError: numpy._core.multiarray failed to import"),
    (("table", 0x01000009, 2, 16), "ImportError: numpy._core.multiarray failed to import"),
], ids=["missing", "not a capsule", "accepted", "ABI too new", "2.x ABI under 1.x headers",
        "feature level too old", "big-endian"])
def test_numpy_import_checks(case, expect):
    if not _ABI_HEADERS:
        pytest.skip("the table cases model NumPy 1.x headers")
    r = subprocess.run([sys.executable, "-c", _STARTUP % (BUILD, case)], capture_output=True, text=True,
                       timeout=60)
    assert r.stdout.strip() == expect, r.stderr
    if expect != "imported":
        assert r.stderr.strip(), "the cause is printed first"


# ---- lifecycle -------------------------------------------------------------------

GUARDED = [
    ("reset", lambda a: a.reset()),
    ("step", lambda a: a.step(1j)),
    ("steps", lambda a: a.steps(cf([1]))),
    ("steps with bad args", lambda a: a.steps()),
    ("set_telemetry", lambda a: a.set_telemetry(None, "x")),
    ("state_bytes", lambda a: a.state_bytes()),
    ("get_state", lambda a: a.get_state()),
    ("set_state before the bytes check", lambda a: a.set_state(b"")),
    ("set_state non-bytes", lambda a: a.set_state(42)),
] + [("get " + n, (lambda n: lambda a: getattr(a, n))(n)) for n in
     ["gain_db", "applied_gain_db", "ref_db", "loop_bw", "alpha", "decim", "clip_db", "gain_update_period"]
] + [("set " + n, (lambda n, v: lambda a: setattr(a, n, v))(n, v)) for n, v in
     [("ref_db", 1.0), ("loop_bw", 0.1), ("alpha", 0.5), ("decim", 2), ("clip_db", 3.0),
      ("gain_update_period", 4)]]


@pytest.mark.parametrize("name,call", GUARDED, ids=[g[0] for g in GUARDED])
def test_destroyed_object_raises(name, call):
    a = agc.AGC()
    assert a.destroy() is None
    assert a.destroy() is None
    assert a.__exit__(None, None, None) is None
    with pytest.raises(RuntimeError, match="^destroyed$"):
        call(a)
    assert a.__enter__() is a


def test_context_manager():
    obj = agc.AGC()
    with obj as a:
        assert a is obj
        a.step(1)
    with pytest.raises(RuntimeError, match="destroyed"):
        a.step(1)
    with pytest.raises(KeyError):
        with agc.AGC() as b:
            raise KeyError("propagates")
    with pytest.raises(RuntimeError):
        b.reset()


def test_reinitialisation():
    a = agc.AGC(0.0, 0.01, 0.1)
    a.steps(cf(np.full(64, 4.0)))
    assert a.gain_db != 0.0
    a.__init__(3.0)                       # fresh record
    assert (a.gain_db, a.ref_db, a.loop_bw) == (0.0, 3.0, 0.0025)
    a.steps(cf(np.full(64, 4.0)))
    g = a.gain_db
    with pytest.raises(TypeError):
        a.__init__("not a number")        # parsing fails: the old record stays
    assert a.gain_db == g and a.ref_db == 3.0
    with pytest.raises(TypeError):
        a.__init__(1, 2, 3, 4)
    assert a.ref_db == 3.0


def test_failed_create_leaves_object_empty():
    b = _blocks(produce=2, max_out=3)
    with pytest.raises(MemoryError, match="^probe_create returned NULL$"):
        b.__init__(fail_create=True)
    for use in (lambda: b.produce, lambda: b.fam_b(np.ones(2, np.uint8))):
        with pytest.raises(RuntimeError, match="^destroyed$"):
            use()
    b.__init__(produce=2)                       # and can be initialised again
    assert b.produce == 2 and len(b.fam_b(np.ones(2, np.uint8))) == 2


def test_refused_argument_keeps_the_old_record():
    # Arguments are checked while they are parsed, before anything is
    # created: a refused one leaves the object as it was.
    coding = pytest.importorskip("orvane.coding")
    v = coding.Viterbi([0o171, 0o133], k=7, depth=35)
    v.decode(np.ones(8, np.float32))
    before = v.get_state()
    with pytest.raises(ValueError):
        v.__init__([0o171, 0o133], k=7, depth=0)
    assert v.get_state() == before


def test_subclassing_refused():
    with pytest.raises(TypeError):
        class Sub(agc.AGC):
            pass


def test_attribute_rules():
    a = agc.AGC()
    assert (a.ref_db, a.loop_bw, a.alpha, a.gain_db, a.applied_gain_db, a.decim, a.clip_db) == \
        (0.0, 0.0025, 0.05, 0.0, 0.0, 8, 120.0)
    with pytest.raises(TypeError):
        del a.ref_db
    with pytest.raises(AttributeError):
        a.applied_gain_db = 1.0
    with pytest.raises(AttributeError):
        a.gain_db = 1.0
    with pytest.raises(TypeError):
        a.ref_db = "x"
    a.ref_db = 2            # any object convertible to float
    assert a.ref_db == 2.0
    assert a.gain_update_period == 1
    with pytest.raises(ValueError, match=r"^gain_update_period must be in \[0, 4294967296\], got -2$"):
        a.gain_update_period = -2       # refused, never wrapped to 2**64 - 2
    assert a.gain_update_period == 1


AGC_FIELDS = [("ref_db", 5.0), ("loop_bw", 0.5), ("alpha", 0.25), ("clip_db", 7.0)]


@pytest.mark.parametrize("name,value", AGC_FIELDS, ids=[f[0] for f in AGC_FIELDS])
def test_setter_refetches_record_after_conversion(name, value):
    # The value's conversion re-initialises the object: the write lands in
    # the new record, never in the freed one.
    a = agc.AGC()
    setattr(a, name, _Hook(lambda: a.__init__(), value))
    assert getattr(a, name) == value
    a = agc.AGC()
    with pytest.raises(RuntimeError, match="^destroyed$"):
        setattr(a, name, _Hook(a.destroy, value))


def test_max_out_n_refetches_record_after_conversion():
    coding = pytest.importorskip("orvane.coding")
    v = coding.Viterbi([0o171, 0o133], k=7, depth=1)
    assert v.decode_max_out(_Hook(lambda: v.__init__([0o7, 0o5, 0o3], k=3, depth=1), 12)) == 4
    with pytest.raises(RuntimeError, match="^destroyed$"):
        v.decode_max_out(_Hook(v.destroy, 12))
    e = coding.ConvEncoder([0o171, 0o133])
    assert e.encode_max_out(_Hook(lambda: e.__init__([0o7, 0o5, 0o3], k=3), 4)) == 12
    with pytest.raises(RuntimeError, match="^destroyed$"):
        e.encode_max_out(_Hook(e.destroy, 4))
    b = _blocks(max_out=1)
    assert b.fam_bpp_max_out(_Hook(lambda: b.__init__(max_out=9), 2)) == 11


class _ArrayHook:
    """An array-like whose conversion first runs `action`."""
    def __init__(self, action, values):
        self.action, self.values = action, values

    def __array__(self, dtype=None, copy=None):
        self.action()
        return np.asarray(self.values, dtype=dtype)


def test_block_runner_refetches_record_after_conversion():
    # Converting x can run Python code that destroys or re-initialises the
    # object: the block method then works on the record as it is afterwards.
    x = cf(np.linspace(0.5, 4.0, 40))
    a = agc.AGC()
    a.steps(cf(np.full(64, 3.0)))
    y = a.steps(_ArrayHook(lambda: a.__init__(2.0, 0.01, 0.2), x))
    fresh = agc.AGC(2.0, 0.01, 0.2)
    assert np.array_equal(y, fresh.steps(x)) and a.get_state() == fresh.get_state()
    with pytest.raises(RuntimeError, match="^destroyed$"):
        a.steps(_ArrayHook(a.destroy, x))
    spectral = pytest.importorskip("orvane.spectral")
    f = spectral.FFT(16)
    y = f.execute_cf32(_ArrayHook(lambda: f.__init__(n=8), np.ones(16, np.complex64)))
    assert y.shape == (8,) and y[0] == 8
    with pytest.raises(RuntimeError, match="^destroyed$"):
        f.execute_inplace_cf64(_ArrayHook(f.destroy, np.ones(16)))


def test_docstrings():
    assert agc.__doc__.startswith("Automatic gain control: a log-domain feedback AGC (AGC) that drives "
                                  "signal power toward a reference level.")
    A = agc.AGC
    assert A.step.__doc__.splitlines()[0] == "step(x) -> float _Complex"
    assert A.steps.__doc__.splitlines()[0] == "steps(x[, out]) -> ndarray"
    assert A.set_telemetry.__doc__.splitlines()[0] == "set_telemetry(tlm, prefix, decim) -> None"
    assert A.reset.__doc__.startswith("Reset the AGC loop state to its post-create condition.")
    assert "Example" in agc.__doc__ and "orvane" in agc.__doc__
    assert A.__doc__.startswith("AGC(ref_db=0.0, loop_bw=0.0025, alpha=0.05)")
    assert all(p in A.__doc__ for p in ("ref_db", "loop_bw", "alpha", "4*decim*loop_bw <= 0.05"))
    assert A.destroy.__doc__.startswith("Release this object's core resources at once")
    assert A.__enter__.__doc__ == "Enter a context manager, returning this object."
    assert A.__exit__.__doc__ == "Exit a context manager, releasing the AGC."
    assert A.state_bytes.__doc__ == "Size in bytes of this object's serialized state."
    assert A.get_state.__doc__ == "Serialize this object's mutable state to bytes."
    assert A.set_state.__doc__ == "Restore mutable state from a `get_state()` blob."
    for name in ["gain_db", "applied_gain_db", "ref_db", "loop_bw", "alpha", "decim", "clip_db",
                 "gain_update_period"]:
        assert getattr(A, name).__doc__
    assert agc.settling_samples.__doc__.startswith("settling_samples(loop_bw, alpha, gain_err_db, tol_db)")
    assert type(A).__name__ == "type" and A.__name__ == "AGC" and A.__module__ == "agc"


# ---- state blobs ------------------------------------------------------------------

@pytest.mark.parametrize("path", ["step", "steps"])
def test_blob_continues_bit_identically(path):
    rng = np.random.default_rng(5)
    x = cf(rng.standard_normal(400) + 1j * rng.standard_normal(400))
    a = agc.AGC(1.0, 0.01, 0.1)
    a.decim, a.clip_db, a.gain_update_period = 4, 6.0, 3

    def run(obj, xs):
        if path == "steps":
            return obj.steps(xs)
        return cf([obj.step(complex(v)) for v in xs])
    run(a, x[:100])
    blob = a.get_state()
    assert len(blob) == a.state_bytes() == 120
    assert blob[:4] == b"AGC " and struct.unpack_from("<HBBII", blob, 4) == (3, 1, 0, 120, 0)
    b = agc.AGC()                          # configuration comes back with the blob
    b.set_state(blob)
    assert (b.ref_db, b.loop_bw, b.alpha, b.decim, b.clip_db, b.gain_update_period) == \
        (1.0, 0.01, 0.1, 4, 6.0, 3)
    assert np.array_equal(run(a, x[100:]), run(b, x[100:]))
    assert a.get_state() == b.get_state()


class BytesSub(bytes):
    pass


def _patch(offset, fmt, value):
    return lambda blob: blob_set(blob, offset, fmt, value)


HOSTILE = [
    ("magic", _patch(0, "<4s", b"AGC_"), ValueError, "set_state rejected the blob"),
    ("version", _patch(4, "<H", 2), ValueError, "set_state rejected the blob"),
    ("marker", _patch(6, "<B", 2), ValueError, "set_state rejected the blob"),
    ("size+1", _patch(8, "<I", 121), ValueError, "set_state rejected the blob"),
    ("size-1", _patch(8, "<I", 119), ValueError, "set_state rejected the blob"),
    ("short", lambda b: b[:-1], ValueError, "state blob size mismatch"),
    ("long", lambda b: b + b"\0", ValueError, "state blob size mismatch"),
    ("empty", lambda b: b"", ValueError, "state blob size mismatch"),
    ("bytearray", bytearray, TypeError, "set_state expects bytes"),
    ("memoryview", memoryview, TypeError, "set_state expects bytes"),
    ("str", lambda b: "x" * 120, TypeError, "set_state expects bytes"),
]


@pytest.mark.parametrize("name,mutate,exc,msg", HOSTILE, ids=[h[0] for h in HOSTILE])
def test_hostile_blobs_refused(name, mutate, exc, msg):
    a = agc.AGC(2.0, 0.01, 0.2)
    a.steps(cf(np.full(50, 0.3)))
    src = agc.AGC(-5.0)
    src.steps(cf(np.full(30, 2.0)))
    before = a.get_state()
    with pytest.raises(exc, match="^" + msg + "$"):
        a.set_state(mutate(src.get_state()))
    assert a.get_state() == before


@pytest.mark.parametrize("mutate", [_patch(7, "<B", 9), _patch(12, "<I", 0xDEADBEEF), BytesSub],
                         ids=["pad", "reserved", "bytes subclass"])
def test_blobs_accepted(mutate):
    src = agc.AGC(-5.0)
    src.steps(cf(np.full(30, 2.0)))
    a = agc.AGC()
    assert a.set_state(mutate(src.get_state())) is None
    assert a.ref_db == -5.0 and a.gain_db == src.gain_db


def test_blob_never_carries_telemetry():
    t = telemetry.Telemetry(64)
    attached, detached = agc.AGC(), agc.AGC()
    attached.set_telemetry(t, "a")
    blob = attached.get_state()
    assert blob[104:] == bytes(16)
    detached.set_state(blob)
    detached.steps(cf(np.ones(64)))
    assert t.read() == []                  # stays detached
    attached.set_state(agc.AGC().get_state())
    attached.steps(cf(np.ones(8)))
    assert len(t.read()) == 2              # keeps its attachment


# ---- arrays ----------------------------------------------------------------------------

def test_nd_input_read_flat():
    x = cf(np.arange(32).reshape(4, 8) * (1 + 1j) / 32)
    y = agc.AGC().steps(x)
    assert y.shape == (32,) and y.dtype == np.complex64
    assert np.array_equal(y, agc.AGC().steps(x.ravel()))


def test_input_conversion():
    y = agc.AGC().steps([1 + 1j, 2, 0.5j])          # a list is converted
    assert y.dtype == np.complex64 and len(y) == 3
    assert len(agc.AGC().steps(1 + 0j)) == 1          # a scalar is one sample
    for bad in [np.ones(4, np.complex128), np.ones(4, np.float64)]:
        with pytest.raises(TypeError):
            agc.AGC().steps(bad)                      # not safely castable
    y = agc.AGC().steps(np.ones(4, np.float32))       # float32 -> complex64 is safe
    assert len(y) == 4
    x = np.ones(16, np.complex64)[::2]                # non-contiguous: copied
    assert np.array_equal(agc.AGC().steps(x), agc.AGC().steps(np.ascontiguousarray(x)))
    xs = np.ones(8, np.dtype(">c8"))                  # byte-swapped input: converted
    assert np.array_equal(agc.AGC().steps(xs), agc.AGC().steps(np.ones(8, np.complex64)))


def _misaligned(n):
    buf = np.zeros(n * 8 + 1, np.uint8)
    return buf[1:].view(np.complex64)


BAD_OUT = [
    ("read-only", lambda n: np.lib.stride_tricks.as_strided(np.zeros(n, np.complex64), writeable=False)),
    ("fortran", lambda n: np.zeros((2, n // 2), np.complex64, order="F")),
    ("strided", lambda n: np.zeros(2 * n, np.complex64)[::2]),
    ("float32", lambda n: np.zeros(n, np.float32)),
    ("complex128", lambda n: np.zeros(n, np.complex128)),
    ("byte-swapped", lambda n: np.zeros(n, np.dtype(">c8"))),
    ("misaligned", _misaligned),
    ("list", lambda n: [0j] * n),
]


@pytest.mark.parametrize("name,make", BAD_OUT, ids=[b[0] for b in BAD_OUT])
def test_bad_out_refused(name, make):
    a = agc.AGC()
    out = make(8)
    before = a.get_state()
    with pytest.raises(TypeError, match="^out must be a writable, C-contiguous ndarray of the output dtype$"):
        a.steps(cf(np.ones(8)), out)
    assert a.get_state() == before


def test_out_length_and_identity():
    a = agc.AGC()
    x = cf(np.full(8, 2.0))
    with pytest.raises(ValueError, match=r"^out length 7 != input length 8$"):
        a.steps(x, np.zeros(7, np.complex64))
    out = np.zeros(8, np.complex64)
    assert a.steps(x, out=out) is out
    ref = agc.AGC().steps(x.copy())
    b = agc.AGC()
    r = b.steps(x, x)                    # in place
    assert r is x and np.array_equal(x, ref)


def test_overlapping_out_copies_input_first():
    rng = np.random.default_rng(3)
    buf = cf(rng.standard_normal(65) + 1j * rng.standard_normal(65))
    x = buf[:64]
    expected = agc.AGC(0, 0.01, 0.1).steps(x.copy())
    out = buf[1:]
    agc.AGC(0, 0.01, 0.1).steps(x, out)
    assert np.array_equal(out, expected)


# ---- telemetry ---------------------------------------------------------------------------

def test_telemetry_decimation_and_values():
    t = telemetry.Telemetry(256)
    a = agc.AGC(0, 0.01, 0.1)
    a.decim = 1
    a.set_telemetry(t, "rx.agc", 3)
    assert t.probe_names() == ["rx.agc.gain_db", "rx.agc.level_db"]
    t.stamp = 77
    gains = []
    for v in np.linspace(0.5, 2, 10):
        a.steps(cf([v]))
        gains.append(a.gain_db)
    recs = t.read()
    g = [(s, v) for s, v, p in recs if p == 0]
    assert [s for s, _ in g] == [77] * 4
    # events 1, 4, 7, 10 emit
    assert [v for _, v in g] == [np.float32(gains[i]) for i in (0, 3, 6, 9)]
    assert t.emitted(0) == 4


def test_full_ring_counts_dropped():
    t = telemetry.Telemetry(4)
    a = agc.AGC()
    a.decim = 1
    a.set_telemetry(t, "agc")
    a.steps(cf(np.ones(10)))                   # 20 events, 4 slots
    assert t.dropped == 16 and t.emitted(0) + t.emitted(1) == 4
    assert len(t.read()) == 4
    a.steps(cf(np.ones(1)))
    assert len(t.read()) == 2 and t.dropped == 16
    z = telemetry.Telemetry(0)                 # capacity 0 drops everything
    a.set_telemetry(z, "agc")
    a.steps(cf(np.ones(3)))
    assert z.dropped == 6 and z.read() == []


@pytest.mark.parametrize("capacity", [3, 100, 1000, 2 ** 24 + 1, 2 ** 25, -1, -4096])
def test_telemetry_capacity_must_be_power_of_two(capacity):
    # A ring indexes slots by head & (capacity - 1): any other capacity would
    # make records overwrite one another.
    with pytest.raises(ValueError, match="^capacity must be 0 or a power of two up to 2\\^24$"):
        telemetry.Telemetry(capacity)
    for ok in (0, 1, 2, 64):
        assert telemetry.Telemetry(ok).read() == []


def test_probe_limit_and_failed_attach_keeps_old():
    t = telemetry.Telemetry(64)
    objs = [agc.AGC() for _ in range(33)]
    for i, o in enumerate(objs[:32]):
        o.set_telemetry(t, "p%02d" % i)
    assert t.probe_count == 64
    other = telemetry.Telemetry(64)
    last = objs[32]
    last.decim = 1
    last.set_telemetry(other, "mine")
    with pytest.raises(ValueError, match=r"^set_telemetry failed \(rc=-4\)$"):
        last.set_telemetry(t, "overflow")
    last.steps(cf(np.ones(2)))
    assert len(other.read()) == 4              # still attached to the old one
    objs[0].set_telemetry(t, "p00")            # existing names re-register fine
    with pytest.raises(ValueError, match=r"rc=-4"):
        objs[0].set_telemetry(t, "p00", 0)     # decimation 0 refused


def test_reregistration_and_refused_decimation():
    t = telemetry.Telemetry(256)
    a = agc.AGC()
    a.decim = 1
    a.set_telemetry(t, "agc", 3)
    a.steps(cf(np.ones(5)))                    # events 1 and 4 emit
    assert [p for _, _, p in t.read()] == [0, 1, 0, 1] and t.emitted(0) == 2
    a.set_telemetry(t, "agc", 2)               # same names: same ids, emitted kept, decimation restarts
    assert t.probe_count == 2 and t.emitted(0) == 2
    a.steps(cf(np.ones(3)))                    # events 1 and 3 after re-registration emit
    assert [p for _, _, p in t.read()] == [0, 1, 0, 1] and t.emitted(0) == 4
    with pytest.raises(ValueError, match=r"^set_telemetry failed \(rc=-4\)$"):
        a.set_telemetry(t, "other", 0)         # decimation 0: refused, still attached as before
    assert t.probe_count == 2
    a.steps(cf(np.ones(2)))
    assert len(t.read()) == 2
    d = agc.AGC()
    with pytest.raises(ValueError, match=r"rc=-4"):
        d.set_telemetry(t, "d", 0)             # and a detached object stays detached
    d.steps(cf(np.ones(64)))
    assert t.read() == []
    z = telemetry.Telemetry(0)
    a.set_telemetry(z, "agc")
    a.steps(cf(np.ones(3)))
    assert z.dropped == 6 and z.emitted(0) == z.emitted(1) == 0


@pytest.mark.parametrize("decim", [2 ** 32 + 1, 2 ** 64, -1])
def test_decimation_beyond_32_bits_raises_instead_of_wrapping(decim):
    t = telemetry.Telemetry(64)
    a = agc.AGC()
    a.set_telemetry(t, "agc", 2)
    with pytest.raises(OverflowError):
        a.set_telemetry(t, "agc", decim)
    a.decim = 1
    a.steps(cf(np.ones(4)))                    # still attached with decimation 2
    assert t.emitted(0) == 2


def test_probe_names_are_never_cut_short():
    # Names were once cut to 31 characters, so that "<23 a>.level_db" became
    # "<23 a>.level_d" and two 30-character prefixes made one probe of all
    # four series: now a name that does not fit refuses the attachment.
    t = telemetry.Telemetry(64)
    a = agc.AGC()
    with pytest.raises(ValueError, match="must fit in 31 characters"):
        a.set_telemetry(t, "a" * 23)
    assert t.probe_count == 0
    p22 = "a" * 22
    a.set_telemetry(t, p22)
    assert t.probe_names() == [p22 + ".gain_db", p22 + ".level_db"]
    b = agc.AGC()
    with pytest.raises(ValueError, match="must fit in 31 characters"):
        b.set_telemetry(t, "b" * 30)
    assert t.probe_count == 2
    with pytest.raises(TypeError):
        b.set_telemetry(t)                      # prefix is required
    assert a.set_telemetry(None, "x") is None


def test_capsule_forms():
    t = telemetry.Telemetry(64)
    a = agc.AGC()
    a.set_telemetry(t._capsule, "cap")          # a capsule directly
    assert t.probe_names() == ["cap.gain_db", "cap.level_db"]
    with pytest.raises(AttributeError):
        a.set_telemetry(object(), "x")
    import datetime
    with pytest.raises(ValueError):
        a.set_telemetry(datetime.datetime_CAPI, "x")   # a capsule of another name


def test_attached_object_keeps_telemetry_alive():
    a = agc.AGC()
    a.decim = 1
    t = telemetry.Telemetry(16)
    a.set_telemetry(t, "agc")
    del t
    gc.collect()
    for _ in range(100):
        a.steps(cf(np.ones(32)))               # would write into freed memory
    a.set_telemetry(None, "agc")
    a.steps(cf(np.ones(4)))


# ---- output families -------------------------------------------------------------
# Family A is steps() above; B is the FFT engines' executes, B' the coding
# encode/decode; B0 and B'' go through a test-only module over a trivial core
# whose runs write `produce` elements (x[i % n] + 1, at most the capacity).

def _blocks(**kw):
    return load_testmod().Blocks(**kw)


def _views_start_of(y, out):
    return not y.flags.owndata and y.ctypes.data == out.ctypes.data and y.base is out


def test_family_b_through_fft():
    spectral = pytest.importorskip("orvane.spectral")
    f = spectral.FFT(8)
    x = (np.arange(20) + 1j).astype(np.complex64)
    expect = np.fft.fft(x[:8])
    r = f.execute_cf32(x)                    # need = max(20, 8): allocated 20, resized in place to 8
    assert r.shape == (8,) and r.base is None and r.flags.owndata and np.allclose(r, expect, atol=1e-3)
    with pytest.raises(ValueError, match=r"^out has 19 elements, need >= 20$"):
        f.execute_cf32(x, np.zeros(19, np.complex64))
    out = np.zeros(30, np.complex64)
    r = f.execute_cf32(x, out)
    assert r.shape == (8,) and _views_start_of(r, out) and out.shape == (30,)
    assert r.flags.c_contiguous and r.flags.aligned and r.flags.writeable
    buf = x[:8].copy()
    r = f.execute_cf32(buf, buf)             # out is x: the input is copied first
    assert np.allclose(r, expect, atol=1e-3) and r.base is buf


def test_family_b_prime_through_coding():
    coding = pytest.importorskip("orvane.coding")
    v = coding.Viterbi([0o171, 0o133], k=7, depth=35)
    llr = np.ones(4, np.float32)
    assert v.decode_max_out(4) == 0          # need comes from the companion alone, not max(n, ...)
    r = v.decode(llr)
    assert r is not None and r.shape == (0,) and r.dtype == np.uint8
    out = np.zeros(0, np.uint8)
    r = v.decode(llr, out=out)               # a zero-length out is enough; k = 0 still gives a view
    assert r.shape == (0,) and r.base is out
    e = coding.ConvEncoder([0o171, 0o133])
    with pytest.raises(ValueError, match=r"^out has 5 elements, need >= 6$"):
        e.encode(np.ones(3, np.uint8), out=np.zeros(5, np.uint8))


def test_family_b_capacity_and_zero():
    b = _blocks(produce=3, max_out=10)
    x = np.arange(4, dtype=np.uint8)
    r = b.fam_b(x)
    assert r.tolist() == [1, 2, 3] and r.base is None and r.flags.owndata
    b.max_out = 2                            # need = max(n, max_out) = n
    with pytest.raises(ValueError, match=r"^out has 3 elements, need >= 4$"):
        b.fam_b(x, np.zeros(3, np.uint8))
    b.produce = 0
    r = b.fam_b(x)                           # exactly the elements produced, possibly none
    assert r is not None and r.shape == (0,) and r.dtype == np.uint8
    out = np.full(6, 9, np.uint8)
    r = b.fam_b(x, out)
    assert r.shape == (0,) and r.base is out and out.tolist() == [9] * 6


def test_family_b0_none_when_nothing_written():
    b = _blocks(produce=0, max_out=5)
    assert b.fam_b0_max_out() == 5
    x = np.arange(3, dtype=np.uint8)
    assert b.fam_b0(x) is None
    out = np.zeros(5, np.uint8)
    assert b.fam_b0(x, out) is None
    with pytest.raises(ValueError, match=r"^out has 4 elements, need >= 5$"):
        b.fam_b0(x, np.zeros(4, np.uint8))
    b.produce = 2
    r = b.fam_b0(x, out)
    assert r.tolist() == [1, 2] and _views_start_of(r, out) and out.shape == (5,)
    r = b.fam_b0(x)                          # allocated max(3, 5), resized in place to 2
    assert r.tolist() == [1, 2] and r.base is None and r.flags.owndata


def test_family_b_prime_prime_whole_blocks():
    b = _blocks(produce=100, max_out=1, block_bits=4)
    assert b.fam_bpp_max_out(8) == 9
    x = np.arange(8, dtype=np.uint8)
    r = b.fam_bpp(x)
    assert r.tolist() == list(range(1, 9)) + [1]
    with pytest.raises(ValueError, match=r"^fam_bpp: length 6 is not a whole number of blocks of block_bits = 4$"):
        b.fam_bpp(x[:6])
    out = np.full(12, 7, np.uint8)
    with pytest.raises(ValueError, match=r"^fam_bpp: length 6 is not a whole number of blocks of block_bits = 4$"):
        b.fam_bpp(x[:6], out)
    assert out.tolist() == [7] * 12
    with pytest.raises(ValueError, match=r"^out has 8 elements, need >= 9$"):
        b.fam_bpp(x, np.zeros(8, np.uint8))
    r = b.fam_bpp(x, out)
    assert r.shape == (12,) and _views_start_of(r, out)
    b.produce = 0                            # a family B' result of 0 is just empty
    assert b.fam_bp(x).shape == (0,)


def test_family_overlap_copies_input_first():
    # Any overlap of x and out outside family A, even the very same buffer,
    # runs on a private copy of x.
    b = _blocks(produce=8, max_out=0)
    buf = np.arange(9, dtype=np.uint8)
    r = b.fam_b(buf[:8], buf[1:])
    assert r.tolist() == list(range(1, 9))
    buf = np.arange(8, dtype=np.uint8)
    b.produce = 16                           # wraps around x: reads x after out was written
    out = np.zeros(16, np.uint8)
    out[:8] = buf
    r = b.fam_bp(out[:8], out)
    assert r.tolist() == [v + 1 for v in list(range(8)) * 2]


def test_family_methods_guarded_and_parsed():
    b = _blocks()
    assert b.destroy() is None
    for call in (lambda: b.fam_b0(), lambda: b.fam_bpp(np.zeros(4, np.uint8)), lambda: b.fam_b0_max_out(),
                 lambda: b.fam_bpp_max_out("x")):
        with pytest.raises(RuntimeError, match="^destroyed$"):
            call()


@pytest.mark.skipif(not SANITIZED, reason="checks the sanitizer build")
def test_sanitizer_build_traps_float_to_int_overflow():
    _blocks()   # skips when the test module is missing
    code = ("import sys\n"
            "sys.path.append(sys.argv[1])\n"
            "import ov_bind_testmod as mod\n"
            "assert mod.unchecked_to_int(7.9) == 7\n"
            "mod.unchecked_to_int(1e30)\n")
    r = subprocess.run([sys.executable, "-c", code, os.path.join(BUILD, "testlibs")],
                       capture_output=True, text=True, timeout=60)
    assert r.returncode != 0 and "outside the range of representable values" in r.stderr, r.stderr[-2000:]
