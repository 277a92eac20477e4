# Refuses, under ROOT/src but outside src/base, what starts a thread, lets
# one go or sleeps: every wait and thread goes through base's mechanisms
# (a context's sleep, workers, blocking calls with a deadline, event loops),
# where a stop ends it and a test drives it on the manual clock.
#
#   cmake -DROOT=<source tree> -P no_threads_or_sleeps.cmake
#
# The files allowed below keep a thread for the life of the process (the
# pumps of the captured output, the wait for a stop request); each must say
# why, in a comment that reads "for the life of the process".
cmake_minimum_required(VERSION 3.25)

if(NOT ROOT OR NOT IS_DIRECTORY "${ROOT}/src")
  message(FATAL_ERROR "no source tree at ROOT='${ROOT}'")
endif()

set(allowed
  src/app/stop_request_posix.cpp
  src/app/stop_request_win32.cpp
  src/config/log_capture_posix.cpp
  src/config/log_capture_win32.cpp)
set(pattern "std::j?thread|\\.detach\\(\\)|sleep_for|sleep_until")

file(GLOB_RECURSE files RELATIVE "${ROOT}" "${ROOT}/src/*.cpp" "${ROOT}/src/*.hpp")
list(SORT files)
set(refused "")
foreach(f ${files})
  if(f MATCHES "^src/base/")
    continue()
  endif()
  file(READ "${ROOT}/${f}" text)
  if(f IN_LIST allowed)
    if(NOT text MATCHES "for the life of the process")
      string(APPEND refused "\n  refused: ${f}: allowed a thread, but does not say why")
    endif()
    continue()
  endif()
  if(text MATCHES "${pattern}")
    string(APPEND refused "\n  refused: ${f}: '${CMAKE_MATCH_0}'")
  endif()
endforeach()

if(refused)
  message(FATAL_ERROR "threads, detaches or sleeps outside src/base (use base's workers, "
                      "context waits, deadline calls or event loops):${refused}")
endif()
list(LENGTH files n)
message(STATUS "checked ${n} files: no thread, detach or sleep outside src/base")
