# kv: the FUSE host that mounts one resource of the plug-in. The command line
# and the failure messages stand apart (kv_cli) so tests can call them.
find_package(PkgConfig REQUIRED)
pkg_check_modules(FUSE3 IMPORTED_TARGET fuse3)
if(FUSE3_FOUND AND TARGET kv_host)
  add_library(kv_cli STATIC ${CMAKE_CURRENT_LIST_DIR}/kv_cmdline.cpp ${CMAKE_CURRENT_LIST_DIR}/kv_failure.cpp)
  target_link_libraries(kv_cli PUBLIC kv_common PkgConfig::FUSE3)
  add_executable(kv ${CMAKE_CURRENT_LIST_DIR}/kv_main.cpp ${CMAKE_CURRENT_LIST_DIR}/kv_mount.cpp
                    ${CMAKE_CURRENT_LIST_DIR}/kv_admin.cpp ${CMAKE_CURRENT_LIST_DIR}/kv_fs.cpp
                    ${CMAKE_CURRENT_LIST_DIR}/kv_interrupts.cpp ${CMAKE_CURRENT_LIST_DIR}/kv_memory.cpp)
  target_link_libraries(kv PRIVATE kv_cli kv_host kv_control PkgConfig::FUSE3)
endif()
