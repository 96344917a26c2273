# The shared binding layer, linked into every extension module.
add_library(ov_runtime STATIC ${CMAKE_SOURCE_DIR}/runtime/ov_bind.cpp)
target_include_directories(ov_runtime PUBLIC ${OV_NUMPY_INCLUDE})
target_link_libraries(ov_runtime PUBLIC Python3::Module)
