# Integer NCO, halfband decimators and the polyphase resampler.
set(_rsa ${CMAKE_CURRENT_LIST_DIR})
ov_add_core(ov_nco SOURCES ${_rsa}/nco.cpp)
ov_add_core(ov_halfband SOURCES ${_rsa}/halfband.cpp)
ov_add_core(ov_resamp SOURCES ${_rsa}/resamp.cpp LIBS ov_nco)
ov_add_testlib(ov_test_nco_halfband_resamp SOURCES ${_rsa}/nco_halfband_resamp_testlib.cpp
               LIBS ov_nco ov_halfband ov_resamp)
