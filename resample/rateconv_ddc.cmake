# Rate converter (planner, matched bank, processing, AGC, state) and the
# complex and real-IF down-converters.
ov_add_core(ov_rateconv SOURCES ${CMAKE_SOURCE_DIR}/resample/rate_converter.cpp
            ${CMAKE_SOURCE_DIR}/resample/ddc.cpp
            LIBS ov_nco ov_halfband ov_resamp ov_cic ov_fir ov_agc)
ov_add_testlib(ov_test_rateconv_ddc SOURCES ${CMAKE_SOURCE_DIR}/resample/rateconv_ddc_testlib.cpp
               LIBS ov_rateconv)
