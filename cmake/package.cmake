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

# The whole-AOT toolchain under the names the Linux release row gives it
# (clang++, llvm-ar, and ld.lld beside the compiler), and the JSON headers as
# vornak/include/nlohmann, so that doctor and build-title work from the
# package with their defaults. Links for the tools: clang picks its driver
# mode from the arguments the builds pass, and lld its flavour from the name
# ld.lld. A copy for the headers: the object cache names every header by its
# resolved place below the include directory.
find_program(VORNAK_CLANGXX NAMES clang++-19 REQUIRED)
find_program(VORNAK_LLVM_AR NAMES llvm-ar-19 REQUIRED)
find_program(VORNAK_LD_LLD NAMES ld.lld-19 REQUIRED)
get_target_property(VORNAK_JSON_INCLUDE nlohmann_json::nlohmann_json INTERFACE_INCLUDE_DIRECTORIES)
list(GET VORNAK_JSON_INCLUDE 0 VORNAK_JSON_INCLUDE)
add_custom_target(stage_whole_aot_tools ALL
  COMMAND ${CMAKE_COMMAND} -E make_directory "${VORNAK_PACKAGE_DIR}/vornak/include"
  COMMAND ${CMAKE_COMMAND} -E create_symlink "${VORNAK_CLANGXX}" "${VORNAK_PACKAGE_DIR}/vornak/clang++"
  COMMAND ${CMAKE_COMMAND} -E create_symlink "${VORNAK_LLVM_AR}" "${VORNAK_PACKAGE_DIR}/vornak/llvm-ar"
  COMMAND ${CMAKE_COMMAND} -E create_symlink "${VORNAK_LD_LLD}" "${VORNAK_PACKAGE_DIR}/vornak/ld.lld"
  COMMAND ${CMAKE_COMMAND} -E copy_directory "${VORNAK_JSON_INCLUDE}/nlohmann"
                                             "${VORNAK_PACKAGE_DIR}/vornak/include/nlohmann"
  COMMENT "Staging clang++, llvm-ar, ld.lld and the JSON headers"
  VERBATIM)
