"""Test set-up: imports orvane from the build tree named by ORVANE_BUILD
(default: build/ at the top of the checkout) and loads test-only libraries."""
import ctypes
import os
import struct
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.abspath(os.environ.get("ORVANE_BUILD", os.path.join(ROOT, "build")))
if BUILD not in sys.path:
    sys.path.insert(0, BUILD)

SANITIZED = os.environ.get("ORVANE_SANITIZED") == "1"


def load_testlib(name, protos=None):
    """Loads build/testlibs/lib<name>.so, a test-only C ABI over a core;
    protos, when given, maps function names to (restype, argtypes)."""
    path = os.path.join(BUILD, "testlibs", "lib%s.so" % name)
    if not os.path.exists(path):
        pytest.skip("test library %s not built" % name)
    lib = ctypes.CDLL(path)
    for fn, (res, args) in (protos or {}).items():
        f = getattr(lib, fn)
        f.restype, f.argtypes = res, args
    return lib


def load_testmod():
    """Imports build/testlibs/ov_bind_testmod.so, a test-only extension module
    over a trivial core that exercises the binding layer's output families."""
    d = os.path.join(BUILD, "testlibs")
    if not os.path.exists(os.path.join(d, "ov_bind_testmod.so")):
        pytest.skip("ov_bind_testmod not built")
    if d not in sys.path:
        sys.path.append(d)
    import importlib
    return importlib.import_module("ov_bind_testmod")


@pytest.fixture
def tlm():
    from orvane import telemetry
    return telemetry.Telemetry(1024)


# ---- argument parsing that runs Python code -----------------------------------
class Hook:
    """A number whose conversion (__float__ and __index__) first runs
    `action`, e.g. one that destroys or re-initialises the object under test."""
    def __init__(self, action, value=0.5):
        self.action, self.value = action, value

    def __float__(self):
        self.action()
        return float(self.value)

    def __index__(self):
        self.action()
        return int(self.value)


# ---- state blobs -------------------------------------------------------------
def blob_set(blob, off, fmt, value):
    """A copy of blob with the field at off (struct format fmt, little-endian
    unless fmt says otherwise) replaced."""
    b = bytearray(blob)
    struct.pack_into(fmt if fmt[0] in "<>!=@" else "<" + fmt, b, off, value)
    return bytes(b)


def header_variants(blob):
    """(name, blob) pairs of header faults every restore must refuse."""
    n = len(blob)
    version = struct.unpack_from("<H", blob, 4)[0]
    return [
        ("magic", b"XXXX" + blob[4:]),
        ("version", blob_set(blob, 4, "H", version + 1)),
        ("marker", blob_set(blob, 6, "B", 0)),
        ("size field", blob_set(blob, 8, "I", n + 4)),
        ("truncated", blob[:-1]),
        ("extended", blob + b"\0"),
        ("short", blob[:10]),
        ("empty", b""),
    ]
