# Syntax-checks each Windows translation unit with the MinGW-w64 compiler.
# Only the JSON headers are shared with the host; every other header comes
# from the cross toolchain.
if(NOT COMPILER)
  message(FATAL_ERROR "x86_64-w64-mingw32-g++ was not found; scripts/bootstrap installs it")
endif()


set(failed "")
foreach(source IN LISTS SOURCES)
  execute_process(
    COMMAND "${COMPILER}" -std=c++20 -fsyntax-only -Wall -Wextra
            -DVORNAK_FLATPAK_APP_ID="check" -DVORNAK_SOURCE_DIR="check" -DVORNAK_BINARY_DIR="check"
            -I "${INCLUDE_DIRS}" -isystem "${JSON_INCLUDE}" "${source}"
    RESULT_VARIABLE status
    OUTPUT_VARIABLE output
    ERROR_VARIABLE output)
  if(NOT status EQUAL 0)
    message("${output}")
    list(APPEND failed "${source}")
  else()
    message(STATUS "windows: ${source}")
  endif()
endforeach()

if(failed)
  message(FATAL_ERROR "Windows compile check failed: ${failed}")
endif()
