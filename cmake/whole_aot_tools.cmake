# The whole-AOT plugin backend's tools under the names a release carries in
# the package's support directory, so that verify-toolchain, doctor and
# build-title work from the package with no options. Links, not copies:
# clang finds its resource directory from its real place, and clang-cl and
# llvm-lib take their dialect from the name they are started under. The JSON
# headers the generated code and the probes compile against are copied to
# vornak/include, and the compile wrapper for distcc servers beside the tools.
find_program(VORNAK_CLANGXX NAMES clang++-19 REQUIRED)
find_program(VORNAK_CLANG NAMES clang-19 REQUIRED)
find_program(VORNAK_LD_LLD NAMES ld.lld-19 REQUIRED)
find_program(VORNAK_LLVM_AR NAMES llvm-ar-19 REQUIRED)
find_program(VORNAK_LLVM_LIB NAMES llvm-lib-19 REQUIRED)
get_target_property(VORNAK_JSON_INCLUDE nlohmann_json::nlohmann_json INTERFACE_INCLUDE_DIRECTORIES)
list(GET VORNAK_JSON_INCLUDE 0 VORNAK_JSON_INCLUDE)

set(VORNAK_SUPPORT_DIR "${VORNAK_PACKAGE_DIR}/vornak")
add_custom_target(stage_whole_aot_tools ALL
  COMMAND ${CMAKE_COMMAND} -E make_directory "${VORNAK_SUPPORT_DIR}/include"
  COMMAND ${CMAKE_COMMAND} -E create_symlink "${VORNAK_CLANGXX}" "${VORNAK_SUPPORT_DIR}/clang++"
  COMMAND ${CMAKE_COMMAND} -E create_symlink "${VORNAK_LD_LLD}" "${VORNAK_SUPPORT_DIR}/ld.lld"
  COMMAND ${CMAKE_COMMAND} -E create_symlink "${VORNAK_LLVM_AR}" "${VORNAK_SUPPORT_DIR}/llvm-ar"
  COMMAND ${CMAKE_COMMAND} -E create_symlink "${VORNAK_CLANG}" "${VORNAK_SUPPORT_DIR}/clang-cl.exe"
  COMMAND ${CMAKE_COMMAND} -E create_symlink "${VORNAK_LLVM_LIB}" "${VORNAK_SUPPORT_DIR}/llvm-lib.exe"
  COMMAND ${CMAKE_COMMAND} -E copy_directory "${VORNAK_JSON_INCLUDE}/nlohmann"
                                             "${VORNAK_SUPPORT_DIR}/include/nlohmann"
  COMMAND ${CMAKE_COMMAND} -E copy_if_different "$<TARGET_FILE:vornak_compile_unit>"
                                                "${VORNAK_SUPPORT_DIR}/vornak-compile-unit"
  COMMENT "Staging the whole-AOT tools and JSON headers in ${VORNAK_SUPPORT_DIR}"
  VERBATIM)
add_dependencies(stage_whole_aot_tools stage_package vornak_compile_unit)
