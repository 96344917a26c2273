# Window functions and spectrum helpers: the cores (also compiled into the
# acquisition module) and their Python faces, the spectral module's functions.
ov_add_core(ov_spectral_funcs SOURCES
  ${CMAKE_SOURCE_DIR}/spectral/window.cpp
  ${CMAKE_SOURCE_DIR}/spectral/spectrum.cpp)
ov_add_core(ov_spectral_funcs_py SOURCES ${CMAKE_SOURCE_DIR}/spectral/spectral_funcs.cpp
            LIBS ov_runtime ov_spectral_funcs)

ov_add_testlib(ov_spectrum_test SOURCES ${CMAKE_SOURCE_DIR}/spectral/spectrum_testlib.cpp
               LIBS ov_spectral_funcs)

# Until the spectral module exists, a test-only module carries the functions.
if(NOT EXISTS ${CMAKE_SOURCE_DIR}/spectral/spectral_module.cpp)
  set(_chk ${CMAKE_BINARY_DIR}/spectral_funcs_check.cpp)
  file(WRITE ${_chk} "#include \"spectral/spectral_funcs.h\"
static PyModuleDef def = {PyModuleDef_HEAD_INIT, \"_spectral_funcs_check\", \"test-only\", -1,
                          ov_spectral_functions};
PyMODINIT_FUNC PyInit__spectral_funcs_check(void) { return ov_module_init(&def, nullptr, 0); }
")
  ov_add_module(_spectral_funcs_check SOURCES ${_chk} LIBS ov_spectral_funcs_py)
endif()
