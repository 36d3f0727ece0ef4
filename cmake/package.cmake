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
