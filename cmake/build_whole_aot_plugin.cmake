# Builds a whole-AOT title plugin for the Linux target, with the command lines
# of the plugin backend: the generator writes the C++ shards, clang++ compiles
# them (ThinLTO) into an archive, then the plugin wrapper is compiled and
# linked with the archive and the support library into velmora_title_aot.so.
# Run as a script (cmake -P) by the build and by tests.
#
# Variables: GENERATOR (kelvo-whole-aot-cpp), PROGRAM, SELECTION, CODE,
# SHARDS, CLANGXX, LLVM_AR, SUPPORT_LIBRARY, DISTRIBUTION_ROOT, OUTPUT_DIR.
foreach(variable GENERATOR PROGRAM SELECTION CODE SHARDS CLANGXX LLVM_AR SUPPORT_LIBRARY DISTRIBUTION_ROOT OUTPUT_DIR)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "build_whole_aot_plugin.cmake needs -D${variable}=...")
  endif()
endforeach()

function(run_step label)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output
                  WORKING_DIRECTORY "${OUTPUT_DIR}")
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${label} failed with status ${status}: ${output}")
  endif()
endfunction()

set(generated "${OUTPUT_DIR}/generated")
file(MAKE_DIRECTORY "${generated}" "${OUTPUT_DIR}/objects")
run_step("generating the title's C++" "${GENERATOR}" "${PROGRAM}" "${SELECTION}" "${CODE}" "${generated}" "${SHARDS}")

set(runtime "${DISTRIBUTION_ROOT}/tools/kelvo/native_game_runtime")
set(a32 "${DISTRIBUTION_ROOT}/tools/kelvo/native_a32_runtime")
set(driver --driver-mode=g++ --target=x86_64-unknown-linux-gnu)
set(includes "-I${generated}" "-I${runtime}" "-I${a32}" "-I${a32}/upstream")

file(GLOB units "${generated}/*.cpp")
list(SORT units)
set(objects)
foreach(unit IN LISTS units)
  get_filename_component(name "${unit}" NAME_WE)
  set(object "${OUTPUT_DIR}/objects/${name}.o")
  run_step("compiling ${name}.cpp" "${CLANGXX}" ${driver} -x c++ -std=c++20 -O2 -DNDEBUG -fPIC -fvisibility=hidden
           -ffp-model=strict -w -flto=thin -DNOMINMAX -DKELVO_NATIVE_GENERATED_WHOLE_AOT=1 ${includes}
           -c -o "${object}" "${unit}")
  list(APPEND objects "${object}")
endforeach()
file(REMOVE "${OUTPUT_DIR}/whole_aot.a")
run_step("archiving the title's objects" "${LLVM_AR}" rcs "${OUTPUT_DIR}/whole_aot.a" ${objects})

run_step("compiling the whole-AOT plugin wrapper" "${CLANGXX}" ${driver} -x c++ -std=c++20 -O2 -DNDEBUG -fPIC
         -fvisibility=hidden -ffp-model=strict -w -DNOMINMAX -DKELVO_NATIVE_GENERATED_WHOLE_AOT=1 ${includes}
         -c -o "${OUTPUT_DIR}/wrapper.o" "${runtime}/velmora_title_whole_aot_plugin.cpp")
run_step("linking the title plugin" "${CLANGXX}" ${driver} -shared -fuse-ld=lld -flto=thin -static-libstdc++
         -static-libgcc -Wl,--gc-sections -Wl,--icf=all -Wl,-Bsymbolic -Wl,--exclude-libs,ALL -Wl,--no-undefined
         -Wl,--build-id=sha1 -o "${OUTPUT_DIR}/.velmora_title_aot.so.partial" "${OUTPUT_DIR}/wrapper.o"
         "${OUTPUT_DIR}/whole_aot.a" "${SUPPORT_LIBRARY}")
file(RENAME "${OUTPUT_DIR}/.velmora_title_aot.so.partial" "${OUTPUT_DIR}/velmora_title_aot.so")
