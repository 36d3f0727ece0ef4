# Builds the demo title from its C sources into OUTPUT_DIR: compiles with
# clang for the 3DS application processor (ARMv6K, ARM state, VFPv2
# hard-float, no C library), links at the application base with ld.lld and
# has demo_title_image turn the ELF into code.bin, the ExHeader and the
# translator's data files. Run as a script (cmake -P) so that the build and
# the reproducibility test use the very same steps.
#
# Variables: CLANG, LLD, IMAGE_TOOL, SOURCE_DIR (demo/title), OUTPUT_DIR.
foreach(variable CLANG LLD IMAGE_TOOL SOURCE_DIR OUTPUT_DIR)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "build_demo_title.cmake needs -D${variable}=...")
  endif()
endforeach()

set(units start runtime demo)
set(flags
  --target=armv6kz-none-eabihf -marm -mfpu=vfpv2 -mfloat-abi=hard
  -std=c11 -O2 -ffp-contract=off -ffreestanding -fno-builtin -nostdlib -fno-math-errno -fno-pic
  -fno-unwind-tables -fno-asynchronous-unwind-tables -fno-ident
  -Wall -Wextra -Werror)

file(MAKE_DIRECTORY "${OUTPUT_DIR}/objects")
set(objects)
foreach(unit IN LISTS units)
  set(object "${OUTPUT_DIR}/objects/${unit}.o")
  # Relative source names keep the objects free of build paths.
  execute_process(
    COMMAND "${CLANG}" ${flags} -c "${unit}.c" -o "${object}"
    WORKING_DIRECTORY "${SOURCE_DIR}"
    RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "compiling demo title unit ${unit}.c failed (${status})")
  endif()
  list(APPEND objects "${object}")
endforeach()

execute_process(
  COMMAND "${LLD}" -T "${SOURCE_DIR}/demo_title.ld" --build-id=none -static -nostdlib
          --no-undefined -o "${OUTPUT_DIR}/demo_title.elf" ${objects}
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "linking the demo title failed (${status})")
endif()

execute_process(
  COMMAND "${IMAGE_TOOL}" --elf "${OUTPUT_DIR}/demo_title.elf" --output-dir "${OUTPUT_DIR}"
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "extracting the demo title image failed (${status})")
endif()
