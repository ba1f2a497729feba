# A record private to part of the SSH layer is closed to the rest of it:
# reading one of its fields from another file does not compile, and
# including its header there fails the layer check.
# Run as: cmake -DCXX=<compiler> -DSRC=<repo>/src -DPROBE=<private_probe.cpp> -DWORK=<dir>
#   -DREACH=<the probe's define that reads a field> -DHEADER=<the private header>
#   -DOUTSIDE=<a file of src/ssh that may not include it> -DINSIDE=<one that may> -P private_state.cmake
set(flags -std=c++20 -fsyntax-only -I${SRC})
execute_process(COMMAND ${CXX} ${flags} ${PROBE} RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the probe does not compile through the calls:\n${err}")
endif()
execute_process(COMMAND ${CXX} ${flags} -D${REACH} ${PROBE} RESULT_VARIABLE rc ERROR_VARIABLE err)
if(rc EQUAL 0)
  message(FATAL_ERROR "a field of the record behind ${HEADER} is readable from outside (${REACH})")
endif()
if(NOT err MATCHES "incomplete type")
  message(FATAL_ERROR "the probe failed for another reason than the closed record:\n${err}")
endif()

# The private header planted in a file outside and in one of its own.
file(REMOVE_RECURSE ${WORK})
file(WRITE ${WORK}/src/ssh/${OUTSIDE} "#include \"${HEADER}\"\n")
file(WRITE ${WORK}/src/ssh/${INSIDE} "#include \"${HEADER}\"\n")
execute_process(COMMAND ${CMAKE_COMMAND} -DSRC=${WORK}/src -DSTAMP=${WORK}/stamp
                        -P ${SRC}/../scripts/check_layers.cmake
                RESULT_VARIABLE rc ERROR_VARIABLE err)
file(REMOVE_RECURSE ${WORK})
if(rc EQUAL 0 OR NOT err MATCHES "src/ssh/${OUTSIDE}: ${HEADER}" OR err MATCHES "${INSIDE}")
  message(FATAL_ERROR "the layer check did not refuse ${HEADER} outside its own files alone:\n${err}")
endif()
