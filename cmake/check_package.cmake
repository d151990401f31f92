# Checks what a user gets: with MODE=install, what `cmake --install BUILD`
# puts under a fresh prefix; with MODE=package, what `cpack -G GENERATOR`
# puts in the archive named ARCHIVE. Either must hold exactly the files in
# EXPECT ("|"-separated, relative), nothing missing and nothing stray. WORK
# is emptied first. With RUN, that file (relative to the prefix) is started
# with --version and must print "lexiweave VERSION". SAME lists
# "relative=original" pairs ("|"-separated) whose bytes must be equal.
cmake_minimum_required(VERSION 3.20)
string(REPLACE "|" ";" expect "${EXPECT}")
list(SORT expect)
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")

if(MODE STREQUAL "install")
  set(prefix "${WORK}/prefix")
  execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD}" --prefix "${prefix}"
                  RESULT_VARIABLE rc OUTPUT_VARIABLE log ERROR_VARIABLE log)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cmake --install failed:\n${log}")
  endif()
  file(GLOB_RECURSE got LIST_DIRECTORIES false RELATIVE "${prefix}" "${prefix}/*")
elseif(MODE STREQUAL "package")
  execute_process(COMMAND "${CPACK}" --config "${BUILD}/CPackConfig.cmake" -G "${GENERATOR}"
                          -B "${WORK}"
                  RESULT_VARIABLE rc OUTPUT_VARIABLE log ERROR_VARIABLE log)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cpack failed:\n${log}")
  endif()
  if(NOT EXISTS "${WORK}/${ARCHIVE}")
    file(GLOB made RELATIVE "${WORK}" "${WORK}/*")
    message(FATAL_ERROR "no ${ARCHIVE}; cpack made: ${made}")
  endif()
  execute_process(COMMAND "${CMAKE_COMMAND}" -E tar tf "${WORK}/${ARCHIVE}"
                  RESULT_VARIABLE rc OUTPUT_VARIABLE listing ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cannot list ${ARCHIVE}: ${err}")
  endif()
  string(REPLACE "\n" ";" entries "${listing}")
  set(got "")
  foreach(entry IN LISTS entries)
    if(entry AND NOT entry MATCHES "/$")  # folders come with their files
      list(APPEND got "${entry}")
    endif()
  endforeach()
  set(prefix "${WORK}/unpacked")
  file(MAKE_DIRECTORY "${prefix}")
  execute_process(COMMAND "${CMAKE_COMMAND}" -E tar xf "${WORK}/${ARCHIVE}"
                  WORKING_DIRECTORY "${prefix}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cannot unpack ${ARCHIVE}")
  endif()
else()
  message(FATAL_ERROR "MODE must be install or package")
endif()

list(SORT got)
if(NOT got STREQUAL expect)
  set(missing ${expect})
  list(REMOVE_ITEM missing ${got})
  set(stray ${got})
  list(REMOVE_ITEM stray ${expect})
  message(FATAL_ERROR "missing: ${missing}\nstray: ${stray}")
endif()
message(STATUS "holds: ${got}")

if(RUN)
  execute_process(COMMAND "${prefix}/${RUN}" --version RESULT_VARIABLE rc OUTPUT_VARIABLE out)
  if(NOT rc EQUAL 0 OR NOT out STREQUAL "lexiweave ${VERSION}\n")
    message(FATAL_ERROR "${RUN} --version gave status ${rc} and: ${out}")
  endif()
endif()

string(REPLACE "|" ";" pairs "${SAME}")
foreach(pair IN LISTS pairs)
  string(REGEX MATCH "^([^=]+)=(.+)$" ok "${pair}")
  file(SHA256 "${prefix}/${CMAKE_MATCH_1}" packed)
  file(SHA256 "${CMAKE_MATCH_2}" original)
  if(NOT packed STREQUAL original)
    message(FATAL_ERROR "${CMAKE_MATCH_1} is not ${CMAKE_MATCH_2}")
  endif()
endforeach()
