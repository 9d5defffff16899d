# Generates an older-format acquisition without noise, de-isotopes its clusters and requires
# 90% of the evaluable compounds recovered.
include("${CMAKE_CURRENT_LIST_DIR}/eval_steps.cmake")
run_step("ruv-synth" ignored "${GEN}" --out "${WORK}/ex.d" --compounds 60 --spectra 400 --no-noise --seed 7)
run_step("deisotope-eval" out "${EVAL}" "${WORK}/ex.d" --truth "${WORK}/ex.truth.tsv")
message(STATUS "deisotope-eval:\n${out}")
require_ninety_percent("${out}" "evaluated compounds" "recovered" "evaluable compounds recovered")
