# The demo cartridge: the demo title's code and ExHeader with a generated
# RomFS, written by vornak-fixture as an NCSD image into the package's demo/
# folder, and the recipe document of the distribution with the one recipe
# that the image's extracted inputs satisfy.
set(VORNAK_DEMO_CARTRIDGE_WORK_DIR "${CMAKE_BINARY_DIR}/demo_cartridge")
set(VORNAK_DEMO_CONTENT_DIR "${VORNAK_DEMO_CARTRIDGE_WORK_DIR}/content")
set(VORNAK_DEMO_ROMFS "${VORNAK_DEMO_CARTRIDGE_WORK_DIR}/romfs.bin")
set(VORNAK_DEMO_CARTRIDGE "${VORNAK_PACKAGE_DIR}/demo/velmora-demo.3ds")
set(VORNAK_DEMO_RECIPES "${VORNAK_DEMO_CARTRIDGE_WORK_DIR}/supported_revisions.json")
set(VORNAK_DEMO_RECIPE_ID "velmora-demo-1.0")

# The content tree is written afresh each time, so no stale file joins the image.
add_custom_command(
  OUTPUT ${VORNAK_DEMO_ROMFS}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${VORNAK_DEMO_CONTENT_DIR}
  COMMAND vornak-fixture demo-content --output ${VORNAK_DEMO_CONTENT_DIR}
  COMMAND vornak-fixture romfs --input ${VORNAK_DEMO_CONTENT_DIR} --output ${VORNAK_DEMO_ROMFS}
  DEPENDS vornak-fixture
  COMMENT "Writing the demo cartridge's RomFS"
  VERBATIM)

# The demo title's ExHeader marks its code compressed, so the image stores it so.
add_custom_command(
  OUTPUT ${VORNAK_DEMO_CARTRIDGE}
  COMMAND vornak-fixture cartridge --code ${KELVO_DEMO_OUTPUT_DIR}/code.bin
          --exheader-file ${KELVO_DEMO_OUTPUT_DIR}/exheader.bin --romfs ${VORNAK_DEMO_ROMFS}
          --output ${VORNAK_DEMO_CARTRIDGE}
  DEPENDS vornak-fixture ${VORNAK_DEMO_ROMFS} ${KELVO_DEMO_OUTPUT_DIR}/code.bin ${KELVO_DEMO_OUTPUT_DIR}/exheader.bin
  COMMENT "Writing the demo cartridge ${VORNAK_DEMO_CARTRIDGE}"
  VERBATIM)

add_custom_command(
  OUTPUT ${VORNAK_DEMO_RECIPES}
  COMMAND vornak-fixture recipe --rom ${VORNAK_DEMO_CARTRIDGE} --id ${VORNAK_DEMO_RECIPE_ID}
          --title "Velmora demo" --region USA --output ${VORNAK_DEMO_RECIPES}
  DEPENDS vornak-fixture ${VORNAK_DEMO_CARTRIDGE}
  COMMENT "Writing the demo cartridge's recipe"
  VERBATIM)

# Staging copies the source tree's distribution/ over the package's, so the
# recipe document is put in place after it, on every build.
add_custom_target(demo_cartridge ALL
  COMMAND ${CMAKE_COMMAND} -E copy ${VORNAK_DEMO_RECIPES}
          "${VORNAK_PACKAGE_DIR}/distribution/tools/velmora_release/supported_revisions.json"
  DEPENDS ${VORNAK_DEMO_CARTRIDGE} ${VORNAK_DEMO_RECIPES}
  COMMENT "Staging the demo cartridge's recipe"
  VERBATIM)
add_dependencies(demo_cartridge stage_package demo_title)
add_dependencies(vornak_tests demo_cartridge)
