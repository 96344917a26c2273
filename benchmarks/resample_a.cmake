# NCO mix, halfbands and the polyphase resampler (run by hand; see
# resample_a_compare.py for the comparison with scipy.signal.upfirdn).
ov_add_benchmark(resample_a_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/resample_a_bench.cpp
                 LIBS ov_nco ov_halfband ov_resamp)
