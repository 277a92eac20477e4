# ostrel_embed_file(<out-var> <file> <symbol>)
#
# Builds a file's bytes into a program. Writes a C++ source that defines
#
#   std::string_view <symbol>();
#
# (symbol may name its namespace: "ostrel::builtinHlsJs") returning the
# file's bytes, and puts the source's path in <out-var> for a target's
# sources. The bytes are pulled in by the assembler (.incbin): no huge array
# for the compiler to parse, and a changed file rebuilds the object. The
# assembler runs on the build machine, so the file's path is the same in the
# Windows cross build; only the section names differ (see embed.cpp.in).
#
# Call it in the folder whose CMakeLists.txt makes the target: the rebuild on
# a changed file is a property of the source in that folder.
set(OSTREL_EMBED_TEMPLATE "${CMAKE_CURRENT_LIST_DIR}/embed.cpp.in")

function(ostrel_embed_file out file symbol)
  get_filename_component(OSTREL_EMBED_FILE "${file}" ABSOLUTE)
  if(NOT EXISTS "${OSTREL_EMBED_FILE}")
    message(FATAL_ERROR "ostrel_embed_file: ${OSTREL_EMBED_FILE} does not exist")
  endif()
  if(OSTREL_EMBED_FILE MATCHES "[\"\\\\]")
    message(FATAL_ERROR "ostrel_embed_file: the assembler cannot take the path ${OSTREL_EMBED_FILE}")
  endif()
  if(symbol MATCHES "^(([A-Za-z_][A-Za-z0-9_]*::)*)([A-Za-z_][A-Za-z0-9_]*)$")
    set(OSTREL_EMBED_NAME "${CMAKE_MATCH_3}")
    string(REGEX REPLACE "::$" "" ns "${CMAKE_MATCH_1}")
  else()
    message(FATAL_ERROR "ostrel_embed_file: ${symbol} is not a C++ function name")
  endif()
  if(ns)
    set(OSTREL_EMBED_OPEN "namespace ${ns} {\n")
    set(OSTREL_EMBED_CLOSE "}  // namespace ${ns}")
  else()
    set(OSTREL_EMBED_OPEN "")
    set(OSTREL_EMBED_CLOSE "")
  endif()
  # Labels of the assembler: one per symbol, unique in the program as the
  # C++ name is.
  string(REPLACE "::" "_" OSTREL_EMBED_LABEL "ostrel_embed_${symbol}")
  file(SIZE "${OSTREL_EMBED_FILE}" OSTREL_EMBED_SIZE)
  set(cpp "${CMAKE_BINARY_DIR}/generated/embed/${OSTREL_EMBED_LABEL}.cpp")
  configure_file("${OSTREL_EMBED_TEMPLATE}" "${cpp}" @ONLY)
  set_source_files_properties("${cpp}" PROPERTIES GENERATED TRUE OBJECT_DEPENDS "${OSTREL_EMBED_FILE}")
  # The size is checked at configure time: a changed file configures again.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${OSTREL_EMBED_FILE}")
  set(${out} "${cpp}" PARENT_SCOPE)
endfunction()
