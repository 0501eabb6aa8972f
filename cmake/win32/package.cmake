# The Windows release (cmake --build build-win32 --target win32_package):
#   PACKAGE_DIR/NAME/            what a user copies: the stripped DLLs and
#                                programs, skf.h, README-windows.txt, licenses/
#   PACKAGE_DIR/NAME.zip         that folder as a ZIP
#   PACKAGE_DIR/NAME-debug/      one FILE.debug of debug symbols per binary,
#   PACKAGE_DIR/NAME-debug.zip   which each stripped file names in its debug link
# Run as a script (cmake -P) with BIN_DIR, SOURCE_DIR, DEPS_DIR, PACKAGE_DIR,
# NAME, VERSION, OBJCOPY and STRIP set.
cmake_policy(VERSION 3.25)
foreach(var BIN_DIR SOURCE_DIR DEPS_DIR PACKAGE_DIR NAME VERSION OBJCOPY STRIP)
  if(NOT ${var})
    message(FATAL_ERROR "win32 package: ${var} is not set")
  endif()
endforeach()

set(binaries VexaSKFInterface.dll LumoTknCrypt.dll libcrypto-3.dll legacy.dll sqlite3.dll skftool.exe lumotoken.exe)
# Licence texts of what the binaries contain: the two libraries built from
# source, and the compiler's runtime (libstdc++, libgcc, winpthreads and the
# mingw-w64 CRT) linked statically into every file.
set(licenses
  "${DEPS_DIR}/openssl/LICENSE.txt=OpenSSL-LICENSE.txt"
  "${DEPS_DIR}/sqlite/LICENSE.md=SQLite-LICENSE.md"
  "/usr/share/doc/gcc-mingw-w64-base/copyright=gcc-runtime-libraries.txt"
  "/usr/share/doc/mingw-w64-i686-dev/copyright=mingw-w64-runtime.txt")

set(out ${PACKAGE_DIR}/${NAME})
set(debug ${PACKAGE_DIR}/${NAME}-debug)
file(REMOVE_RECURSE ${out} ${debug} ${out}.zip ${debug}.zip)
file(MAKE_DIRECTORY ${out}/licenses ${debug})

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "win32 package: ${ARGN}: ${err}")
  endif()
endfunction()

# Debug symbols out, stripped copy in, and the copy's link to its symbols.
foreach(file ${binaries})
  if(NOT EXISTS ${BIN_DIR}/${file})
    message(FATAL_ERROR "win32 package: ${BIN_DIR}/${file} is missing")
  endif()
  run(${OBJCOPY} --only-keep-debug ${BIN_DIR}/${file} ${debug}/${file}.debug)
  run(${STRIP} --strip-unneeded -o ${out}/${file} ${BIN_DIR}/${file})
  run(${OBJCOPY} --add-gnu-debuglink=${debug}/${file}.debug ${out}/${file})
endforeach()

foreach(entry ${licenses})
  string(REPLACE "=" ";" pair "${entry}")
  list(GET pair 0 from)
  list(GET pair 1 to)
  if(NOT EXISTS ${from})
    message(FATAL_ERROR "win32 package: the licence ${from} is missing")
  endif()
  file(COPY_FILE ${from} ${out}/licenses/${to})
endforeach()
file(COPY_FILE ${SOURCE_DIR}/include/skf.h ${out}/skf.h)

# The README names the versions and OpenSSL directories the files hold.
file(STRINGS ${DEPS_DIR}/openssl/include/openssl/opensslv.h openssl_line REGEX "define OPENSSL_FULL_VERSION_STR")
string(REGEX REPLACE ".*\"([^\"]+)\".*" "\\1" SKF_OPENSSL_VERSION "${openssl_line}")
file(STRINGS ${DEPS_DIR}/sqlite/include/sqlite3.h sqlite_line REGEX "define SQLITE_VERSION +\"")
string(REGEX REPLACE ".*\"([^\"]+)\".*" "\\1" SKF_SQLITE_VERSION "${sqlite_line}")
foreach(dir OPENSSLDIR MODULESDIR)
  file(STRINGS ${BIN_DIR}/libcrypto-3.dll line REGEX "^${dir}: \"" LIMIT_COUNT 1)
  string(REGEX REPLACE "^${dir}: \"([^\"]+)\".*" "\\1" path "${line}")
  string(REPLACE "/" "\\" path "${path}")
  if(NOT path)
    message(FATAL_ERROR "win32 package: libcrypto-3.dll names no ${dir}")
  endif()
  set(SKF_OPENSSL_${dir} "${path}")
endforeach()
set(SKF_OPENSSL_DIR "${SKF_OPENSSL_OPENSSLDIR}")
set(SKF_OPENSSL_MODULES_DIR "${SKF_OPENSSL_MODULESDIR}")
set(SKF_VERSION ${VERSION})
set(SKF_PACKAGE_NAME ${NAME})
configure_file(${SOURCE_DIR}/cmake/win32/README-windows.txt.in ${out}/README-windows.txt @ONLY NEWLINE_STYLE CRLF)

foreach(dir ${out} ${debug})
  get_filename_component(base ${dir} NAME)
  execute_process(COMMAND ${CMAKE_COMMAND} -E tar cf ${base}.zip --format=zip ${base}
    WORKING_DIRECTORY ${PACKAGE_DIR} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "win32 package: cannot make ${base}.zip")
  endif()
endforeach()
message(STATUS "win32 package: ${out}.zip and ${debug}.zip")
