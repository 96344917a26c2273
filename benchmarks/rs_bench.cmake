# Reed-Solomon throughput, beside libfec (Debian libfec-dev) when it is
# installed, and the block interleaver's.
if(OV_BENCHMARKS)
  find_library(OV_FEC_LIB fec)
  find_path(OV_FEC_INCLUDE fec.h)
  if(OV_FEC_LIB AND OV_FEC_INCLUDE)
    ov_add_benchmark(rs_bench SOURCES ${CMAKE_SOURCE_DIR}/benchmarks/rs_bench.cpp LIBS ov_coding ${OV_FEC_LIB})
    target_compile_definitions(rs_bench PRIVATE OV_HAVE_LIBFEC=1)
  else()
    ov_add_benchmark(rs_bench SOURCES ${CMAKE_SOURCE_DIR}/benchmarks/rs_bench.cpp LIBS ov_coding)
  endif()
endif()
ov_add_benchmark(interleaver_bench SOURCES ${CMAKE_SOURCE_DIR}/benchmarks/interleaver_bench.cpp LIBS ov_coding)
