# Correlators and correlation detectors (run by hand); corr_bench.py compares
# the Python faces with NumPy in one process.
ov_add_benchmark(corr_bench SOURCES ${CMAKE_SOURCE_DIR}/benchmarks/corr_bench.cpp LIBS ov_corr)
