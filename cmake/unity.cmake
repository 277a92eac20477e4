# Batched compiles for builds that are made whole and never rebuilt file by
# file (every build of the test command): each library and test program
# compiles its files a few at a time, as one unit per batch, so that the
# heavy headers (GoogleTest, JSON, {fmt}, Asio) are parsed once per batch
# instead of once per file. Off by default, for quick per-file rebuilds.
#
# The batch files include their sources by a path relative to the batch
# file, never an absolute one, so that a clone in another folder compiles
# the same text and ccache serves it.
option(OSTREL_UNITY "Compile each library and test program in batches of files" OFF)
set(OSTREL_UNITY_BATCH 8 CACHE STRING "Files per batch when OSTREL_UNITY is on")

function(ostrel_unity target)
  if(NOT OSTREL_UNITY)
    return()
  endif()
  get_target_property(srcs ${target} SOURCES)
  get_target_property(base ${target} SOURCE_DIR)
  set(keep "")
  set(batchable "")
  foreach(s ${srcs})
    get_filename_component(abs "${s}" ABSOLUTE BASE_DIR "${base}")
    string(FIND "${abs}" "${PROJECT_SOURCE_DIR}/" at)
    string(FIND "${abs}" "${CMAKE_BINARY_DIR}/" generated)
    get_source_file_property(alone "${abs}" OSTREL_UNITY_ALONE)
    if(abs MATCHES "\\.cpp$" AND at EQUAL 0 AND NOT generated EQUAL 0 AND NOT alone)
      list(APPEND batchable "${abs}")
    else()
      list(APPEND keep "${s}")
    endif()
  endforeach()
  list(LENGTH batchable count)
  if(count LESS 2)
    return()
  endif()
  list(SORT batchable)
  set(dir "${CMAKE_BINARY_DIR}/unity/${target}")
  set(batches "")
  set(content "")
  set(inBatch 0)
  set(n 0)
  foreach(abs ${batchable})
    file(RELATIVE_PATH rel "${dir}" "${abs}")
    string(APPEND content "#include \"${rel}\"\n")
    math(EXPR inBatch "${inBatch} + 1")
    if(inBatch EQUAL OSTREL_UNITY_BATCH)
      file(CONFIGURE OUTPUT "${dir}/batch_${n}.cpp" CONTENT "${content}" @ONLY)
      list(APPEND batches "${dir}/batch_${n}.cpp")
      math(EXPR n "${n} + 1")
      set(content "")
      set(inBatch 0)
    endif()
  endforeach()
  if(inBatch GREATER 0)
    file(CONFIGURE OUTPUT "${dir}/batch_${n}.cpp" CONTENT "${content}" @ONLY)
    list(APPEND batches "${dir}/batch_${n}.cpp")
  endif()
  set_property(TARGET ${target} PROPERTY SOURCES ${keep} ${batches})
  # In a batch every file but the batch file counts as a header, so a test
  # class derived from a fixture in a file's unnamed namespace draws g++'s
  # header warning about it; within one program that is harmless.
  target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
endfunction()
