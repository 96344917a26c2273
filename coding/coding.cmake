ov_add_core(ov_coding SOURCES ${CMAKE_SOURCE_DIR}/coding/conv_code.cpp ${CMAKE_SOURCE_DIR}/coding/viterbi.cpp)
