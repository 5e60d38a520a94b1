# What `cmake --install` puts under the prefix: the shared library with its SONAME links, the public
# header, the command-line tool, a pkg-config file and a CMake package that gives the imported target
# qvx-tessavo::qvx-tessavo. Everything found through the package is relative to its own location, so
# the installed tree can be moved (and staged with DESTDIR).
include(CMakePackageConfigHelpers)

set(QVX_PACKAGE_NAME qvx-tessavo)
set(QVX_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/${QVX_PACKAGE_NAME})

install(TARGETS qvx-tessavo EXPORT qvx-tessavo-targets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/qvx_tessavo.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

if(TARGET qvx-process)
  # The installed tool finds the library installed beside it, wherever the prefix is.
  set_target_properties(qvx-process PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
  install(TARGETS qvx-process RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

# CMake package: find_package(qvx-tessavo CONFIG) in a host project.
install(EXPORT qvx-tessavo-targets NAMESPACE qvx-tessavo:: FILE qvx-tessavo-targets.cmake
  DESTINATION ${QVX_CMAKE_PACKAGE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/qvx-tessavo-config.cmake.in
  ${PROJECT_BINARY_DIR}/qvx-tessavo-config.cmake INSTALL_DESTINATION ${QVX_CMAKE_PACKAGE_DIR})
# Releases with the same major version keep the interface and the SONAME.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/qvx-tessavo-config-version.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/qvx-tessavo-config.cmake ${PROJECT_BINARY_DIR}/qvx-tessavo-config-version.cmake
  DESTINATION ${QVX_CMAKE_PACKAGE_DIR})

# pkg-config file. Its prefix is found from the file's own folder (${pcfiledir}), so it stays right
# when the prefix is chosen only at install time (cmake --install --prefix DIR).
set(QVX_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH QVX_PKGCONFIG_TO_PREFIX ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" QVX_PKGCONFIG_TO_PREFIX "${QVX_PKGCONFIG_TO_PREFIX}")
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(QVX_PKGCONFIG_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(QVX_PKGCONFIG_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
configure_file(${PROJECT_SOURCE_DIR}/cmake/qvx-tessavo.pc.in ${PROJECT_BINARY_DIR}/qvx-tessavo.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/qvx-tessavo.pc DESTINATION ${QVX_PKGCONFIG_DIR})
