cmake_minimum_required(VERSION 3.25)
# The bench's check of the umockdev version: run with cmake -P. Given
# -DREQUIRE=VERSION, it only requires that version, as the configuration does.
include(${CMAKE_CURRENT_LIST_DIR}/umockdev_layout.cmake)
if(DEFINED REQUIRE)
  qmx_require_known_umockdev("${REQUIRE}")
  return()
endif()

set(failures)
# Only an exact known version passes: no prefix, suffix or neighbour of one.
foreach(case "0.17.16:TRUE" "0.17.15:FALSE" "0.17.17:FALSE" "0.17.1:FALSE" "0.17.160:FALSE" "0.17.16.1:FALSE"
             "0.17.16-1:FALSE" "0.18.0:FALSE" "0.17:FALSE" ":FALSE")
  string(REPLACE ":" ";" case "${case}")
  list(GET case 0 version)
  list(GET case 1 expected)
  qmx_umockdev_known("${version}" known)
  if(NOT known STREQUAL expected)
    list(APPEND failures "\"${version}\" gives ${known}, not ${expected}")
  endif()
endforeach()

# The configuration goes on for a known version, and stops for another with a
# message that names both.
execute_process(COMMAND ${CMAKE_COMMAND} -DREQUIRE=0.17.16 -P ${CMAKE_CURRENT_LIST_FILE}
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0 OR NOT "${out}${err}" STREQUAL "")
  list(APPEND failures "0.17.16 is refused: ${err}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -DREQUIRE=0.18.0 -P ${CMAKE_CURRENT_LIST_FILE}
  RESULT_VARIABLE status ERROR_VARIABLE err)
string(REGEX REPLACE "[ \n]+" " " err "${err}")
if(status EQUAL 0 OR NOT err MATCHES "umockdev 0\\.18\\.0 is installed.*known only for umockdev 0\\.17\\.16")
  list(APPEND failures "0.18.0 is not refused clearly: ${err}")
endif()

if(failures)
  list(JOIN failures "\n" failures)
  message(FATAL_ERROR "${failures}")
endif()
