# Generates an ion-mobility acquisition without noise, de-isotopes it on string clusters
# with a mobility tolerance of 0.01 and requires 90% of the evaluable compounds recovered;
# bad arguments give exit code 2.
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
execute_process(COMMAND "${GEN}" --out "${WORK}/ex" --compounds 60 --minutes 2 --no-noise --seed 11
                RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "make-tims-dataset failed with ${rc}")
endif()
execute_process(COMMAND "${EVAL}" "${WORK}/ex.d" --truth "${WORK}/ex.truth.tsv"
                        --set timsRasterClusters=false --set mobilityTolerance_=0.01
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "deisotope-eval failed with ${rc}: ${err}")
endif()
message(STATUS "deisotope-eval:\n${out}")
if(NOT out MATCHES "evaluated compounds: ([0-9]+)")
  message(FATAL_ERROR "no evaluated count:\n${out}")
endif()
set(evaluable "${CMAKE_MATCH_1}")
if(NOT out MATCHES "recovered: ([0-9]+)")
  message(FATAL_ERROR "no recovered count:\n${out}")
endif()
set(recovered "${CMAKE_MATCH_1}")
math(EXPR needed "(${evaluable} * 9 + 9) / 10")
if(evaluable LESS 10 OR recovered LESS needed)
  message(FATAL_ERROR "recovered ${recovered} of ${evaluable} evaluable compounds (need ${needed}):\n${out}")
endif()
execute_process(COMMAND "${EVAL}" "${WORK}/ex.d" --truth "${WORK}/ex.truth.tsv" --set chargeMin=5 --set chargeMax=2
                RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
if(NOT rc EQUAL 2 OR NOT err MATCHES "InvalidParameters")
  message(FATAL_ERROR "an invalid setting gave exit ${rc}: ${err}")
endif()
