# Fails the build when a folder of src/ includes a header of a layer above it.
# Run as: cmake -DSRC=<repo>/src -DSTAMP=<file> -P check_layers.cmake
#
# Each folder lists the folders it may include; a "folder/header.h" entry
# allows just that header (the prompt list the SSH layer fills, the plug-in's
# table the host loads). A private header may be included only by the files
# its list names.
set(allowed_platform "")
set(allowed_common platform)
set(allowed_crypto common platform)
set(allowed_keys crypto common platform)
set(allowed_sftp common platform)
set(allowed_ssh keys crypto common platform ui/prompts.h)
set(allowed_ui common platform)
set(allowed_plugin sftp ssh ui keys crypto common platform)
set(allowed_host plugin/plugin_abi.h plugin/posix_abi.h common platform)
set(allowed_auth ui/popup_protocol.h common platform)
set(allowed_keytool keys crypto ui/prompts.h common platform)
set(allowed_logoff host common platform)

# Headers that only some files of their own folder may include: the
# transport's part of the SSH connection record is for the transport's files,
# SSH-1's login and session state for SSH-1's.
set(private_headers ssh/transport.h ssh/ssh1_state.h)
set(private_ssh/transport.h transport.cpp packet.cpp kex.cpp version.cpp keepalive.cpp dispatch.cpp
    crypto_glue.cpp ssh1_packet.cpp)
set(private_ssh/ssh1_state.h ssh1_login.cpp ssh1_packet.cpp ssh1_session.cpp)

file(GLOB folders LIST_DIRECTORIES true RELATIVE ${SRC} ${SRC}/*)
set(bad "")
foreach(folder ${folders})
  if(NOT IS_DIRECTORY ${SRC}/${folder})
    continue()
  endif()
  if(NOT DEFINED allowed_${folder})
    string(APPEND bad "\n  src/${folder}: a new folder; give it its place in scripts/check_layers.cmake")
    continue()
  endif()
  file(GLOB_RECURSE sources ${SRC}/${folder}/*.h ${SRC}/${folder}/*.cpp ${SRC}/${folder}/*.in)
  foreach(source ${sources})
    file(STRINGS ${source} lines REGEX "^[ \t]*#[ \t]*include[ \t]+\"[a-z_]+/")
    foreach(line ${lines})
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]+\"(([a-z_]+)/[^\"]+)\".*" "\\1;\\2" hit "${line}")
      list(GET hit 0 header)
      list(GET hit 1 target)
      file(RELATIVE_PATH rel ${SRC}/.. ${source})
      list(FIND private_headers ${header} private)
      if(NOT private EQUAL -1)
        get_filename_component(name ${source} NAME)
        list(FIND private_${header} ${name} may)
        if(NOT target STREQUAL folder OR may EQUAL -1)
          string(APPEND bad "\n  ${rel}: ${header} (private to the files listed beside it)")
        endif()
        continue()
      endif()
      if(target STREQUAL folder)
        continue()
      endif()
      list(FIND allowed_${folder} ${target} whole)
      list(FIND allowed_${folder} ${header} single)
      if(whole EQUAL -1 AND single EQUAL -1)
        string(APPEND bad "\n  ${rel}: ${header}")
      endif()
    endforeach()
  endforeach()
endforeach()

if(bad)
  message(FATAL_ERROR "Includes against the layers (a layer depends only on those below it):${bad}")
endif()
file(WRITE ${STAMP} "layers checked\n")
