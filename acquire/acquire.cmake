# The carrier acquisition core and the acquire module; the spectral cores it
# uses (windows, FFT plans and engine, correlator and detector with its ring,
# PSD with its averager) and the detection statistics are linked, not copied.
ov_add_core(ov_acquire SOURCES ${CMAKE_SOURCE_DIR}/acquire/carrier_acq_core.cpp ${CMAKE_SOURCE_DIR}/acquire/acq_model.cpp
            LIBS ov_psd ov_corr ov_fft ov_spectral_funcs ov_detection)
ov_add_module(acquire SOURCES ${CMAKE_SOURCE_DIR}/acquire/acquire_module.cpp LIBS ov_acquire)
