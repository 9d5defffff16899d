# Generates an ion-mobility acquisition without noise, de-isotopes it on raster clusters
# (default settings: splitting and deghosting on) and requires 90% of the evaluable
# compounds recovered; its AutoMsms variant checks the precursor assignments. A raster
# pixel's m/z leans towards its TOF window's centre by up to one bin spacing; the
# generator's m/z model (time base 0.25 ns per index) spaces bins about 10 ppm apart at
# m/z 425 and 20 ppm at m/z 100, so only compounds from m/z 425 on are evaluated.
include("${CMAKE_CURRENT_LIST_DIR}/eval_steps.cmake")
set(floor 425)
run_step("make-tims-dataset" ignored "${GEN}" --out "${WORK}/ex" --compounds 60 --minutes 2 --no-noise --seed 11)
run_step("deisotope-eval" out "${EVAL}" "${WORK}/ex.d" --truth "${WORK}/ex.truth.tsv" --set timsRasterClusters=true
         --min-mz ${floor})
message(STATUS "deisotope-eval on raster clusters, compounds from m/z ${floor} (time base 0.25 ns):\n${out}")
require_ninety_percent("${out}" "evaluated compounds" "recovered" "evaluable compounds recovered")

# AutoMsms: precursors without a mobility window are associated through the mobility
# profiles; 90% of the precursors of recovered compounds must reach their compound.
run_step("make-tims-dataset --msms auto" ignored "${GEN}" --out "${WORK}/auto" --compounds 60 --minutes 2 --no-noise
         --seed 11 --msms auto)
run_step("deisotope-eval (AutoMsms)" out "${EVAL}" "${WORK}/auto.d" --truth "${WORK}/auto.truth.tsv"
         --set timsRasterClusters=true --min-mz ${floor} --precursors "${WORK}/auto.precursors.tsv")
message(STATUS "deisotope-eval on raster clusters with AutoMsms precursors:\n${out}")
require_ninety_percent("${out}" "precursors of recovered compounds" "assigned to their compound"
                       "precursors assigned to their compound")
