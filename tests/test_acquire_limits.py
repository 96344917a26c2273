"""CarrierAcquisition's transform-length cap: the largest accepted transform
builds its model promptly, and a longer one is a ValueError naming the cap."""
import os
import time

import pytest

from orvane import acquire

CAP = 131072


@pytest.mark.skipif(os.environ.get("ORVANE_SANITIZED") == "1", reason="timing under sanitizers is meaningless")
def test_largest_transform_constructs_promptly():
    # 8000 / 3 Hz at a tenth-of-rs resolution: 26667-sample blocks, zero_pad 4 -> the cap.
    t = time.perf_counter()
    o = acquire.CarrierAcquisition(8000.0, 3.0)
    elapsed = time.perf_counter() - t
    assert o.nfft == CAP
    assert elapsed < 2.0


@pytest.mark.parametrize("args, kw, text", [
    ((8000.0, 0.5), {}, "must be at most %d" % CAP),
    ((8000.0, 1.0), {}, "transform length at most %d" % CAP),
    ((8000.0, 1000.0), {"resolution_hz": 0.01}, "sample_rate_hz / %d" % CAP),
    ((8000.0, 1000.0), {"zero_pad": 2**40}, "zero_pad must be in [1, %d]" % CAP),
])
def test_longer_transform_is_refused_naming_the_cap(args, kw, text):
    t = time.perf_counter()
    with pytest.raises(ValueError) as e:
        acquire.CarrierAcquisition(*args, **kw)
    assert text in str(e.value)
    assert time.perf_counter() - t < 0.5
