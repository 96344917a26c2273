ov_add_benchmark(carrier_sync_bench SOURCES ${CMAKE_SOURCE_DIR}/benchmarks/carrier_sync_bench.cpp LIBS ov_track)
# liquid-dsp's symbol synchroniser (Debian's libliquid-dev), when installed,
# runs in the same binary for a ratio.
if(OV_BENCHMARKS)
  find_library(OV_LIQUID_LIB liquid)
  find_path(OV_LIQUID_INC liquid/liquid.h)
  if(OV_LIQUID_LIB AND OV_LIQUID_INC)
    target_compile_definitions(carrier_sync_bench PRIVATE OV_HAVE_LIQUID)
    target_link_libraries(carrier_sync_bench PRIVATE ${OV_LIQUID_LIB})
  endif()
endif()
