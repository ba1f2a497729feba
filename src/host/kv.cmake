# kv: the FUSE host that mounts one resource of the plug-in.
find_package(PkgConfig REQUIRED)
pkg_check_modules(FUSE3 IMPORTED_TARGET fuse3)
if(FUSE3_FOUND AND TARGET kv_host)
  add_executable(kv ${CMAKE_CURRENT_LIST_DIR}/kv_main.cpp ${CMAKE_CURRENT_LIST_DIR}/kv_fs.cpp)
  target_link_libraries(kv PRIVATE kv_host kv_control PkgConfig::FUSE3)
endif()
