# zarn_add_module(<dir>): adds src/<dir> when it exists (modules arrive one by one).
function(zarn_add_module dir)
  if(EXISTS "${PROJECT_SOURCE_DIR}/src/${dir}/CMakeLists.txt")
    add_subdirectory("${PROJECT_SOURCE_DIR}/src/${dir}" "${PROJECT_BINARY_DIR}/src/${dir}")
  endif()
endfunction()

# zarn_add_test(<name> SOURCES ... LIBS ...): one GoogleTest executable, registered with CTest.
function(zarn_add_test name)
  if(NOT ZARN_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()
include(GoogleTest)
