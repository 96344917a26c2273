ov_add_benchmark(agc_bench SOURCES ${CMAKE_SOURCE_DIR}/benchmarks/agc_bench.cpp LIBS ov_agc)
