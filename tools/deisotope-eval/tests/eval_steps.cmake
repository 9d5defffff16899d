# Steps shared by the end-to-end scripts: generating a set, running deisotope-eval and
# requiring 90% of a count printed by it; the work directory starts empty.

include("${CMAKE_CURRENT_LIST_DIR}/../../../cmake/ZarnScriptSteps.cmake")

# require_ninety_percent(OUT TOTAL_LABEL PART_LABEL WHAT): the number after "PART_LABEL: " must be
# at least 90% of the one after "TOTAL_LABEL: ", which must be at least 10.
function(require_ninety_percent out total_label part_label what)
  if(NOT out MATCHES "${total_label}: ([0-9]+)")
    message(FATAL_ERROR "no '${total_label}' count:\n${out}")
  endif()
  set(total "${CMAKE_MATCH_1}")
  if(NOT out MATCHES "${part_label}: ([0-9]+)")
    message(FATAL_ERROR "no '${part_label}' count:\n${out}")
  endif()
  set(part "${CMAKE_MATCH_1}")
  math(EXPR needed "(${total} * 9 + 9) / 10")
  if(total LESS 10 OR part LESS needed)
    message(FATAL_ERROR "${part} of ${total} ${what} (need ${needed}):\n${out}")
  endif()
endfunction()

file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
