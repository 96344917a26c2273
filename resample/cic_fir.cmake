# CIC decimator with its droop-compensator design, and the block FIR.
ov_add_core(ov_cic SOURCES ${CMAKE_SOURCE_DIR}/resample/cic.cpp)
ov_add_core(ov_fir SOURCES ${CMAKE_SOURCE_DIR}/resample/fir.cpp)
ov_add_testlib(ov_test_cic_fir SOURCES ${CMAKE_SOURCE_DIR}/resample/cic_fir_testlib.cpp
               LIBS ov_cic ov_fir)
