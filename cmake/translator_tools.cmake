# The translator's entry-interval tool and product audit, and the demo title
# whose analysis files the translator ships.
#
# The translator library compiles every program file of the component, these
# two tools included; the component builds from the distribution alone and
# needs nothing of Vornak's own sources.
add_library(kelvo_translator_tools INTERFACE)
target_link_libraries(kelvo_translator_tools INTERFACE kelvo_translator)

# --- The demo title: compiled for the 3DS at build time. ---
find_program(KELVO_DEMO_CLANG NAMES clang-19 REQUIRED)
find_program(KELVO_DEMO_LLD NAMES ld.lld-19 REQUIRED)

add_executable(demo_title_image demo/image/demo_title_image.cpp)
target_link_libraries(demo_title_image PRIVATE vornak_core)

set(KELVO_DEMO_SOURCE_DIR "${PROJECT_SOURCE_DIR}/demo/title")
set(KELVO_DEMO_OUTPUT_DIR "${CMAKE_BINARY_DIR}/demo_title")
set(KELVO_DEMO_SCRIPT "${PROJECT_SOURCE_DIR}/cmake/build_demo_title.cmake")
set(KELVO_DEMO_ANALYSIS
  codebin_function_inventory.csv
  codebin_callable_boundary_residue_audit_166.csv)
set(KELVO_DEMO_DOCUMENTS whole_aot_functions.json whole_aot_product_manifest.json)
set(KELVO_DEMO_OUTPUTS code.bin exheader.bin demo_title.json demo_title.elf
    ${KELVO_DEMO_ANALYSIS} ${KELVO_DEMO_DOCUMENTS})
list(TRANSFORM KELVO_DEMO_OUTPUTS PREPEND "${KELVO_DEMO_OUTPUT_DIR}/")
file(GLOB KELVO_DEMO_INPUTS CONFIGURE_DEPENDS "${KELVO_DEMO_SOURCE_DIR}/*.c" "${KELVO_DEMO_SOURCE_DIR}/*.h")

add_custom_command(
  OUTPUT ${KELVO_DEMO_OUTPUTS}
  COMMAND ${CMAKE_COMMAND} -DCLANG=${KELVO_DEMO_CLANG} -DLLD=${KELVO_DEMO_LLD}
          -DIMAGE_TOOL=$<TARGET_FILE:demo_title_image> -DSOURCE_DIR=${KELVO_DEMO_SOURCE_DIR}
          -DOUTPUT_DIR=${KELVO_DEMO_OUTPUT_DIR} -P ${KELVO_DEMO_SCRIPT}
  DEPENDS ${KELVO_DEMO_INPUTS} ${KELVO_DEMO_SOURCE_DIR}/demo_title.ld ${KELVO_DEMO_SCRIPT} demo_title_image
  COMMENT "Building the demo title for the 3DS application processor"
  VERBATIM)

# The generated translator data joins the package's distribution copy.
set(KELVO_PACKAGE_RUNTIME_DIR "${VORNAK_PACKAGE_DIR}/distribution/tools/kelvo/native_a32_runtime")
add_custom_target(demo_title ALL
  COMMAND ${CMAKE_COMMAND} -E make_directory "${KELVO_PACKAGE_RUNTIME_DIR}/upstream/analysis"
  COMMAND ${CMAKE_COMMAND} -E copy_if_different
          ${KELVO_DEMO_OUTPUT_DIR}/codebin_function_inventory.csv
          ${KELVO_DEMO_OUTPUT_DIR}/codebin_callable_boundary_residue_audit_166.csv
          "${KELVO_PACKAGE_RUNTIME_DIR}/upstream/analysis/"
  COMMAND ${CMAKE_COMMAND} -E copy_if_different
          ${KELVO_DEMO_OUTPUT_DIR}/whole_aot_functions.json
          ${KELVO_DEMO_OUTPUT_DIR}/whole_aot_product_manifest.json
          "${KELVO_PACKAGE_RUNTIME_DIR}/"
  DEPENDS ${KELVO_DEMO_OUTPUTS}
  COMMENT "Staging the demo title's translator data"
  VERBATIM)
add_dependencies(demo_title stage_package)

# The same work compiled for the build machine (tests compare the two). The
# title's own memory routines are renamed so that they do not replace the C
# library's; clang is called directly so that no sanitizer flags apply.
set(KELVO_DEMO_HOST "${KELVO_DEMO_OUTPUT_DIR}/host/demo_title_host")
add_custom_command(
  OUTPUT ${KELVO_DEMO_HOST}
  COMMAND ${CMAKE_COMMAND} -E make_directory "${KELVO_DEMO_OUTPUT_DIR}/host"
  COMMAND ${KELVO_DEMO_CLANG} -std=c11 -O2 -fno-builtin -fno-math-errno -ffp-contract=off
          -Dmemcpy=demo_memcpy -Dmemmove=demo_memmove -Dmemset=demo_memset -Dmemcmp=demo_memcmp
          -Dsize_t=demo_size_t
          ${KELVO_DEMO_SOURCE_DIR}/demo.c ${KELVO_DEMO_SOURCE_DIR}/runtime.c
          ${PROJECT_SOURCE_DIR}/demo/host/demo_title_host.c -o ${KELVO_DEMO_HOST}
  DEPENDS ${KELVO_DEMO_INPUTS} ${PROJECT_SOURCE_DIR}/demo/host/demo_title_host.c
  COMMENT "Building the demo title's work for the build machine"
  VERBATIM)
add_custom_target(demo_title_host DEPENDS ${KELVO_DEMO_HOST})
find_program(KELVO_LLVM_READELF NAMES llvm-readelf-19 REQUIRED)
