# The transport's part of the connection record is closed to the layers above
# it: reading one of its fields from such a file does not compile, and
# including its header there fails the layer check.
# Run as: cmake -DCXX=<compiler> -DSRC=<repo>/src -DPROBE=<transport_probe.cpp> -DWORK=<dir> -P transport_private.cmake
set(flags -std=c++20 -fsyntax-only -I${SRC})
execute_process(COMMAND ${CXX} ${flags} ${PROBE} RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the probe does not compile through the transport's calls:\n${err}")
endif()
execute_process(COMMAND ${CXX} ${flags} -DREACH_INSIDE ${PROBE} RESULT_VARIABLE rc ERROR_VARIABLE err)
if(rc EQUAL 0)
  message(FATAL_ERROR "a field of the transport is readable from outside it")
endif()
if(NOT err MATCHES "incomplete type")
  message(FATAL_ERROR "the probe failed for another reason than the closed record:\n${err}")
endif()

# The private header planted in a file above the transport and in one of its own.
file(REMOVE_RECURSE ${WORK})
file(WRITE ${WORK}/src/ssh/userauth.cpp "#include \"ssh/transport.h\"\n")
file(WRITE ${WORK}/src/ssh/packet.cpp "#include \"ssh/transport.h\"\n")
execute_process(COMMAND ${CMAKE_COMMAND} -DSRC=${WORK}/src -DSTAMP=${WORK}/stamp
                        -P ${SRC}/../scripts/check_layers.cmake
                RESULT_VARIABLE rc ERROR_VARIABLE err)
file(REMOVE_RECURSE ${WORK})
if(rc EQUAL 0 OR NOT err MATCHES "src/ssh/userauth.cpp: ssh/transport.h" OR err MATCHES "packet.cpp")
  message(FATAL_ERROR "the layer check did not refuse the private header above the transport alone:\n${err}")
endif()
