# Generates an ion-mobility acquisition without noise, de-isotopes it on string clusters
# with a mobility tolerance of 0.01 and requires 90% of the evaluable compounds recovered;
# bad arguments give exit code 2.
include("${CMAKE_CURRENT_LIST_DIR}/eval_steps.cmake")
run_step("make-tims-dataset" ignored "${GEN}" --out "${WORK}/ex" --compounds 60 --minutes 2 --no-noise --seed 11)
run_step("deisotope-eval" out "${EVAL}" "${WORK}/ex.d" --truth "${WORK}/ex.truth.tsv"
         --set timsRasterClusters=false --set mobilityTolerance_=0.01)
message(STATUS "deisotope-eval:\n${out}")
require_ninety_percent("${out}" "evaluated compounds" "recovered" "evaluable compounds recovered")
expect_failure("an invalid setting" 2 "InvalidParameters" "${EVAL}" "${WORK}/ex.d" --truth "${WORK}/ex.truth.tsv"
               --set chargeMin=5 --set chargeMax=2)
