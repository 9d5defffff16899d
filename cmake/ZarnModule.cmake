# zarn_add_module(<dir>): adds the library src/<dir>; a module listed without its directory is a
# configuration error, not something to skip silently.
function(zarn_add_module dir)
  if(NOT EXISTS "${PROJECT_SOURCE_DIR}/src/${dir}/CMakeLists.txt")
    message(FATAL_ERROR "zarn_add_module(${dir}): src/${dir}/CMakeLists.txt does not exist")
  endif()
  add_subdirectory("${PROJECT_SOURCE_DIR}/src/${dir}" "${PROJECT_BINARY_DIR}/src/${dir}")
endfunction()

# zarn_add_test(<name> SOURCES ... LIBS ... [LABELS ...] [ENVIRONMENT ...]):
# one GoogleTest executable, its cases registered with CTest.
function(zarn_add_test name)
  if(NOT ZARN_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS;ENVIRONMENT" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main)
  set(_props TIMEOUT 300)
  if(T_LABELS)
    list(APPEND _props LABELS "${T_LABELS}")
  endif()
  if(T_ENVIRONMENT)
    list(APPEND _props ENVIRONMENT "${T_ENVIRONMENT}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${_props})
endfunction()
include(GoogleTest)
