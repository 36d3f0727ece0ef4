# Windows code paths are written beside their Linux twins behind _WIN32. The
# translation units that hold them are syntax-checked with the MinGW-w64 cross
# compiler, so those paths stay real code.

set_property(GLOBAL PROPERTY VORNAK_WINDOWS_SOURCES "")

# Registers translation units that contain Windows-only code.
function(vornak_windows_sources)
  foreach(source IN LISTS ARGN)
    get_filename_component(absolute "${source}" ABSOLUTE)
    set_property(GLOBAL APPEND PROPERTY VORNAK_WINDOWS_SOURCES "${absolute}")
  endforeach()
endfunction()

function(vornak_add_windows_check)
  find_program(VORNAK_MINGW_CXX NAMES x86_64-w64-mingw32-g++-posix x86_64-w64-mingw32-g++)
  get_property(sources GLOBAL PROPERTY VORNAK_WINDOWS_SOURCES)
  get_target_property(json_include nlohmann_json::nlohmann_json INTERFACE_INCLUDE_DIRECTORIES)
  list(GET json_include 0 json_include)
  add_test(NAME windows_compile_check
           COMMAND ${CMAKE_COMMAND}
                   "-DCOMPILER=${VORNAK_MINGW_CXX}"
                   "-DSOURCES=${sources}"
                   "-DINCLUDE_DIRS=${PROJECT_SOURCE_DIR}/src"
                   "-DJSON_INCLUDE=${json_include}"
                   "-DWORK_DIR=${CMAKE_BINARY_DIR}/windows-check"
                   -P "${PROJECT_SOURCE_DIR}/cmake/run_windows_check.cmake")
endfunction()
