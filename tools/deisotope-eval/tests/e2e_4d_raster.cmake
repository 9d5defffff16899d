# Generates an ion-mobility acquisition without noise, de-isotopes it on raster clusters
# (default settings: splitting and deghosting on) and requires 90% of the evaluable
# compounds recovered; its AutoMsms variant checks the precursor assignments. A raster
# pixel's m/z leans towards its TOF window's centre by up to one bin spacing; the
# generator's m/z model (time base 0.25 ns per index) spaces bins about 10 ppm apart at
# m/z 425 and 20 ppm at m/z 100, so only compounds from m/z 425 on are evaluated.
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
execute_process(COMMAND "${GEN}" --out "${WORK}/ex" --compounds 60 --minutes 2 --no-noise --seed 11
                RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "make-tims-dataset failed with ${rc}")
endif()
set(floor 425)
execute_process(COMMAND "${EVAL}" "${WORK}/ex.d" --truth "${WORK}/ex.truth.tsv" --set timsRasterClusters=true
                        --min-mz ${floor}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "deisotope-eval failed with ${rc}: ${err}")
endif()
message(STATUS "deisotope-eval on raster clusters, compounds from m/z ${floor} (time base 0.25 ns):\n${out}")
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

# AutoMsms: precursors without a mobility window are associated through the mobility
# profiles; 90% of the precursors of recovered compounds must reach their compound.
execute_process(COMMAND "${GEN}" --out "${WORK}/auto" --compounds 60 --minutes 2 --no-noise --seed 11 --msms auto
                RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "make-tims-dataset --msms auto failed with ${rc}")
endif()
execute_process(COMMAND "${EVAL}" "${WORK}/auto.d" --truth "${WORK}/auto.truth.tsv" --set timsRasterClusters=true
                        --min-mz ${floor} --precursors "${WORK}/auto.precursors.tsv"
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "deisotope-eval (AutoMsms) failed with ${rc}: ${err}")
endif()
message(STATUS "deisotope-eval on raster clusters with AutoMsms precursors:\n${out}")
if(NOT out MATCHES "precursors of recovered compounds: ([0-9]+)")
  message(FATAL_ERROR "no precursor count:\n${out}")
endif()
set(relevant "${CMAKE_MATCH_1}")
if(NOT out MATCHES "assigned to their compound: ([0-9]+)")
  message(FATAL_ERROR "no assignment count:\n${out}")
endif()
set(assigned "${CMAKE_MATCH_1}")
math(EXPR needed "(${relevant} * 9 + 9) / 10")
if(relevant LESS 10 OR assigned LESS needed)
  message(FATAL_ERROR "${assigned} of ${relevant} precursors assigned to their compound (need ${needed}):\n${out}")
endif()
