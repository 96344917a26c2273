"""ctypes face of the CIC and FIR test library, shared by their tests."""
import ctypes

from conftest import blob_set as patch, load_testlib  # noqa: F401 (re-exported)

OV_OK, OV_EINVAL = 0, -4
_P, _U32, _U64, _I = ctypes.c_void_p, ctypes.c_uint32, ctypes.c_uint64, ctypes.c_int
_B = ctypes.c_char_p

_SIGS = {
    "t_cic_create": (_P, [_U32]),
    "t_cic_destroy": (None, [_P]),
    "t_cic_reset": (None, [_P]),
    "t_cic_max_out": (_U64, [_P, _U64]),
    "t_cic_execute": (_U64, [_P, _P, _U64, _P, _U64]),
    "t_cic_state_bytes": (_U64, [_P]),
    "t_cic_get_state": (None, [_P, _B]),
    "t_cic_check_state": (_I, [_P, _B, _U64]),
    "t_cic_set_state": (_I, [_P, _B, _U64]),
    "t_cic_R": (_U32, [_P]),
    "t_cic_shift": (_U32, [_P]),
    "t_cic_count": (_U32, [_P]),
    "t_cic_clipped": (_U32, [_P]),
    "t_cic_design_comp": (None, [_P, _U32, _U32, _U32]),
    "t_cic_comp_solve": (_U32, [_P, _P, _U32]),
    "t_fir_create": (_P, [_P, _U64]),
    "t_fir_destroy": (None, [_P]),
    "t_fir_reset": (None, [_P]),
    "t_fir_execute": (_U64, [_P, _P, _U64, _P]),
    "t_fir_state_bytes": (_U64, [_P]),
    "t_fir_get_state": (None, [_P, _B]),
    "t_fir_check_state": (_I, [_P, _B, _U64]),
    "t_fir_set_state": (_I, [_P, _B, _U64]),
    "t_fir_work_cap": (_U64, [_P]),
}


def load():
    """The test library with every signature declared (skips when not built)."""
    lib = load_testlib("ov_test_cic_fir")
    for name, (res, args) in _SIGS.items():
        fn = getattr(lib, name)
        fn.restype, fn.argtypes = res, args
    return lib


