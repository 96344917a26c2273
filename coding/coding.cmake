ov_add_core(ov_coding SOURCES ${CMAKE_SOURCE_DIR}/coding/conv_code.cpp ${CMAKE_SOURCE_DIR}/coding/viterbi.cpp)
ov_add_module(coding SOURCES ${CMAKE_SOURCE_DIR}/coding/coding_module.cpp ${CMAKE_SOURCE_DIR}/coding/conv_bind.cpp
              LIBS ov_coding)
