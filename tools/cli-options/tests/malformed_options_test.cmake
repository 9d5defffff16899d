# Every option of the two generators and the two dump tools: a malformed, missing or
# out-of-range value (or an unknown option) exits 2 with one line on standard error that
# names the option; --help lists every option with its default.
cmake_policy(SET CMP0054 NEW)
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
execute_process(COMMAND "${GEN}" --out "${WORK}/ok" --compounds 5 --minutes 0.2 --scans 20 RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "make-tims-dataset failed: ${rc}")
endif()
execute_process(COMMAND "${SYNTH}" --out "${WORK}/ok.d" --spectra 5 RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "ruv-synth failed: ${rc}")
endif()
file(WRITE "${WORK}/bad-peaks.tsv" "rt\tmz\tintensity\n1\t100\n")
file(WRITE "${WORK}/bad-compounds.tsv" "mass\tcharge\trt\twidth\tintensity\n500\t0\t10\t3\t100\n")

# tool|option|arguments (";"-separated); every case but --out adds a valid --out.
set(cases
  "GEN|compounds|--compounds,2.5" "GEN|compounds|--compounds,-1" "GEN|minutes|--minutes,nan"
  "GEN|minutes|--minutes,0" "GEN|seed|--seed,x" "GEN|compression|--compression,3" "GEN|schema|--schema,4"
  "GEN|msms|--msms,some" "GEN|polarity|--polarity,0" "GEN|accumulation|--accumulation,-5"
  "GEN|ramp|--ramp,fast" "GEN|scans|--scans,-40" "GEN|scans|--scans,3" "GEN|period|--period,0"
  "GEN|noise|--noise,-1" "GEN|corrupt|--corrupt,bogus" "GEN|corrupt-frame|--corrupt-frame,1.5"
  "GEN|resolution|--resolution,0" "GEN|resolution|--resolution,inf" "GEN|timebase|--timebase,0"
  "GEN|timebase|--timebase,-0.05" "GEN|timebase|--timebase,0.00001"
  "GEN|mass-error-ppm|--mass-error-ppm,1001"
  "GEN|mass-error-ppm|--mass-error-ppm,5ppm" "GEN|mobility-error|--mobility-error,0.6"
  "GEN|frame-id-gap|--frame-id-gap,0" "GEN|frame-id-gap|--frame-id-gap,2.5" "GEN|out|--out"
  "GEN|no-noise|--no-noise=1" "GEN|calibrants|--calibrants=yes" "GEN|calibrants|--calibrants,--minutes,0.1" "GEN|temperature-drift|--temperature-drift=1"
  "GEN|no-icc|--no-icc=0" "GEN|precursors-table|--precursors-table=1" "GEN|bogus|--bogus"
  "SYNTH|seed|--seed,-3" "SYNTH|spectra|--spectra,0" "SYNTH|compounds|--compounds,0"
  "SYNTH|compounds-tsv|--compounds-tsv,${WORK}/bad-compounds.tsv" "SYNTH|codec|--codec,lzma"
  "SYNTH|msms|--msms,-1" "SYNTH|line-kind|--line-kind,4" "SYNTH|family|--family,70000"
  "SYNTH|width|--width,0" "SYNTH|width|--width,-1" "SYNTH|charge|--charge,0" "SYNTH|charge|--charge,one"
  "SYNTH|mass-error-ppm|--mass-error-ppm,-2000" "SYNTH|peaks|--peaks,${WORK}/bad-peaks.tsv"
  "SYNTH|peaks|--peaks,${WORK}/missing.tsv" "SYNTH|truth|--truth,${WORK}/ok.truth.tsv"
  "SYNTH|out|--out" "SYNTH|profiles|--profiles=1" "SYNTH|no-noise|--no-noise=1" "SYNTH|wrap|--wrap=1"
  "SYNTH|bogus|--bogus"
  "TDUMP|frame|--frame,x,${WORK}/ok.d" "TDUMP|frame|--frame,-2,${WORK}/ok.d" "TDUMP|frame|${WORK}/ok.d"
  "TDUMP|frame|--frame" "TDUMP|raw|--raw=1,--frame,1,${WORK}/ok.d" "TDUMP|bogus|--bogus,--frame,1,${WORK}/ok.d"
  "RDUMP|peaks|--peaks=yes,${WORK}/ok.d" "RDUMP|bogus|--bogus,${WORK}/ok.d")
foreach(case IN LISTS cases)
  string(REPLACE "," ";" case "${case}")
  string(REPLACE "|" ";" parts "${case}")
  list(GET parts 0 tool)
  list(GET parts 1 option)
  list(SUBLIST parts 2 -1 args)
  if(tool STREQUAL "GEN" AND NOT option STREQUAL "out")
    list(PREPEND args --out "${WORK}/refused")
  elseif(tool STREQUAL "SYNTH" AND NOT option STREQUAL "out")
    list(PREPEND args --out "${WORK}/refused.d")
  endif()
  execute_process(COMMAND "${${tool}}" ${args} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(REGEX MATCHALL "\n" newlines "${err}")
  list(LENGTH newlines lines)
  if(NOT rc EQUAL 2 OR NOT err MATCHES "--${option}" OR NOT lines EQUAL 1)
    message(FATAL_ERROR "${tool} ${args}: exit ${rc}, expected 2 and one line naming --${option}:\n${err}")
  endif()
endforeach()
foreach(f refused.d refused.truth.tsv refused.d/analysis.wmx)
  if(EXISTS "${WORK}/${f}")
    message(FATAL_ERROR "a refused command line still wrote ${f}")
  endif()
endforeach()

# --help: every option with its default.
set(GEN_help compounds=200 minutes=2 seed=1 compression=2 schema=3 msms=none polarity=+ accumulation=100
    ramp=90 scans=200 period=1 noise=2 no-noise no-icc precursors-table corrupt=none corrupt-frame=5
    resolution=off timebase=0.25 calibrants mass-error-ppm=0 temperature-drift mobility-error=0 frame-id-gap=1 out)
set(SYNTH_help seed=1 spectra=40 compounds=8 compounds-tsv codec=none profiles msms=0 line-kind=1 family=9
    width=drawn charge=drawn no-noise wrap mass-error-ppm=0 peaks truth out)
set(TDUMP_help frame raw)
set(RDUMP_help peaks)
foreach(tool GEN SYNTH TDUMP RDUMP)
  execute_process(COMMAND "${${tool}}" --help RESULT_VARIABLE rc OUTPUT_VARIABLE help)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${tool} --help exited ${rc}")
  endif()
  foreach(entry IN LISTS ${tool}_help)
    string(REPLACE "=" ";" kv "${entry}")
    list(GET kv 0 name)
    set(pattern "--${name}")
    list(LENGTH kv n)
    if(n EQUAL 2)
      list(GET kv 1 value)
      string(REPLACE "+" "\\+" value "${value}")
      set(pattern "--${name} arg \\(=${value}\\)")
    endif()
    if(NOT help MATCHES "${pattern}")
      message(FATAL_ERROR "${tool} --help does not list ${entry}:\n${help}")
    endif()
  endforeach()
endforeach()
