ov_add_benchmark(coding_bench SOURCES ${CMAKE_SOURCE_DIR}/benchmarks/coding_bench.cpp LIBS ov_coding)
