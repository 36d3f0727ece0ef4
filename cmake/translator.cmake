# The Kelvo A32 translator: a distribution component whose source files are
# its program files (they ship in the package and are hashed into the
# translator identity), built here as the static library kelvo_translator.
#
# Every .cpp directly in tools/kelvo/native_a32_runtime/ and in its instruction
# package upstream/src/kelvo_pack/ is part of the library, so a new program
# file needs no change here. The component builds from the distribution alone:
# it depends on nlohmann/json, OpenSSL's libcrypto and the thread library, never on Vornak's own
# sources, and Vornak's core library calls it (not the other way round). Callers include "kelvo_pack/arm_decode.h",
# "kelvo_pack/arm_ir.h" and "whole_aot_program.h" (and the other program
# files' headers by their name in native_a32_runtime/).
set(KELVO_RUNTIME_DIR "${PROJECT_SOURCE_DIR}/distribution/tools/kelvo/native_a32_runtime")
file(GLOB KELVO_TRANSLATOR_SOURCES CONFIGURE_DEPENDS
     "${KELVO_RUNTIME_DIR}/*.cpp"
     "${KELVO_RUNTIME_DIR}/upstream/src/kelvo_pack/*.cpp")

add_library(kelvo_translator STATIC ${KELVO_TRANSLATOR_SOURCES})
target_include_directories(kelvo_translator PUBLIC "${KELVO_RUNTIME_DIR}" "${KELVO_RUNTIME_DIR}/upstream/src")
target_link_libraries(kelvo_translator PUBLIC nlohmann_json::nlohmann_json PRIVATE OpenSSL::Crypto Threads::Threads)
target_compile_options(kelvo_translator PRIVATE -Wall -Wextra -Wpedantic)

# The structural builder as a command for manual use.
add_executable(kelvo-whole-aot-program "${PROJECT_SOURCE_DIR}/cmake/kelvo_whole_aot_program_main.cpp")
target_link_libraries(kelvo-whole-aot-program PRIVATE kelvo_translator)
