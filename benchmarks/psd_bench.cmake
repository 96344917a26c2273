# PSD estimator (run by hand); psd_bench.py compares PSD.accumulate with
# scipy.signal.welch on the same data.
ov_add_benchmark(psd_bench SOURCES ${CMAKE_SOURCE_DIR}/benchmarks/psd_bench.cpp LIBS ov_psd)
