# cmake -DLINKS=<file> -P check_module_order.cmake
# LINKS holds one line per link that goes against the modules' order (written by
# zarn_check_module_order); fails naming each.
cmake_minimum_required(VERSION 3.25)
if(NOT EXISTS "${LINKS}")
  message(FATAL_ERROR "no link list ${LINKS}")
endif()
file(READ "${LINKS}" text)
if(text)
  message(FATAL_ERROR "links against the order of the modules in CMakeLists.txt:\n${text}")
endif()
message(STATUS "every module links only modules listed above it")
