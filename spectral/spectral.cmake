# The FFT plan layer and engines (also compiled into the acquisition module),
# PFFFT built from the fetched sources, and the spectral module.
if(NOT EXISTS ${OV_PFFFT_DIR}/pffft.c OR NOT EXISTS ${OV_PFFFT_DIR}/pffft.h)
  message(FATAL_ERROR "PFFFT sources not found in ${OV_PFFFT_DIR}: run scripts/fetch_pffft.sh")
endif()

# PFFFT's asserts abort on lengths it refuses; the plan layer screens lengths
# itself, so the library is built without them.
ov_add_core(ov_pffft SOURCES ${OV_PFFFT_DIR}/pffft.c)
set_source_files_properties(${OV_PFFFT_DIR}/pffft.c PROPERTIES LANGUAGE C)
target_compile_definitions(ov_pffft PRIVATE NDEBUG)
target_compile_options(ov_pffft PRIVATE -w)
target_include_directories(ov_pffft PUBLIC ${OV_PFFFT_DIR})

ov_add_core(ov_fft SOURCES
  ${CMAKE_SOURCE_DIR}/spectral/pocketfft_adapter.cpp
  ${CMAKE_SOURCE_DIR}/spectral/fft_plan.cpp
  ${CMAKE_SOURCE_DIR}/spectral/fft_engine.cpp
  LIBS ov_pffft)

ov_add_module(spectral SOURCES ${CMAKE_SOURCE_DIR}/spectral/spectral_module.cpp
              LIBS ov_fft ov_spectral_funcs_py ov_spectral_funcs)

ov_add_testlib(ov_fft_test SOURCES ${CMAKE_SOURCE_DIR}/spectral/fft_testlib.cpp LIBS ov_fft)
