# The tracking loops and receivers: their cores form one library (every
# track/*_core.cpp), and the track module is its start-up file plus every
# track/*_bind.cpp (one binding file per type).  A new loop adds its files
# under those names; nothing here needs editing.
set(_trk ${CMAKE_CURRENT_LIST_DIR})
file(GLOB OV_TRACK_CORE_SOURCES CONFIGURE_DEPENDS ${_trk}/*_core.cpp)
file(GLOB OV_TRACK_BIND_SOURCES CONFIGURE_DEPENDS ${_trk}/*_bind.cpp)
list(SORT OV_TRACK_CORE_SOURCES)
list(SORT OV_TRACK_BIND_SOURCES)
ov_add_core(ov_track SOURCES ${OV_TRACK_CORE_SOURCES} LIBS ov_rateconv ov_nco ov_detection ov_agc)
ov_add_module(track SOURCES ${_trk}/track_module.cpp ${OV_TRACK_BIND_SOURCES} LIBS ov_track)
