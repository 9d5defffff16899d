# Steps shared by the cluster-dump scripts; the work directory starts empty.
include("${CMAKE_CURRENT_LIST_DIR}/../../../cmake/ZarnScriptSteps.cmake")

# check_dump(OUT HEADER ROW_REGEX MIN_ROWS): the dump starts with HEADER, every other line is a row
# matching ROW_REGEX or "found F of N compounds"; at least MIN_ROWS rows, and every one of the N
# evaluable compounds found.
function(check_dump out header row_regex min_rows)
  string(REPLACE "\n" ";" lines "${out}")
  list(GET lines 0 first)
  if(NOT first STREQUAL header)
    message(FATAL_ERROR "unexpected header: ${first}")
  endif()
  set(rows 0)
  set(found "")
  foreach(line IN LISTS lines)
    if(line MATCHES "${row_regex}")
      math(EXPR rows "${rows} + 1")
    elseif(line MATCHES "^found ([0-9]+) of ([0-9]+) compounds$")
      set(found "${CMAKE_MATCH_1}")
      set(evaluable "${CMAKE_MATCH_2}")
    elseif(NOT line STREQUAL "" AND NOT line STREQUAL header)
      message(FATAL_ERROR "unexpected line on standard output: ${line}")
    endif()
  endforeach()
  if(rows LESS min_rows OR found STREQUAL "" OR evaluable LESS 1 OR found LESS evaluable)
    message(FATAL_ERROR "${rows} rows, found ${found} of ${evaluable}:\n${out}")
  endif()
endfunction()

file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
