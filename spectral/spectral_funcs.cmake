# Window functions and spectrum helpers: the cores (also compiled into the
# acquisition module) and their Python faces, the spectral module's functions.
ov_add_core(ov_spectral_funcs SOURCES
  ${CMAKE_SOURCE_DIR}/spectral/window.cpp
  ${CMAKE_SOURCE_DIR}/spectral/spectrum.cpp)
# The dB and window loops take square roots of sums of squares, never
# negative: without errno to set they vectorise.  IEEE semantics are kept.
set_source_files_properties(${CMAKE_SOURCE_DIR}/spectral/window.cpp ${CMAKE_SOURCE_DIR}/spectral/spectrum.cpp
                            PROPERTIES COMPILE_OPTIONS -fno-math-errno)
ov_add_core(ov_spectral_funcs_py SOURCES ${CMAKE_SOURCE_DIR}/spectral/spectral_funcs.cpp
            LIBS ov_runtime ov_spectral_funcs)

ov_add_testlib(ov_spectrum_test SOURCES ${CMAKE_SOURCE_DIR}/spectral/spectrum_testlib.cpp
               LIBS ov_spectral_funcs)

