# Locates SuiteSparse's KLU sparse LU solver and the libraries it needs (AMD,
# COLAMD, BTF, SuiteSparse_config), as installed by Debian's libsuitesparse-dev.
#
# Defines the imported target SuiteSparse::KLU. With MERIDEL_STATIC_SUITESPARSE
# on, the static archives are linked, so that nothing of SuiteSparse is needed
# at run time.

find_path(KLU_INCLUDE_DIR klu.h PATH_SUFFIXES suitesparse)

set(_klu_components klu amd colamd btf suitesparseconfig)
set(_klu_libraries)
foreach(_component ${_klu_components})
  if(MERIDEL_STATIC_SUITESPARSE)
    set(_names "lib${_component}.a")
  else()
    set(_names "${_component}")
  endif()
  find_library(KLU_${_component}_LIBRARY NAMES ${_names})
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
