# Convolutional encoder and Viterbi decoder throughput, beside libfec's K=7
# rate-1/2 decoder (Debian libfec-dev) when it is installed.
if(OV_BENCHMARKS)
  find_library(OV_FEC_LIB fec)
  find_path(OV_FEC_INCLUDE fec.h)
  if(OV_FEC_LIB AND OV_FEC_INCLUDE)
    ov_add_benchmark(coding_bench SOURCES ${CMAKE_SOURCE_DIR}/benchmarks/coding_bench.cpp LIBS ov_coding ${OV_FEC_LIB})
    target_compile_definitions(coding_bench PRIVATE OV_HAVE_LIBFEC=1)
  else()
    ov_add_benchmark(coding_bench SOURCES ${CMAKE_SOURCE_DIR}/benchmarks/coding_bench.cpp LIBS ov_coding)
  endif()
endif()
