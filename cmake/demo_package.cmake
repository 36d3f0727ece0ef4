# The demo title's release package, written by vornak-fixture into the staged
# package (tests/support/demo_package.h): the demo cartridge in its canonical,
# North American and repackaged forms under demo/, recipes/kelvo.json with
# the canonical and the North American revision, the adapter's COPY program
# under recipes/adapters/, rerozavaz211.zip, the shader pack and its pipeline
# manifest under shaders/, resources/, and recipes/precompiled-titles.json
# measured from the staged runtime, game module, demo title plugin and the
# renderer's two tools under renderer/.
set(VORNAK_DEMO_CARTRIDGE_WORK_DIR "${CMAKE_BINARY_DIR}/demo_cartridge")
set(VORNAK_DEMO_ROMFS "${VORNAK_DEMO_CARTRIDGE_WORK_DIR}/romfs.bin")
set(VORNAK_DEMO_CARTRIDGE "${VORNAK_PACKAGE_DIR}/demo/velmora-demo.3ds")
set(VORNAK_DEMO_RECIPES "${VORNAK_PACKAGE_DIR}/recipes/kelvo.json")

add_custom_command(
  OUTPUT ${VORNAK_DEMO_CARTRIDGE} ${VORNAK_DEMO_ROMFS} ${VORNAK_DEMO_RECIPES}
         "${VORNAK_PACKAGE_DIR}/demo/velmora-demo-usa.3ds" "${VORNAK_PACKAGE_DIR}/demo/velmora-demo-repacked.3ds"
         "${VORNAK_PACKAGE_DIR}/rerozavaz211.zip" "${VORNAK_PACKAGE_DIR}/shaders/velmora-demo-1.0.kvps"
         "${VORNAK_PACKAGE_DIR}/shaders/velmora-demo-1.0.pipelines.json"
  COMMAND ${CMAKE_COMMAND} -E make_directory "${VORNAK_PACKAGE_DIR}"
  COMMAND vornak-fixture demo-package --package "${VORNAK_PACKAGE_DIR}" --code ${KELVO_DEMO_OUTPUT_DIR}/code.bin
          --exheader ${KELVO_DEMO_OUTPUT_DIR}/exheader.bin --work ${VORNAK_DEMO_CARTRIDGE_WORK_DIR}
  DEPENDS vornak-fixture ${KELVO_DEMO_OUTPUT_DIR}/code.bin ${KELVO_DEMO_OUTPUT_DIR}/exheader.bin
  COMMENT "Writing the demo cartridges and recipes into ${VORNAK_PACKAGE_DIR}"
  VERBATIM)

# Staging copies the source tree's distribution/ over the package's, so the
# recipe document is put in place after it, on every build; so is the catalog,
# which measures files other targets stage (a rebuilt companion is measured
# again on the next build).
add_custom_target(demo_cartridge ALL
  COMMAND ${CMAKE_COMMAND} -E copy ${VORNAK_DEMO_RECIPES}
          "${VORNAK_PACKAGE_DIR}/distribution/tools/velmora_release/supported_revisions.json"
  COMMAND vornak-fixture demo-catalog --package "${VORNAK_PACKAGE_DIR}" --translator $<TARGET_FILE:kelvo-whole-aot-cpp>
  DEPENDS ${VORNAK_DEMO_CARTRIDGE} ${VORNAK_DEMO_RECIPES}
  COMMENT "Staging the demo recipes and measuring the precompiled-title catalog"
  VERBATIM)
add_dependencies(demo_cartridge stage_package demo_title demo_title_plugin velmora_runtime kelvo_game_module
                 kelvo-whole-aot-cpp velmora_renderer_shaders velmora_device_pipelines)
add_dependencies(vornak_tests demo_cartridge)
