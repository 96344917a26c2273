# Error-rate measurement: the interval, alignment, meters and theory as one
# core over the detection statistics (linked, never copied), and the ber module.
ov_add_core(ov_ber SOURCES ${CMAKE_CURRENT_LIST_DIR}/ber_interval.cpp ${CMAKE_CURRENT_LIST_DIR}/ber_align.cpp
            ${CMAKE_CURRENT_LIST_DIR}/ber_meter.cpp ${CMAKE_CURRENT_LIST_DIR}/frame_meter.cpp
            ${CMAKE_CURRENT_LIST_DIR}/ber_theory.cpp LIBS ov_detection)
ov_add_module(ber SOURCES ${CMAKE_CURRENT_LIST_DIR}/ber_module.cpp ${CMAKE_CURRENT_LIST_DIR}/ber_meter_bind.cpp
              LIBS ov_ber)
