# FFT plan executes (run by hand); fft_bench.py compares the Python face with
# numpy.fft and scipy.fft.
ov_add_benchmark(fft_bench SOURCES ${CMAKE_SOURCE_DIR}/benchmarks/fft_bench.cpp LIBS ov_fft)
