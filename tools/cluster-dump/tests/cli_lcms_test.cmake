# The older format and the traced clustering through cluster-dump: a generated older-format
# acquisition gives one line per row with its characteristic points and "found F of N
# compounds"; an ion-mobility acquisition with --set clustering3d=true runs the traced path.
include("${CMAKE_CURRENT_LIST_DIR}/dump_steps.cmake")
run_step("ruv-synth" ignored "${SYNTH}" --out "${WORK}/old.d" --compounds 20 --spectra 80 --no-noise --seed 3)
run_step("cluster-dump" out "${DUMP}" "${WORK}/old.d" --truth "${WORK}/old.truth.tsv")
check_dump("${out}" "MZ\tRT\tIntensity\tpeaks\tcharacteristicPoints"
           "^[0-9.]+\t[0-9.]+\t[0-9.]+\t[0-9]+\t(-|[0-9]+:[0-9]+(,[0-9]+:[0-9]+)*)$" 20)
expect_failure("an invalid tolerance" 2 "mzTolerance must be positive" "${DUMP}" "${WORK}/old.d" --set mzTolerance=0)
expect_failure("splitting without clean-up" 2 "Cleanup is required before splitting." "${DUMP}" "${WORK}/old.d"
               --set doMzCleanup=false)

run_step("make-tims-dataset" ignored "${GEN}" --out "${WORK}/ex" --compounds 30 --minutes 1 --no-noise --seed 5)
run_step("cluster-dump (traced)" out "${DUMP}" "${WORK}/ex.d" --truth "${WORK}/ex.truth.tsv" --set clustering3d=true)
# Traced rows carry their running number as QualityFactor.
if(NOT out MATCHES "\n0\t0\t[0-9.]+\t" OR NOT out MATCHES "found ([0-9]+) of ([0-9]+) compounds")
  message(FATAL_ERROR "unexpected traced output:\n${out}")
endif()
if(CMAKE_MATCH_1 LESS CMAKE_MATCH_2)
  message(WARNING "traced clustering found ${CMAKE_MATCH_1} of ${CMAKE_MATCH_2}")
endif()
