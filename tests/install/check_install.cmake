# Installs the build into a fresh prefix and uses it as a host project would: checks the installed
# files and SONAME links, builds consumer.c once through pkg-config and once through
# find_package(qvx-tessavo CONFIG), runs both, and runs the installed tool.
# Usage: cmake -DBUILD_DIR=... -DWORK_DIR=... -DSOURCE_DIR=<this folder> -DC_COMPILER=... -DPKG_CONFIG=...
#              -DVERSION=... -DSOVERSION=... -DLIBDIR=... -DINCLUDEDIR=... -DBINDIR=... -DTOOL=ON|OFF
#              -P check_install.cmake
cmake_minimum_required(VERSION 3.25)

# run(<what> COMMAND ...): runs the command, stops the test with its output when it fails.
function(run what)
  execute_process(${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${what} failed (${status}):\n${out}\n${err}")
  endif()
  set(output "${out}" PARENT_SCOPE)
endfunction()

set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
run("cmake --install" COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

# The library under its three names: the link-time name and the SONAME are links to the real file.
set(lib ${prefix}/${LIBDIR}/libqvx-tessavo.so)
foreach(link ${lib} ${lib}.${SOVERSION})
  if(NOT IS_SYMLINK ${link})
    message(FATAL_ERROR "${link} is not installed as a link")
  endif()
endforeach()
set(expected_files
  ${lib}.${VERSION}
  ${prefix}/${INCLUDEDIR}/qvx_tessavo.h
  ${prefix}/${LIBDIR}/pkgconfig/qvx-tessavo.pc
  ${prefix}/${LIBDIR}/cmake/qvx-tessavo/qvx-tessavo-config.cmake
  ${prefix}/${LIBDIR}/cmake/qvx-tessavo/qvx-tessavo-config-version.cmake
  ${prefix}/${LIBDIR}/cmake/qvx-tessavo/qvx-tessavo-targets.cmake)
if(TOOL)
  list(APPEND expected_files ${prefix}/${BINDIR}/qvx-process)
endif()
foreach(file ${expected_files})
  if(NOT EXISTS ${file})
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()
run("readelf" COMMAND readelf -d ${lib}.${VERSION})
if(NOT output MATCHES "Library soname: \\[libqvx-tessavo\\.so\\.${SOVERSION}\\]")
  message(FATAL_ERROR "the library's SONAME is not libqvx-tessavo.so.${SOVERSION}:\n${output}")
endif()

# Through pkg-config, the way a Makefile host builds: compile and link with the flags it gives.
set(pc_env PKG_CONFIG_PATH=${prefix}/${LIBDIR}/pkgconfig)
run("pkg-config --modversion" COMMAND ${CMAKE_COMMAND} -E env ${pc_env} ${PKG_CONFIG} --modversion qvx-tessavo)
string(STRIP "${output}" pc_version)
if(NOT pc_version STREQUAL VERSION)
  message(FATAL_ERROR "pkg-config reports version ${pc_version}, the project is ${VERSION}")
endif()
run("pkg-config --cflags" COMMAND ${CMAKE_COMMAND} -E env ${pc_env} ${PKG_CONFIG} --cflags qvx-tessavo)
separate_arguments(cflags UNIX_COMMAND "${output}")
run("pkg-config --libs" COMMAND ${CMAKE_COMMAND} -E env ${pc_env} ${PKG_CONFIG} --libs qvx-tessavo)
separate_arguments(libs UNIX_COMMAND "${output}")
run("compiling through pkg-config"
  COMMAND ${C_COMPILER} -std=c11 ${cflags} ${SOURCE_DIR}/consumer.c -o ${WORK_DIR}/consumer_pkg_config ${libs} -lm)
run("the pkg-config host"
  COMMAND ${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${prefix}/${LIBDIR} ${WORK_DIR}/consumer_pkg_config ${pc_version})
message(STATUS "pkg-config host: ${output}")

# Through find_package, the way a CMake host builds; the package must be the one just installed.
run("configuring the find_package host"
  COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR}/find_package -B ${WORK_DIR}/find_package
          -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_C_COMPILER=${C_COMPILER} -DQVX_EXPECTED_VERSION=${VERSION})
file(STRINGS ${WORK_DIR}/find_package/CMakeCache.txt package_dir REGEX "^qvx-tessavo_DIR:")
if(NOT package_dir STREQUAL "qvx-tessavo_DIR:PATH=${prefix}/${LIBDIR}/cmake/qvx-tessavo")
  message(FATAL_ERROR "find_package found another package: ${package_dir}")
endif()
run("building the find_package host" COMMAND ${CMAKE_COMMAND} --build ${WORK_DIR}/find_package)
run("the find_package host" COMMAND ${WORK_DIR}/find_package/consumer ${VERSION})
message(STATUS "find_package host: ${output}")

# The installed tool finds the installed library by itself.
if(TOOL)
  run("the installed qvx-process"
    COMMAND ${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH ${prefix}/${BINDIR}/qvx-process --help)
endif()
file(REMOVE_RECURSE ${WORK_DIR})
