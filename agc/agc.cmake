ov_add_core(ov_agc SOURCES ${CMAKE_SOURCE_DIR}/agc/agc_core.cpp)
ov_add_module(agc SOURCES ${CMAKE_SOURCE_DIR}/agc/agc_module.cpp LIBS ov_agc)
