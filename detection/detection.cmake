# Detection statistics and the lock detector: a core compiled into track,
# acquire and ber (the lock detector is header-only), and a test-only C ABI.
ov_add_core(ov_detection SOURCES ${CMAKE_CURRENT_LIST_DIR}/det_stats.cpp)
ov_add_testlib(ov_test_detection SOURCES ${CMAKE_CURRENT_LIST_DIR}/det_testlib.cpp LIBS ov_detection)
