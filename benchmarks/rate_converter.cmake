# Rate converter and down-converter push benchmarks (input Msamples/s).
ov_add_benchmark(rate_converter_bench SOURCES ${CMAKE_SOURCE_DIR}/benchmarks/rate_converter_bench.cpp
                 LIBS ov_rateconv)
