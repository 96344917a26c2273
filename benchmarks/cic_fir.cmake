# CIC and block-FIR benchmarks; cic_fir_vs_lfilter.py times the FIR one against SciPy.
ov_add_benchmark(cic_fir_bench SOURCES ${CMAKE_SOURCE_DIR}/benchmarks/cic_fir_bench.cpp
                 LIBS ov_cic ov_fir)
