ov_add_benchmark(ber_bench SOURCES ${CMAKE_SOURCE_DIR}/benchmarks/ber_bench.cpp LIBS ov_ber)
