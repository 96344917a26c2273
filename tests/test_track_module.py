"""The track module: start-up, the order of its types, no module functions."""
import numpy as np

from orvane import track

ORDER = ["LoopFilter", "Costas", "Dll", "SymbolSync", "RateSync", "CarrierMpsk", "CarrierNda",
         "MpskReceiver", "BpskReceiver", "MpskReceiverR"]


def test_types_in_start_up_order_and_nothing_else():
    public = [n for n in vars(track) if not n.startswith("__")]
    assert public, "the module adds its types"
    assert set(public) <= set(ORDER)
    assert public == [n for n in ORDER if n in public]        # added in the fixed order
    for n in public:
        t = getattr(track, n)
        assert isinstance(t, type) and t.__module__ == "track" and t.__qualname__ == n


def test_module_doc():
    assert track.__doc__.split("\n")[0] == (
        "Carrier and timing tracking: loop filters, Costas / non-data-aided / MPSK carrier recovery, DLL code "
        "tracking, symbol-timing and rate sync, and full MPSK receivers.")
