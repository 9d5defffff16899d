# zarn_add_module(<dir>): adds the library src/<dir>; a module listed without its directory is a
# configuration error, not something to skip silently.
function(zarn_add_module dir)
  if(NOT EXISTS "${PROJECT_SOURCE_DIR}/src/${dir}/CMakeLists.txt")
    message(FATAL_ERROR "zarn_add_module(${dir}): src/${dir}/CMakeLists.txt does not exist")
  endif()
  add_subdirectory("${PROJECT_SOURCE_DIR}/src/${dir}" "${PROJECT_BINARY_DIR}/src/${dir}")
  # The order of the modules, which zarn_check_module_order holds the links to.
  set_property(GLOBAL APPEND PROPERTY ZARN_MODULES "${dir}")
endfunction()

# Writes the script that gives the discovered cases of the test program <name> its labels and
# environment (a thread build writes its own: _zarn_write_thread_test_properties).
function(_zarn_write_test_properties name)
  get_target_property(_labels ${name} ZARN_TEST_LABELS)
  get_target_property(_environment ${name} ZARN_TEST_ENVIRONMENT)
  get_target_property(_file ${name} ZARN_TEST_PROPERTIES_FILE)
  set(_props "")
  if(_labels)
    string(APPEND _props " LABELS [==[${_labels}]==]")
  endif()
  if(_environment)
    string(APPEND _props " ENVIRONMENT [==[${_environment}]==]")
  endif()
  if(_props)
    file(WRITE "${_file}" "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES${_props})\nendif()\n")
  else()
    file(WRITE "${_file}" "# ${name}: no labels, no environment\n")
  endif()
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
  # A hang guard, not a time limit: the sanitizers run the end-to-end tables several times slower.
  set(_timeout 300)
  if(ZARN_SANITIZE)
    set(_timeout 1800)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${_timeout})
  # Labels and environment are lists: gtest_discover_tests splits list values of its PROPERTIES
  # (only the first label would survive), so they are set on the discovered tests by a script
  # that ctest reads after the discovered test list.
  set(_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_properties.cmake")
  set_target_properties(${name} PROPERTIES ZARN_TEST_LABELS "${T_LABELS}" ZARN_TEST_ENVIRONMENT "${T_ENVIRONMENT}"
                                           ZARN_TEST_PROPERTIES_FILE "${_file}")
  _zarn_write_test_properties(${name})
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${_file}")
  set_property(GLOBAL APPEND PROPERTY ZARN_TEST_PROGRAMS ${name})
endfunction()

# zarn_add_test_case_environment(<name> <case> <entry>...): environment changes for one case of
# the test program <name> (ENVIRONMENT_MODIFICATION entries such as
# "LSAN_OPTIONS=path_list_append:suppressions=<file>"), beside what all its cases get.
function(zarn_add_test_case_environment name case)
  if(NOT ZARN_BUILD_TESTS)
    return()
  endif()
  set(_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_${case}_environment.cmake")
  # list(FIND), not IN_LIST: ctest reads the file without the project's policies.
  file(WRITE "${_file}"
       "list(FIND ${name}_TESTS [==[${case}]==] _at)\n"
       "if(NOT _at EQUAL -1)\n"
       "  set_tests_properties([==[${case}]==] PROPERTIES ENVIRONMENT_MODIFICATION [==[${ARGN}]==])\n"
       "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${_file}")
endfunction()

# zarn_thread_unjudged_cases(<name> <pattern>...): the cases of the test program <name> that a
# thread build cannot judge: they hand work to the threads of oneTBB or libgomp (a graph run, a
# parallel loop, an OpenMP region), or their threads wait on each other there, where
# ThreadSanitizer cannot see it. They get the label thread-unjudged; every other case of a program
# that links those runtimes is judged, under the audit module that fails a case which comes to use
# them so (zarn_label_thread_unjudged_tests). A pattern is a case's name as ctest gives it, `*`
# standing for any run of characters ("Workflow.*", "Sets/Table.Row/*", "*" for all).
function(zarn_thread_unjudged_cases name)
  if(NOT ZARN_BUILD_TESTS)
    return()
  endif()
  if(NOT TARGET ${name})
    message(FATAL_ERROR "zarn_thread_unjudged_cases(${name}): ${name} is not a test program")
  endif()
  foreach(pattern IN LISTS ARGN)
    if(NOT pattern MATCHES "^[A-Za-z0-9_./*]+$")
      message(FATAL_ERROR "zarn_thread_unjudged_cases(${name}): '${pattern}' is not a case name with `*`")
    endif()
  endforeach()
  set_property(TARGET ${name} APPEND PROPERTY ZARN_THREAD_UNJUDGED_CASES ${ARGN})
endfunction()

# zarn_thread_unjudged_tests(<test>...): the tests of add_test (the tools' command-line scripts)
# that a thread build cannot judge, as zarn_thread_unjudged_cases names cases.
function(zarn_thread_unjudged_tests)
  if(NOT ZARN_BUILD_TESTS)
    return()
  endif()
  set_property(GLOBAL APPEND PROPERTY ZARN_THREAD_UNJUDGED_TESTS ${ARGN})
endfunction()

include(GoogleTest)
