# NCO mix, halfbands and the polyphase resampler (run by hand; see
# nco_halfband_resamp_compare.py for the comparison with scipy.signal.upfirdn).
ov_add_benchmark(nco_halfband_resamp_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/nco_halfband_resamp_bench.cpp
                 LIBS ov_nco ov_halfband ov_resamp)
