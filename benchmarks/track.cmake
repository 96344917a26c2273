# Timing loops (RateSync, SymbolSync) and non-data-aided carrier loop (run by hand; see
# track_compare.py for the ratio to scipy.signal.upfirdn).
ov_add_benchmark(track_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/track_bench.cpp LIBS ov_track)
