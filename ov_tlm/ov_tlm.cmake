# The telemetry stand-in module orvane.telemetry (context owner and reader).
Python3_add_library(telemetry MODULE ${CMAKE_SOURCE_DIR}/ov_tlm/telemetry_module.cpp)
set_target_properties(telemetry PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${OV_PKG_DIR})
target_link_options(telemetry PRIVATE -Wl,--exclude-libs,ALL)
