# The correlators, the mirrored sample ring and the correlation detectors:
# one core (also compiled into the acquisition module) and their Python faces
# in the spectral module.
ov_add_core(ov_corr SOURCES
  ${CMAKE_SOURCE_DIR}/spectral/corr.cpp
  ${CMAKE_SOURCE_DIR}/spectral/corr2d.cpp
  ${CMAKE_SOURCE_DIR}/spectral/mirror_ring.cpp
  ${CMAKE_SOURCE_DIR}/spectral/detector.cpp
  LIBS ov_fft)
# The detector's magnitude loop takes square roots of sums of squares, never
# negative: without errno to set they vectorise.  IEEE semantics are kept.
set_source_files_properties(${CMAKE_SOURCE_DIR}/spectral/detector.cpp PROPERTIES COMPILE_OPTIONS -fno-math-errno)
ov_add_core(ov_corr_py SOURCES ${CMAKE_SOURCE_DIR}/spectral/corr_bind.cpp
            ${CMAKE_SOURCE_DIR}/spectral/detector_bind.cpp LIBS ov_runtime ov_corr)
target_link_libraries(spectral PRIVATE ov_corr_py)
ov_add_testlib(ov_corr_test SOURCES ${CMAKE_SOURCE_DIR}/spectral/corr_testlib.cpp LIBS ov_corr)
