# Locates CppAD as shipped by the cmeel-cppad wheel: headers and library live
# under the wheel's cmeel.prefix folder inside the Python environment.
# Set CppAD_ROOT to bypass the lookup through Python.
#
# Defines the imported target CppAD::cppad (headers) and, when the compiled
# library is found, CppAD::cppad_lib.

if(NOT CppAD_ROOT)
  if(NOT Python_EXECUTABLE AND NOT Python3_EXECUTABLE)
    find_package(Python3 COMPONENTS Interpreter QUIET)
  endif()
  if(Python_EXECUTABLE)
    set(_cppad_python "${Python_EXECUTABLE}")
  else()
    set(_cppad_python "${Python3_EXECUTABLE}")
  endif()
  if(_cppad_python)
    execute_process(
      COMMAND "${_cppad_python}" -c
              "import importlib.metadata as m; print(m.distribution('cmeel-cppad').locate_file('cmeel.prefix'))"
      OUTPUT_VARIABLE _cppad_prefix
      OUTPUT_STRIP_TRAILING_WHITESPACE
      RESULT_VARIABLE _cppad_result
      ERROR_QUIET)
    if(_cppad_result EQUAL 0 AND EXISTS "${_cppad_prefix}")
      set(CppAD_ROOT "${_cppad_prefix}")
    endif()
  endif()
endif()

find_path(CppAD_INCLUDE_DIR cppad/cppad.hpp HINTS "${CppAD_ROOT}/include")
find_library(CppAD_LIBRARY cppad_lib HINTS "${CppAD_ROOT}/lib")

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(CppAD REQUIRED_VARS CppAD_INCLUDE_DIR)

if(CppAD_FOUND AND NOT TARGET CppAD::cppad)
  add_library(CppAD::cppad INTERFACE IMPORTED)
  set_target_properties(CppAD::cppad PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${CppAD_INCLUDE_DIR}")
  if(CppAD_LIBRARY)
    add_library(CppAD::cppad_lib SHARED IMPORTED)
    set_target_properties(CppAD::cppad_lib PROPERTIES IMPORTED_LOCATION "${CppAD_LIBRARY}")
  endif()
endif()
mark_as_advanced(CppAD_INCLUDE_DIR CppAD_LIBRARY)
