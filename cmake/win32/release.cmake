# The Windows release of the build: `cmake --build build-win32 --target
# win32_package` makes package/VexaSKF-VERSION-win32/ with its ZIP, and the
# debug symbols beside them (cmake/win32/package.cmake).
if(NOT CMAKE_OBJCOPY OR NOT CMAKE_STRIP)
  message(FATAL_ERROR "The Windows release needs the toolchain's objcopy and strip")
endif()
add_custom_target(win32_package
  COMMAND ${CMAKE_COMMAND}
    -DBIN_DIR=${CMAKE_RUNTIME_OUTPUT_DIRECTORY} -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DDEPS_DIR=${SKF_WIN32_DEPS}
    -DPACKAGE_DIR=${SKF_PACKAGE_DIR} -DNAME=${SKF_PACKAGE_NAME} -DVERSION=${PROJECT_VERSION}
    -DOBJCOPY=${CMAKE_OBJCOPY} -DSTRIP=${CMAKE_STRIP}
    -P ${PROJECT_SOURCE_DIR}/cmake/win32/package.cmake
  VERBATIM)
add_dependencies(win32_package VexaSKFInterface LumoTknCrypt skftool lumotoken)
