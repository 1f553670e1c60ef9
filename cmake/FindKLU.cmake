# Locates SuiteSparse's KLU sparse LU solver and the libraries it needs (AMD,
# COLAMD, BTF, SuiteSparse_config), as installed by Debian's libsuitesparse-dev.
#
# Defines the imported target SuiteSparse::KLU, with the libraries found by
# full path (the module's build prefers their static archives).

find_path(KLU_INCLUDE_DIR klu.h PATH_SUFFIXES suitesparse)

set(_klu_components klu amd colamd btf suitesparseconfig)
set(_klu_libraries)
foreach(_component ${_klu_components})
  find_library(KLU_${_component}_LIBRARY NAMES ${_component})
  mark_as_advanced(KLU_${_component}_LIBRARY)
  list(APPEND _klu_required KLU_${_component}_LIBRARY)
  list(APPEND _klu_libraries "${KLU_${_component}_LIBRARY}")
endforeach()

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(KLU REQUIRED_VARS KLU_INCLUDE_DIR ${_klu_required})

if(KLU_FOUND AND NOT TARGET SuiteSparse::KLU)
  add_library(SuiteSparse::KLU INTERFACE IMPORTED)
  set_target_properties(SuiteSparse::KLU PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${KLU_INCLUDE_DIR}"
    INTERFACE_LINK_LIBRARIES "${_klu_libraries}")
endif()
mark_as_advanced(KLU_INCLUDE_DIR)
