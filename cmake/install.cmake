include(CMakePackageConfigHelpers)

install(FILES ${PROJECT_SOURCE_DIR}/include/skf.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS VexaSKFInterface EXPORT VexaSKFTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
if(TARGET LumoTknCrypt)
  # The module loads the token library from its own directory.
  install(TARGETS LumoTknCrypt LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_SKIP)
endif()
foreach(tool lumotoken skftool)
  if(TARGET ${tool})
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

configure_file(${PROJECT_SOURCE_DIR}/cmake/vexaskf.pc.in ${CMAKE_BINARY_DIR}/vexaskf.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/vexaskf.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
