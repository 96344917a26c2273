# CIC and block-FIR benchmarks; resample_b_fir_vs_lfilter.py times the FIR one against SciPy.
ov_add_benchmark(resample_b_bench SOURCES ${CMAKE_SOURCE_DIR}/benchmarks/resample_b_bench.cpp
                 LIBS ov_cic ov_fir)
