# Title plugins built at build time with the whole-AOT generator, clang++ and
# the support library, by the command lines of the plugin backend
# (cmake/build_whole_aot_plugin.cmake): the demo title's plugin, staged in the
# package under plugins/, and (with the tests) the synthetic program's.
find_program(KELVO_CLANGXX NAMES clang++-19 REQUIRED)
find_program(KELVO_LLVM_AR NAMES llvm-ar-19 REQUIRED)
set(KELVO_WHOLE_AOT_PLUGIN_SCRIPT "${PROJECT_SOURCE_DIR}/cmake/build_whole_aot_plugin.cmake")

add_executable(kelvo-whole-aot-cpp "${PROJECT_SOURCE_DIR}/cmake/kelvo_whole_aot_cpp_main.cpp")
target_link_libraries(kelvo-whole-aot-cpp PRIVATE kelvo_translator)

file(GLOB KELVO_PLUGIN_HEADERS CONFIGURE_DEPENDS
     "${PROJECT_SOURCE_DIR}/distribution/tools/kelvo/native_game_runtime/*"
     "${PROJECT_SOURCE_DIR}/distribution/tools/kelvo/native_a32_runtime/*.h")

# kelvo_add_title_plugin(OUTPUT_DIR dir PROGRAM p SELECTION s CODE c SHARDS n [DEPENDS ...])
# builds OUTPUT_DIR/velmora_title_aot.so.
function(kelvo_add_title_plugin)
  cmake_parse_arguments(PLUGIN "" "OUTPUT_DIR;PROGRAM;SELECTION;CODE;SHARDS" "DEPENDS" ${ARGN})
  add_custom_command(
    OUTPUT "${PLUGIN_OUTPUT_DIR}/velmora_title_aot.so"
    COMMAND ${CMAKE_COMMAND} -DGENERATOR=$<TARGET_FILE:kelvo-whole-aot-cpp> -DPROGRAM=${PLUGIN_PROGRAM}
            -DSELECTION=${PLUGIN_SELECTION} -DCODE=${PLUGIN_CODE} -DSHARDS=${PLUGIN_SHARDS}
            -DCLANGXX=${KELVO_CLANGXX} -DLLVM_AR=${KELVO_LLVM_AR}
            -DSUPPORT_LIBRARY=$<TARGET_FILE:velmora_title_whole_aot_support>
            -DDISTRIBUTION_ROOT=${PROJECT_SOURCE_DIR}/distribution -DOUTPUT_DIR=${PLUGIN_OUTPUT_DIR}
            -P ${KELVO_WHOLE_AOT_PLUGIN_SCRIPT}
    DEPENDS ${PLUGIN_PROGRAM} ${PLUGIN_SELECTION} ${PLUGIN_CODE} ${KELVO_WHOLE_AOT_PLUGIN_SCRIPT}
            ${KELVO_PLUGIN_HEADERS} kelvo-whole-aot-cpp velmora_title_whole_aot_support ${PLUGIN_DEPENDS}
    COMMENT "Building the title plugin in ${PLUGIN_OUTPUT_DIR}"
    VERBATIM)
endfunction()

# The demo title's structural program and plugin.
set(KELVO_DEMO_PLUGIN_DIR "${KELVO_DEMO_OUTPUT_DIR}/plugin")
add_custom_command(
  OUTPUT "${KELVO_DEMO_PLUGIN_DIR}/program.json"
  COMMAND ${CMAKE_COMMAND} -E make_directory "${KELVO_DEMO_PLUGIN_DIR}"
  COMMAND kelvo-whole-aot-program --code ${KELVO_DEMO_OUTPUT_DIR}/code.bin
          --inventory ${KELVO_DEMO_OUTPUT_DIR}/codebin_function_inventory.csv
          --boundary-audit ${KELVO_DEMO_OUTPUT_DIR}/codebin_callable_boundary_residue_audit_166.csv
          --output ${KELVO_DEMO_PLUGIN_DIR}/program.json --force
  DEPENDS ${KELVO_DEMO_OUTPUTS} kelvo-whole-aot-program
  COMMENT "Building the demo title's structural program"
  VERBATIM)
kelvo_add_title_plugin(OUTPUT_DIR "${KELVO_DEMO_PLUGIN_DIR}" PROGRAM "${KELVO_DEMO_PLUGIN_DIR}/program.json"
                       SELECTION "${KELVO_DEMO_OUTPUT_DIR}/whole_aot_functions.json"
                       CODE "${KELVO_DEMO_OUTPUT_DIR}/code.bin" SHARDS 4)
set(KELVO_DEMO_PLUGIN "${KELVO_DEMO_PLUGIN_DIR}/velmora_title_aot.so")
add_custom_target(demo_title_plugin ALL
  COMMAND ${CMAKE_COMMAND} -E make_directory "${VORNAK_PACKAGE_DIR}/plugins/velmora-demo-1.0"
  COMMAND ${CMAKE_COMMAND} -E copy_if_different "${KELVO_DEMO_PLUGIN}" "${VORNAK_PACKAGE_DIR}/plugins/velmora-demo-1.0/"
  DEPENDS "${KELVO_DEMO_PLUGIN}"
  COMMENT "Staging the demo title's plugin"
  VERBATIM)
add_dependencies(demo_title_plugin stage_package)
