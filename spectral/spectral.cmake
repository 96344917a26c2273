# The FFT plan layer and engines (also compiled into the acquisition module),
# PFFFT built from the fetched sources, and the spectral module.
if(NOT EXISTS ${OV_PFFFT_DIR}/pffft.c OR NOT EXISTS ${OV_PFFFT_DIR}/pffft.h)
  message(FATAL_ERROR "PFFFT sources not found in ${OV_PFFFT_DIR}: run scripts/fetch_pffft.sh")
endif()

# pffft_new_setup uses its two allocations unchecked and would crash when
# memory runs out; the plan layer falls back to pocketfft when it returns
# NULL, so the fetched (integrity-checked) source is compiled from a copy in
# the build tree whose setup returns NULL instead.  Any other source text
# stops the configure rather than building an unchecked setup.
set(OV_PFFFT_SRC ${CMAKE_BINARY_DIR}/pffft_checked/pffft.c)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${OV_PFFFT_DIR}/pffft.c)
file(READ ${OV_PFFFT_DIR}/pffft.c _pffft_text)
function(ov_pffft_insert_after at add)
  string(FIND "${_pffft_text}" "${at}" _pos)
  if(_pos EQUAL -1)
    message(FATAL_ERROR "pffft.c in ${OV_PFFFT_DIR} is not the expected source: run scripts/fetch_pffft.sh")
  endif()
  string(REPLACE "${at}" "${at}${add}" _t "${_pffft_text}")
  set(_pffft_text "${_t}" PARENT_SCOPE)
endfunction()
ov_pffft_insert_after("PFFFT_Setup *s = (PFFFT_Setup*)malloc(sizeof(PFFFT_Setup));\n  int k, m;\n"
                      "  if (!s) return 0;\n")
ov_pffft_insert_after("s->data = (v4sf*)pffft_aligned_malloc(2*s->Ncvec * sizeof(v4sf));\n"
                      "  if (!s->data) { free(s); return 0; }\n")
# Written through a copy step so that an unchanged result keeps its timestamp.
file(WRITE ${CMAKE_BINARY_DIR}/pffft_checked/pffft.c.new "${_pffft_text}")
configure_file(${CMAKE_BINARY_DIR}/pffft_checked/pffft.c.new ${OV_PFFFT_SRC} COPYONLY)

# PFFFT's asserts abort on lengths it refuses; the plan layer screens lengths
# itself, so the library is built without them.
ov_add_core(ov_pffft SOURCES ${OV_PFFFT_SRC})
set_source_files_properties(${OV_PFFFT_SRC} PROPERTIES LANGUAGE C)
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
