# Generates a small acquisition without noise and dumps its clusters: a header, one line
# per cluster, "found F of N compounds" with the truth; exit code 2 for bad arguments
# and 1 for a missing acquisition.
include("${CMAKE_CURRENT_LIST_DIR}/dump_steps.cmake")
run_step("make-tims-dataset" ignored "${GEN}" --out "${WORK}/ex" --compounds 40 --minutes 1 --no-noise --seed 5)
run_step("cluster-dump" out "${DUMP}" "${WORK}/ex.d" --truth "${WORK}/ex.truth.tsv" --set minClusterSize=5)
check_dump("${out}" "ID\tQualityFactor\tMZ\tRT\tMobility\tIntensity\tpeaks"
           "^[0-9]+\t-1\t[0-9.]+\t[0-9.]+\t[0-9.]+\t[0-9.]+\t[0-9]+$" 40)
expect_failure("an invalid setting" 2 "mzTolerance must be positive" "${DUMP}" "${WORK}/ex.d" --set mzTolerance=0)
expect_failure("an unknown key" 2 "" "${DUMP}" "${WORK}/ex.d" --set nosuchkey=1)
expect_failure("a missing acquisition" 1 "" "${DUMP}" "${WORK}/missing.d")
