# A valid read under an address-space limit of 1 GB, as batch schedulers set it, succeeds and
# takes under a second of CPU time: loading the program reserves nothing per core and starts
# no idle threads. The CPU limit (SIGXCPU at 1 s) is what other load cannot inflate; the
# TIMEOUT only guards against a hang.
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
execute_process(COMMAND "${GEN}" --out lim --compounds 10 --minutes 0.2 --scans 40
                WORKING_DIRECTORY "${WORK}" RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "make-tims-dataset failed: ${rc}")
endif()
execute_process(COMMAND prlimit --as=1000000000 --cpu=1:2 "${DUMP}" --frame 3 "${WORK}/lim.d"
                OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc TIMEOUT 60)
if(NOT rc EQUAL 0 OR NOT out MATCHES "^frame 3 time ")
  message(FATAL_ERROR "tims-dump under a 1 GB address-space limit and 1 s of CPU time failed (${rc}): ${err}")
endif()
message(STATUS "read under a 1 GB address-space limit and 1 s of CPU time")
