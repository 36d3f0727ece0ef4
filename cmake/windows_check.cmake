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
  # The cross compiler gets the JSON headers alone, not the host's include tree.
  set(json_only "${CMAKE_BINARY_DIR}/windows-check/include")
  file(MAKE_DIRECTORY "${json_only}")
  if(NOT EXISTS "${json_only}/nlohmann")
    file(CREATE_LINK "${json_include}/nlohmann" "${json_only}/nlohmann" SYMBOLIC)
  endif()

  # One test per translation unit, so they run in parallel.
  foreach(source IN LISTS sources)
    get_filename_component(name "${source}" NAME_WE)
    add_test(NAME windows_compile_check.${name}
             COMMAND ${CMAKE_COMMAND}
                     "-DCOMPILER=${VORNAK_MINGW_CXX}"
                     "-DSOURCES=${source}"
                     "-DINCLUDE_DIRS=${PROJECT_SOURCE_DIR}/src"
                     "-DJSON_INCLUDE=${json_only}"
                     -P "${PROJECT_SOURCE_DIR}/cmake/run_windows_check.cmake")
  endforeach()
endfunction()
