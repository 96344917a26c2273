"""Test set-up: imports orvane from the build tree named by ORVANE_BUILD
(default: build/ at the top of the checkout) and loads test-only libraries."""
import ctypes
import os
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


@pytest.fixture
def tlm():
    from orvane import telemetry
    return telemetry.Telemetry(1024)
