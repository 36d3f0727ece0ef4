# libFuzzer targets, built in the Clang sanitizer build only. Each runs for a
# bounded time as a test; a finding fails it.
#   vornak_add_fuzz_target(NAME source.cpp [seed corpus directory])
function(vornak_add_fuzz_target name source)
  if(NOT VORNAK_FUZZ)
    return()
  endif()
  add_executable(${name} ${source})
  target_link_libraries(${name} PRIVATE vornak_core vornak_test_support)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set(corpus "${CMAKE_CURRENT_BINARY_DIR}/${name}-corpus")
  file(MAKE_DIRECTORY "${corpus}")
  add_test(NAME ${name}
           COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=1
                   $<TARGET_FILE:${name}> -max_total_time=${VORNAK_FUZZ_SECONDS} -timeout=10 -rss_limit_mb=2048
                   ${corpus} ${ARGN})
endfunction()
