# Stages the package directory, laid out like a release:
#   VelmoraVornak       the executable (built straight into the package)
#   distribution/       Vornak's own read-only data (the distribution root)
#   vornak/             the support directory of the local toolchain
#   recipes/            the installation's recipe document and catalog
add_custom_target(stage_package ALL
  COMMAND ${CMAKE_COMMAND} -E make_directory "${VORNAK_PACKAGE_DIR}/vornak" "${VORNAK_PACKAGE_DIR}/recipes"
  COMMAND ${CMAKE_COMMAND} -E copy_directory "${PROJECT_SOURCE_DIR}/distribution"
                                             "${VORNAK_PACKAGE_DIR}/distribution"
  COMMENT "Staging the package in ${VORNAK_PACKAGE_DIR}"
  VERBATIM)

# The direct backend's tools under the names a release carries, so that the
# command line's defaults work here as on Windows. Copies, not links: the
# backend runs a tool by its resolved path, and lld picks its COFF flavour
# from the name it is started under.
find_program(VORNAK_LLC NAMES llc-19 REQUIRED)
find_program(VORNAK_LLD_LINK NAMES lld-link-19 REQUIRED)
add_custom_target(stage_direct_aot_tools ALL
  COMMAND ${CMAKE_COMMAND} -E make_directory "${VORNAK_PACKAGE_DIR}/vornak"
  COMMAND ${CMAKE_COMMAND} -E copy_if_different "${VORNAK_LLC}" "${VORNAK_PACKAGE_DIR}/vornak/llc.exe"
  COMMAND ${CMAKE_COMMAND} -E copy_if_different "${VORNAK_LLD_LINK}" "${VORNAK_PACKAGE_DIR}/vornak/lld-link.exe"
  COMMENT "Staging llc.exe and lld-link.exe"
  VERBATIM)
