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

# Links a host header directory into the cross compiler's include overlay.
function(vornak_link_headers overlay name directory)
  if(NOT EXISTS "${overlay}/${name}")
    file(CREATE_LINK "${directory}/${name}" "${overlay}/${name}" SYMBOLIC)
  endif()
endfunction()

function(vornak_add_windows_check)
  find_program(VORNAK_MINGW_CXX NAMES x86_64-w64-mingw32-g++-posix x86_64-w64-mingw32-g++)
  get_property(sources GLOBAL PROPERTY VORNAK_WINDOWS_SOURCES)
  get_target_property(json_include nlohmann_json::nlohmann_json INTERFACE_INCLUDE_DIRECTORIES)
  list(GET json_include 0 json_include)
  find_path(VORNAK_CLI11_INCLUDE CLI/CLI.hpp)
  find_path(VORNAK_CURL_INCLUDE curl/curl.h)
  find_path(VORNAK_OPENSSL_CONFIG_INCLUDE openssl/configuration.h)
  # The cross compiler gets the headers of the libraries alone, not the
  # host's include tree: JSON and CLI11 (header only), and the declarations of
  # libcurl and OpenSSL, which a syntax check needs and a Windows release takes
  # from its own packages.
  set(overlay "${CMAKE_BINARY_DIR}/windows-check/include")
  file(MAKE_DIRECTORY "${overlay}/openssl")
  vornak_link_headers("${overlay}" nlohmann "${json_include}")
  vornak_link_headers("${overlay}" CLI "${VORNAK_CLI11_INCLUDE}")
  vornak_link_headers("${overlay}" curl "${VORNAK_CURL_INCLUDE}")
  file(GLOB openssl_headers "${OPENSSL_INCLUDE_DIR}/openssl/*.h" "${VORNAK_OPENSSL_CONFIG_INCLUDE}/openssl/*.h")
  foreach(header IN LISTS openssl_headers)
    get_filename_component(header_name "${header}" NAME)
    if(NOT EXISTS "${overlay}/openssl/${header_name}")
      file(CREATE_LINK "${header}" "${overlay}/openssl/${header_name}" SYMBOLIC)
    endif()
  endforeach()

  # One test per translation unit, so they run in parallel.
  foreach(source IN LISTS sources)
    get_filename_component(name "${source}" NAME_WE)
    add_test(NAME windows_compile_check.${name}
             COMMAND ${CMAKE_COMMAND}
                     "-DCOMPILER=${VORNAK_MINGW_CXX}"
                     "-DSOURCES=${source}"
                     "-DINCLUDE_DIRS=${PROJECT_SOURCE_DIR}/src"
                     "-DJSON_INCLUDE=${overlay}"
                     -P "${PROJECT_SOURCE_DIR}/cmake/run_windows_check.cmake")
  endforeach()
endfunction()
