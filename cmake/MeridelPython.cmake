# The extension module meridel.vantric: Cython translates
# src/meridel/vantric.pyx to C++ (its directives, among them
# freethreading_compatible, are in the file), linked with the engine library.
# Expects Python (Interpreter, Development.Module) to be found already.

execute_process(
  COMMAND "${Python_EXECUTABLE}" -c "import numpy; print(numpy.get_include())"
  OUTPUT_VARIABLE MERIDEL_NUMPY_INCLUDE_DIR
  OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE _meridel_numpy_result)
if(NOT _meridel_numpy_result EQUAL 0)
  message(FATAL_ERROR "NumPy is needed to build meridel.vantric: ${Python_EXECUTABLE} cannot import numpy")
endif()

execute_process(
  COMMAND "${Python_EXECUTABLE}" -m cython --version
  OUTPUT_VARIABLE _meridel_cython_version
  ERROR_VARIABLE _meridel_cython_version
  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE _meridel_cython_result)
if(NOT _meridel_cython_result EQUAL 0)
  message(FATAL_ERROR "Cython 3.1 or later is needed to build meridel.vantric")
endif()
message(STATUS "meridel.vantric: ${_meridel_cython_version}, NumPy headers in ${MERIDEL_NUMPY_INCLUDE_DIR}")

set(_meridel_binding_dir "${CMAKE_CURRENT_SOURCE_DIR}/src/meridel")
set(_meridel_binding_cpp "${CMAKE_CURRENT_BINARY_DIR}/meridel/vantric.cpp")
add_custom_command(
  OUTPUT "${_meridel_binding_cpp}"
  COMMAND "${Python_EXECUTABLE}" -m cython --cplus -3
          --module-name meridel.vantric
          -I "${CMAKE_CURRENT_SOURCE_DIR}/src"
          -o "${_meridel_binding_cpp}"
          "${_meridel_binding_dir}/vantric.pyx"
  DEPENDS "${_meridel_binding_dir}/vantric.pyx" "${_meridel_binding_dir}/engine.pxd"
          "${_meridel_binding_dir}/messages.pxi"
  COMMENT "Cythonizing meridel/vantric.pyx"
  VERBATIM)

Python_add_library(vantric MODULE WITH_SOABI "${_meridel_binding_cpp}")
target_link_libraries(vantric PRIVATE meridel_engine)
target_include_directories(vantric PRIVATE "${MERIDEL_NUMPY_INCLUDE_DIR}")
target_compile_definitions(vantric PRIVATE NPY_NO_DEPRECATED_API=NPY_1_7_API_VERSION)
# Only the entry point PyInit_vantric leaves the module. The engine, CppAD,
# Eigen, spdlog, fmt and any static archive stay private to it, so that they
# cannot clash with the same libraries in other extensions of the process.
# Hidden visibility lets the compiler bind calls inside the module directly;
# the version script also hides what the static archives define, which is
# what lets Debian's archives (compiled for position-independent executables,
# not for shared objects) link into the module at all.
set(_meridel_exports "${CMAKE_CURRENT_SOURCE_DIR}/cmake/vantric.map")
set_target_properties(vantric meridel_engine PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
target_link_options(vantric PRIVATE "LINKER:--version-script=${_meridel_exports}")
set_property(TARGET vantric APPEND PROPERTY LINK_DEPENDS "${_meridel_exports}")
# CppAD's compiled library, from the cmeel-cppad wheel installed beside the
# module (a wheel of the module carries its own copy instead).
set_target_properties(vantric PROPERTIES INSTALL_RPATH "$ORIGIN/../cmeel.prefix/lib")

# No meridel/__init__.py: `meridel` stays an implicit namespace package, so
# this module can sit beside the modelling package of the same name.
install(TARGETS vantric LIBRARY DESTINATION meridel)
# The module's type stub, for editors and type checkers.
install(FILES "${_meridel_binding_dir}/vantric.pyi" DESTINATION meridel)
