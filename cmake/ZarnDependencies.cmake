# Third-party packages, all from Debian. Found once here so modules only link targets.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(Boost 1.74 REQUIRED COMPONENTS filesystem system thread date_time regex locale program_options)
find_package(TBB REQUIRED)
# {fmt}: text formatting for new code (locale-independent unless asked).
find_package(fmt REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(ZLIB REQUIRED)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
pkg_check_modules(FFTW3 REQUIRED IMPORTED_TARGET fftw3)
# OpenCV core and imgproc: the component packages ship no CMake or pkg-config file.
find_path(OPENCV_INCLUDE_DIR NAMES opencv2/core.hpp PATH_SUFFIXES opencv4)
find_library(OPENCV_CORE_LIBRARY NAMES opencv_core)
find_library(OPENCV_IMGPROC_LIBRARY NAMES opencv_imgproc)
if(NOT (OPENCV_INCLUDE_DIR AND OPENCV_CORE_LIBRARY AND OPENCV_IMGPROC_LIBRARY))
  message(FATAL_ERROR "OpenCV core/imgproc not found (install libopencv-core-dev libopencv-imgproc-dev)")
endif()
add_library(zarn::opencv INTERFACE IMPORTED)
set_target_properties(zarn::opencv PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${OPENCV_INCLUDE_DIR}"
  INTERFACE_LINK_LIBRARIES "${OPENCV_IMGPROC_LIBRARY};${OPENCV_CORE_LIBRARY}")
find_package(LAPACK REQUIRED)
# OpenBLAS must be its serial build (scripts/install-deps installs it): the threaded builds
# start a thread pool, or reserve a buffer per core, as soon as a program loads them, which
# competes with TBB and OpenMP and spins forever under an address-space limit.
foreach(lib IN LISTS LAPACK_LIBRARIES)
  foreach(candidate "${lib}" "${lib}.0" "${lib}.3")
    if(EXISTS "${candidate}")
      get_filename_component(real "${candidate}" REALPATH)
      if(real MATCHES "openblas-(pthread|openmp)")
        message(FATAL_ERROR "${candidate} is a threaded OpenBLAS build (${real}); "
                            "run scripts/install-deps, which installs the serial one")
      endif()
    endif()
  endforeach()
endforeach()

# liblzf ships neither a CMake config nor a pkg-config file.
find_path(LZF_INCLUDE_DIR NAMES lzf.h PATH_SUFFIXES liblzf)
find_library(LZF_LIBRARY NAMES lzf)
if(LZF_INCLUDE_DIR AND LZF_LIBRARY)
  add_library(zarn::lzf UNKNOWN IMPORTED)
  set_target_properties(zarn::lzf PROPERTIES IMPORTED_LOCATION "${LZF_LIBRARY}"
                        INTERFACE_INCLUDE_DIRECTORIES "${LZF_INCLUDE_DIR}")
else()
  message(FATAL_ERROR "liblzf not found (install liblzf-dev)")
endif()

# LAPACKE: C interface to LAPACK (OpenBLAS provides the routines).
find_path(LAPACKE_INCLUDE_DIR NAMES lapacke.h)
find_library(LAPACKE_LIBRARY NAMES lapacke)
if(LAPACKE_INCLUDE_DIR AND LAPACKE_LIBRARY)
  add_library(zarn::lapacke INTERFACE IMPORTED)
  set_target_properties(zarn::lapacke PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${LAPACKE_INCLUDE_DIR}"
    INTERFACE_LINK_LIBRARIES "${LAPACKE_LIBRARY};${LAPACK_LIBRARIES}")
else()
  message(FATAL_ERROR "LAPACKE not found (install liblapacke-dev)")
endif()

# Header-only: utfcpp, VIGRA's polynomial code.
find_path(UTFCPP_INCLUDE_DIR NAMES utf8.h PATH_SUFFIXES utf8cpp)
if(NOT UTFCPP_INCLUDE_DIR)
  message(FATAL_ERROR "utfcpp not found (install libutfcpp-dev)")
endif()
add_library(zarn::utfcpp INTERFACE IMPORTED)
set_target_properties(zarn::utfcpp PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${UTFCPP_INCLUDE_DIR}")

find_path(VIGRA_INCLUDE_DIR NAMES vigra/polynomial.hxx)
if(NOT VIGRA_INCLUDE_DIR)
  message(FATAL_ERROR "VIGRA not found (install libvigraimpex-dev)")
endif()
add_library(zarn::vigra INTERFACE IMPORTED)
set_target_properties(zarn::vigra PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${VIGRA_INCLUDE_DIR}")

# omniORB: client library, IDL compiler and naming service (used by the CORBA client).
# Debian ships the thread library as omnithread4 (omniORB4.pc requires it); value boxes live
# in omniDynamic4.
pkg_check_modules(OMNIORB IMPORTED_TARGET omniORB4 omniDynamic4 omnithread4)
find_program(OMNIIDL_EXECUTABLE omniidl)
if(NOT OMNIORB_FOUND)
  message(FATAL_ERROR "omniORB not found through pkg-config (omniORB4, omniDynamic4, omnithread4): install libomniorb4-dev")
endif()
if(NOT OMNIIDL_EXECUTABLE)
  message(FATAL_ERROR "omniidl not found: install omniidl")
endif()

if(ZARN_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(ZARN_BUILD_BENCHMARKS)
  find_package(benchmark REQUIRED)
endif()
