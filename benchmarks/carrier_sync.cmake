ov_add_benchmark(carrier_sync_bench SOURCES ${CMAKE_SOURCE_DIR}/benchmarks/carrier_sync_bench.cpp LIBS ov_track)
