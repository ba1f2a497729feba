# libkvcalls.so and the control socket that kv serves for it.
add_library(kv_control STATIC ${CMAKE_CURRENT_LIST_DIR}/kv_control.cpp)
target_link_libraries(kv_control PUBLIC kv_platform Threads::Threads)

add_library(kvcalls SHARED ${CMAKE_CURRENT_LIST_DIR}/kvcalls.cpp)
set_target_properties(kvcalls PROPERTIES OUTPUT_NAME kvcalls CXX_VISIBILITY_PRESET hidden)
target_link_libraries(kvcalls PRIVATE kv_control)
