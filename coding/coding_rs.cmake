# The Reed-Solomon codec and the block interleaver: cores in ov_coding, types
# in the coding module.
target_sources(ov_coding PRIVATE ${CMAKE_SOURCE_DIR}/coding/rs_codec.cpp ${CMAKE_SOURCE_DIR}/coding/interleaver.cpp)
target_sources(coding PRIVATE ${CMAKE_SOURCE_DIR}/coding/rs_bind.cpp ${CMAKE_SOURCE_DIR}/coding/interleaver_bind.cpp)
ov_add_testlib(ov_test_rs SOURCES ${CMAKE_SOURCE_DIR}/coding/rs_testlib.cpp LIBS ov_coding)
ov_add_testlib(ov_test_viterbi SOURCES ${CMAKE_SOURCE_DIR}/coding/viterbi_testlib.cpp LIBS ov_coding)
