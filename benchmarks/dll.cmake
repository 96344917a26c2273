ov_add_benchmark(dll_bench SOURCES ${CMAKE_SOURCE_DIR}/benchmarks/dll_bench.cpp LIBS ov_track)
