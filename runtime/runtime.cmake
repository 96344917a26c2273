# The shared binding layer, linked into every extension module.
add_library(ov_runtime STATIC ${CMAKE_SOURCE_DIR}/runtime/ov_bind.cpp)
target_include_directories(ov_runtime PUBLIC ${OV_NUMPY_INCLUDE})
target_link_libraries(ov_runtime PUBLIC Python3::Module)

# A test-only extension module over a trivial core, for the output families
# that no shipped module uses; lands beside the ctypes test libraries.
Python3_add_library(ov_bind_testmod MODULE ${CMAKE_SOURCE_DIR}/runtime/ov_bind_testmod.cpp)
target_link_libraries(ov_bind_testmod PRIVATE ov_runtime)
set_target_properties(ov_bind_testmod PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${OV_TESTLIB_DIR})
target_link_options(ov_bind_testmod PRIVATE -Wl,--exclude-libs,ALL)
