# Test-only C ABI over the shared tracking cores (S-curve, loop binding,
# discriminator).
ov_add_testlib(ov_test_track SOURCES ${CMAKE_CURRENT_LIST_DIR}/track_testlib.cpp LIBS ov_track)
