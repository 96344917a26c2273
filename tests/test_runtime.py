"""The shared binding rules, exercised through agc.AGC: lifecycle, guard,
attributes, state blobs, array conversion, `out` checks and telemetry."""
import gc
import struct

import numpy as np
import pytest

from orvane import agc, telemetry


def cf(values):
    return np.asarray(values, dtype=np.complex64)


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
    with agc.AGC() as a:
        assert isinstance(a, agc.AGC)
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
    coding = pytest.importorskip("orvane.coding")
    v = coding.Viterbi([0o171, 0o133], k=7, depth=35)
    v.decode(np.ones(8, np.float32))
    with pytest.raises(ValueError):
        v.__init__([0o171, 0o133], k=7, depth=0)
    with pytest.raises(RuntimeError, match="^destroyed$"):
        v.state_bytes()
    v.__init__([0o171, 0o133], k=7, depth=35)   # and can be initialised again
    assert len(v.decode(np.ones(8, np.float32))) == 0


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
    a.gain_update_period = -2
    assert a.gain_update_period == 2 ** 64 - 2


def test_docstrings():
    assert agc.__doc__.startswith("Automatic gain control: a log-domain feedback AGC (AGC) that drives "
                                  "signal power toward a reference level.")
    A = agc.AGC
    assert A.step.__doc__.splitlines()[0] == "step(x) -> float _Complex"
    assert A.steps.__doc__.splitlines()[0] == "steps(x[, out]) -> ndarray"
    assert A.set_telemetry.__doc__.splitlines()[0] == "set_telemetry(tlm, prefix, decim) -> None"
    assert A.reset.__doc__.startswith("Reset the AGC loop state to its post-create condition.")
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
    def f(blob):
        b = bytearray(blob)
        struct.pack_into(fmt, b, offset, value)
        return bytes(b)
    return f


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


def test_probe_name_truncation():
    t = telemetry.Telemetry(64)
    a = agc.AGC()
    p23 = "a" * 23
    a.set_telemetry(t, p23)
    assert t.probe_names() == [p23 + ".gain_db", p23 + ".level_d"]
    b = agc.AGC()
    b.set_telemetry(t, "b" * 30)                # both names truncate to one probe
    assert t.probe_names()[2:] == ["b" * 30 + "."]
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
