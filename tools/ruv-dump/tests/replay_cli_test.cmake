# ruv-synth --peaks replays a peak list exactly as ruv-dump reads it back, refuses a bad line
# by its number, and copies --truth; valid generated sets read through ruv-dump without a
# record at WARN or above.
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
file(WRITE "${WORK}/peaks.tsv"
  "rt\tmz\tintensity\tnote\n"
  "10.5\t300.125\t1000\ta\n10.5\t450.5\t2000.5\tb\n10.5\t800.25\t50\tc\n10.5\t1200.75\t7\td\n"
  "11.5\t310\t10\t\n11.5\t311\t20\t\n11.5\t312\t30\t\n11.5\t1500\t40\t\n"
  "12.5\t200.001\t1\t\n12.5\t999.999\t2\t\n12.5\t1000\t3\t\n12.5\t1000.001\t4\t\n")
file(WRITE "${WORK}/given.tsv" "mz\tcharge\n300.125\t1\n")
execute_process(COMMAND "${SYNTH}" --out "${WORK}/replay.d" --peaks "${WORK}/peaks.tsv" --truth "${WORK}/given.tsv"
                RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "ruv-synth --peaks failed (${rc}): ${err}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files "${WORK}/given.tsv" "${WORK}/replay.truth.tsv" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "--truth was not copied beside the set")
endif()
execute_process(COMMAND "${DUMP}" --peaks "${WORK}/replay.d" RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
set(expected "# id\trt\tms_level\tpeaks\tsum_intensity\tprecursor_mz\tcharge
1\t10.5000\t1\t4\t3057.5
  300.125000\t1000
  450.500000\t2000.5
  800.250000\t50
  1200.750000\t7
2\t11.5000\t1\t4\t100
  310.000000\t10
  311.000000\t20
  312.000000\t30
  1500.000000\t40
3\t12.5000\t1\t4\t10
  200.001000\t1
  999.999000\t2
  1000.000000\t3
  1000.001000\t4
")
if(NOT rc EQUAL 0 OR NOT out STREQUAL expected OR NOT err STREQUAL "")
  message(FATAL_ERROR "replayed peaks differ (exit ${rc}):\n${out}\nstandard error:\n${err}")
endif()

file(WRITE "${WORK}/bad.tsv" "rt\tmz\tintensity\n10\t300\t5\n10\t301\tfive\n")
execute_process(COMMAND "${SYNTH}" --out "${WORK}/bad.d" --peaks "${WORK}/bad.tsv" RESULT_VARIABLE rc OUTPUT_QUIET
                ERROR_VARIABLE err)
if(NOT rc EQUAL 2 OR NOT err MATCHES "--peaks" OR NOT err MATCHES "line 3")
  message(FATAL_ERROR "a bad peak line gave exit ${rc}: ${err}")
endif()
if(EXISTS "${WORK}/bad.d")
  message(FATAL_ERROR "a refused peak list still wrote a set")
endif()

foreach(case "default" "msms,--msms,3" "ftms,--family,512,--msms,2")
  string(REPLACE "," ";" case "${case}")
  list(POP_FRONT case name)
  set(args ${case})
  execute_process(COMMAND "${SYNTH}" --out "${WORK}/${name}.d" ${args} RESULT_VARIABLE rc OUTPUT_QUIET)
  execute_process(COMMAND "${DUMP}" "${WORK}/${name}.d" RESULT_VARIABLE rc2 OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0 OR NOT rc2 EQUAL 0 OR NOT err STREQUAL "")
    message(FATAL_ERROR "the ${name} set (exit ${rc}, ${rc2}) logged:\n${err}")
  endif()
endforeach()
