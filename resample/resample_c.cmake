# Rate converter (planner, matched bank, processing, AGC, state) and the
# complex and real-IF down-converters.
ov_add_core(ov_rateconv SOURCES ${CMAKE_SOURCE_DIR}/resample/rate_converter.cpp
            ${CMAKE_SOURCE_DIR}/resample/ddc.cpp
            LIBS ov_nco ov_halfband ov_resamp ov_cic ov_fir ov_agc)
ov_add_testlib(ov_test_resample_c SOURCES ${CMAKE_SOURCE_DIR}/resample/resample_c_testlib.cpp
               LIBS ov_rateconv)
