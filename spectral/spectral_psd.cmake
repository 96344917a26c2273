# The trace averager and PSD estimator (also compiled into the acquisition
# module), the PSD type, and a test library over the averager and the PSD
# read-outs.
ov_add_core(ov_psd SOURCES
  ${CMAKE_SOURCE_DIR}/spectral/trace_avg.cpp
  ${CMAKE_SOURCE_DIR}/spectral/psd.cpp
  LIBS ov_fft ov_spectral_funcs)
ov_add_core(ov_psd_py SOURCES ${CMAKE_SOURCE_DIR}/spectral/psd_bind.cpp LIBS ov_runtime ov_psd)
target_link_libraries(spectral PRIVATE ov_psd_py ov_psd)

ov_add_testlib(ov_psd_test SOURCES ${CMAKE_SOURCE_DIR}/spectral/psd_testlib.cpp LIBS ov_psd)
