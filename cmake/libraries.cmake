# Each folder of src/ is a library of its own. A library sees only its own
# headers and those of the libraries it may use: every library compiles
# against an include root of its own that holds links to exactly those
# folders, so an include against the direction fails to build.
#
# Operating-system files are picked by their suffix in the same folder:
# *_win32.cpp only on Windows, *_posix.cpp and *_linux.cpp only elsewhere.
# Everything else builds on every system, the Windows logic that makes no
# Windows call among it (*_windows.cpp: command texts, scripts, decisions).

set(OSTREL_INCLUDE_ROOTS "${CMAKE_BINARY_DIR}/include-roots")

function(ostrel_os_sources out dir)
  file(GLOB srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  if(WIN32)
    list(FILTER srcs EXCLUDE REGEX "_(posix|linux)\\.cpp$")
  else()
    list(FILTER srcs EXCLUDE REGEX "_win32\\.cpp$")
  endif()
  set(${out} ${srcs} PARENT_SCOPE)
endfunction()

# ostrel_library(name [USES lib...] [EXTRA_SOURCES file...] [EXCLUDE regex...])
function(ostrel_library name)
  cmake_parse_arguments(A "" "" "USES;EXTRA_SOURCES;EXCLUDE" ${ARGN})
  set(dir "${PROJECT_SOURCE_DIR}/src/${name}")
  ostrel_os_sources(srcs ${dir})
  foreach(rx ${A_EXCLUDE})
    list(FILTER srcs EXCLUDE REGEX "${rx}")
  endforeach()
  set(root "${OSTREL_INCLUDE_ROOTS}/${name}")
  file(REMOVE_RECURSE "${root}")
  file(MAKE_DIRECTORY "${root}")
  foreach(seen ${name} ${A_USES})
    file(CREATE_LINK "${PROJECT_SOURCE_DIR}/src/${seen}" "${root}/${seen}" SYMBOLIC)
  endforeach()
  add_library(ostrel_${name} STATIC ${srcs} ${A_EXTRA_SOURCES})
  target_include_directories(ostrel_${name} PRIVATE "${root}")
  foreach(dep ${A_USES})
    target_link_libraries(ostrel_${name} PUBLIC ostrel_${dep})
  endforeach()
  set_property(GLOBAL APPEND PROPERTY OSTREL_LIBRARIES ostrel_${name})
  ostrel_unity(ostrel_${name})
endfunction()
