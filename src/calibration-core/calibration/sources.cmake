# The calibrators: modes and calibrant data, TOF/TOF2/HPC calibrators, ICR recalibration, fit
# procedures, the mass-shift fit, the HPC correction polynomial generator and the recalibration control.
target_sources(calibration-core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/CalibrationData.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Regression.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ShiftFit.cpp
  ${CMAKE_CURRENT_LIST_DIR}/FitProcedures.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Calibrators.cpp
  ${CMAKE_CURRENT_LIST_DIR}/RecalibrationControl.cpp
  ${CMAKE_CURRENT_LIST_DIR}/HPCPolynomial.cpp)
target_include_directories(calibration-core PUBLIC ${CMAKE_CURRENT_LIST_DIR}/include)
target_link_libraries(calibration-core PRIVATE math_functions)

zarn_add_test(calibration_core_calibrators
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/calibration_data_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/regression_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/shift_fit_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/calibrators_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/recalibration_control_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/hpc_test.cpp
  LIBS calibration-core testsupport
  LABELS calibration-core
  ENVIRONMENT OMP_NUM_THREADS=4)
