# cmake -DMODULES=<dir;…> -DFILES=<file;…> -P check_module_maps.cmake
# Fails naming each module (a directory under src/ that the top-level CMakeLists.txt adds) that
# a file's directory map has no row "| `src/<module>` |" for.
cmake_minimum_required(VERSION 3.25)
set(missing "")
foreach(file IN LISTS FILES)
  file(READ "${file}" text)
  foreach(module IN LISTS MODULES)
    string(FIND "${text}" "| `src/${module}` |" at)
    if(at EQUAL -1)
      string(APPEND missing "\n  ${file}: src/${module}")
    endif()
  endforeach()
endforeach()
if(missing)
  message(FATAL_ERROR "modules missing from a directory map:${missing}")
endif()
message(STATUS "every module is in the directory maps")
