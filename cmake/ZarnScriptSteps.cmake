# Steps for the end-to-end test scripts of the tools (run with cmake -P).

# run_step(WHAT OUT_VAR command...): runs the command, fails the test on a non-zero exit and
# stores its standard output in OUT_VAR.
function(run_step what out_var)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed with ${rc}: ${err}")
  endif()
  set(${out_var} "${out}" PARENT_SCOPE)
endfunction()

# expect_failure(WHAT EXIT_CODE ERROR_REGEX command...): the command must exit with EXIT_CODE and,
# unless ERROR_REGEX is empty, print something matching it on standard error.
function(expect_failure what exit_code error_regex)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
  if(NOT rc EQUAL exit_code OR (NOT error_regex STREQUAL "" AND NOT err MATCHES "${error_regex}"))
    message(FATAL_ERROR "${what} gave exit ${rc}, expected ${exit_code}: ${err}")
  endif()
endfunction()
