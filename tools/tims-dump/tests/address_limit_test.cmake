# A valid read under an address-space limit of 1 GB, as batch schedulers set it, finishes
# within a second: loading the program reserves nothing per core and starts no idle threads.
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
execute_process(COMMAND "${GEN}" --out lim --compounds 10 --minutes 0.2 --scans 40
                WORKING_DIRECTORY "${WORK}" RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "make-tims-dataset failed: ${rc}")
endif()
string(TIMESTAMP start "%s%f" UTC)
execute_process(COMMAND prlimit --as=1000000000 "${DUMP}" --frame 3 "${WORK}/lim.d"
                OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc TIMEOUT 10)
string(TIMESTAMP stop "%s%f" UTC)
math(EXPR ms "(${stop} - ${start}) / 1000")
if(NOT rc EQUAL 0 OR NOT out MATCHES "^frame 3 time ")
  message(FATAL_ERROR "tims-dump under a 1 GB address-space limit failed (${rc}, ${ms} ms): ${err}")
endif()
if(ms GREATER 1000)
  message(FATAL_ERROR "tims-dump under a 1 GB address-space limit took ${ms} ms")
endif()
message(STATUS "read under a 1 GB address-space limit in ${ms} ms")
