# M-PSK receiver throughput (input Msamples/s).
ov_add_benchmark(mpsk_receiver_bench SOURCES ${CMAKE_SOURCE_DIR}/benchmarks/mpsk_receiver_bench.cpp LIBS ov_track)
