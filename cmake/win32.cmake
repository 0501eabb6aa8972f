# The 32-bit Windows build (cmake/mingw-i686-toolchain.cmake): the
# dependencies come from the cache of scripts/deps.sh --win32, linked
# statically where they are libraries of the compiler, and every DLL a
# program needs at run time is copied beside it into bin/.
set(SKF_WIN32_DEPS "$ENV{SKF_WIN32_DEPS}" CACHE PATH "Cache of the cross-built dependencies")
if(NOT SKF_WIN32_DEPS OR NOT EXISTS ${SKF_WIN32_DEPS}/openssl/.done)
  message(FATAL_ERROR "SKF_WIN32_DEPS does not hold the cross-built dependencies: run scripts/deps.sh --win32")
endif()
# A cache from before OpenSSL's directories moved under Program Files
# holds a libcrypto-3.dll that reads C:\usr\local\ssl\openssl.cnf.
file(STRINGS ${SKF_WIN32_DEPS}/openssl/bin/libcrypto-3.dll _openssldir REGEX "^OPENSSLDIR: \"" LIMIT_COUNT 1)
if(NOT _openssldir MATCHES "^OPENSSLDIR: \"[A-Za-z]:/Program Files/")
  message(FATAL_ERROR "The cached OpenSSL has ${_openssldir}, not a directory under Program Files: "
    "run scripts/deps.sh --win32 to build it again")
endif()
enable_language(RC)

set(OPENSSL_ROOT_DIR ${SKF_WIN32_DEPS}/openssl)
set(OPENSSL_INCLUDE_DIR ${SKF_WIN32_DEPS}/openssl/include)
set(LIB_EAY ${SKF_WIN32_DEPS}/openssl/lib/libcrypto.dll.a CACHE FILEPATH "")
set(SSL_EAY ${SKF_WIN32_DEPS}/openssl/lib/libcrypto.dll.a CACHE FILEPATH "")
set(SQLite3_INCLUDE_DIR ${SKF_WIN32_DEPS}/sqlite/include)
set(SQLite3_LIBRARY ${SKF_WIN32_DEPS}/sqlite/lib/libsqlite3.dll.a)
list(APPEND CMAKE_FIND_ROOT_PATH ${SKF_WIN32_DEPS}/googletest)
set(GTest_DIR ${SKF_WIN32_DEPS}/googletest/lib/cmake/GTest)

# The header-only libraries of the tools.
foreach(target CLI11::CLI11 fmt::fmt nlohmann_json::nlohmann_json)
  add_library(${target} INTERFACE IMPORTED)
  set_target_properties(${target} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${SKF_WIN32_DEPS}/headers/include)
endforeach()
set_property(TARGET fmt::fmt PROPERTY INTERFACE_COMPILE_DEFINITIONS FMT_HEADER_ONLY)

# No libgcc, libstdc++ or winpthread DLLs to ship; 0x0600 is Windows Vista,
# the oldest system with integrity labels.
add_compile_definitions(_WIN32_WINNT=0x0600 WIN32_LEAN_AND_MEAN NOMINMAX)
add_link_options(-static)

file(MAKE_DIRECTORY ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})
file(COPY ${SKF_WIN32_DEPS}/openssl/bin/ ${SKF_WIN32_DEPS}/sqlite/bin/
  DESTINATION ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})

# Where the release goes (cmake/win32/release.cmake, checked by the tests).
set(SKF_PACKAGE_NAME VexaSKF-${PROJECT_VERSION}-win32)
set(SKF_PACKAGE_DIR ${CMAKE_BINARY_DIR}/package)

# Every shipped DLL and program carries a version block: the version of the
# project, the company and copyright lines, and its own name and purpose.
set(SKF_COMPANY_NAME "VexaSKF project")
set(SKF_LEGAL_COPYRIGHT "Copyright (C) VexaSKF project")
function(skf_win32_version_block target description)
  get_target_property(_type ${target} TYPE)
  if(_type STREQUAL "EXECUTABLE")
    set(SKF_RC_FILETYPE VFT_APP)
    set(_suffix .exe)
  else()
    set(SKF_RC_FILETYPE VFT_DLL)
    set(_suffix .dll)
  endif()
  get_target_property(SKF_RC_NAME ${target} OUTPUT_NAME)
  if(NOT SKF_RC_NAME)
    set(SKF_RC_NAME ${target})
  endif()
  set(SKF_RC_FILE ${SKF_RC_NAME}${_suffix})
  set(SKF_RC_DESCRIPTION "${description}")
  set(_rc ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.rc)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/win32/version.rc.in ${_rc} @ONLY)
  target_sources(${target} PRIVATE ${_rc})
endfunction()
