# Rate converter and down-converter push benchmarks (input Msamples/s);
# rate_converter_plain_compare.py sets the plain ones against resample_poly.
ov_add_benchmark(rate_converter_bench SOURCES ${CMAKE_SOURCE_DIR}/benchmarks/rate_converter_bench.cpp
                 LIBS ov_rateconv)
