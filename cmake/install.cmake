include(CMakePackageConfigHelpers)

install(FILES ${PROJECT_SOURCE_DIR}/include/skf.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
# The include directory reaches consumers through the target's
# INSTALL_INTERFACE (src/CMakeLists.txt), so it is not named here again.
install(TARGETS VexaSKFInterface EXPORT VexaSKFTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
if(TARGET LumoTknCrypt)
  # The module loads the token library from its own directory.
  install(TARGETS LumoTknCrypt LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_SKIP)
endif()
if(TARGET VexaSKFSpy)
  # Beside the module, where skftool --spy finds it.
  install(TARGETS VexaSKFSpy LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
endif()

# The tools find the libraries of their own install: a run path relative to
# the binary, unless the library directory is one the loader searches anyway.
option(SKF_INSTALL_RPATH "Give the installed tools a run path to the installed library directory" ON)
file(RELATIVE_PATH SKF_BIN_TO_LIB ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
list(FIND CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES ${CMAKE_INSTALL_FULL_LIBDIR} _skf_system_libdir)
foreach(tool lumotoken skftool)
  if(TARGET ${tool})
    if(SKF_INSTALL_RPATH AND _skf_system_libdir LESS 0)
      set_target_properties(${tool} PROPERTIES INSTALL_RPATH "$ORIGIN/${SKF_BIN_TO_LIB}")
    endif()
    install(TARGETS ${tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

install(EXPORT VexaSKFTargets NAMESPACE VexaSKF:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/VexaSKF)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/VexaSKFConfig.cmake.in
  ${CMAKE_BINARY_DIR}/VexaSKFConfig.cmake INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/VexaSKF)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/VexaSKFConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/VexaSKFConfig.cmake ${CMAKE_BINARY_DIR}/VexaSKFConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/VexaSKF)

# pkg-config: with relative install directories the file finds the prefix
# from its own place (${pcfiledir}), however deep the library directory is
# (lib, lib64, lib/x86_64-linux-gnu), so the tree can be moved; with absolute
# ones it names them as given.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(SKF_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(SKF_PC_LIBDIR "${CMAKE_INSTALL_FULL_LIBDIR}")
  set(SKF_PC_INCLUDEDIR "${CMAKE_INSTALL_FULL_INCLUDEDIR}")
else()
  file(RELATIVE_PATH _skf_pc_up "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
  string(REGEX REPLACE "/$" "" _skf_pc_up "${_skf_pc_up}")
  set(SKF_PC_PREFIX "\${pcfiledir}/${_skf_pc_up}")
  set(SKF_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
  set(SKF_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/vexaskf.pc.in ${CMAKE_BINARY_DIR}/vexaskf.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/vexaskf.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# bash completion of the tools, where bash-completion looks for them.
foreach(tool lumotoken skftool)
  if(TARGET ${tool})
    install(FILES ${PROJECT_SOURCE_DIR}/completions/${tool}
      DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
  endif()
endforeach()
