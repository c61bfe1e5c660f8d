# Installation: the shared and the static library with the headers under
# include/roverlink/, a CMake package (find_package(roverlink CONFIG) gives
# roverlink::roverlink, the shared library, and roverlink::roverlink_static)
# and two pkg-config files (roverlink: shared; roverlink-static). The programs get their install() rules where they are
# defined (sim/, examples/, tools/).
include(CMakePackageConfigHelpers)

set(ROVERLINK_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/roverlink)

install(TARGETS roverlink roverlink_shared EXPORT roverlinkTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/roverlink)
install(EXPORT roverlinkTargets
  NAMESPACE roverlink::
  DESTINATION ${ROVERLINK_CMAKE_DIR})

configure_package_config_file(
  ${CMAKE_CURRENT_LIST_DIR}/roverlinkConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/roverlinkConfig.cmake
  INSTALL_DESTINATION ${ROVERLINK_CMAKE_DIR})
write_basic_package_version_file(
  ${CMAKE_CURRENT_BINARY_DIR}/roverlinkConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES
  ${CMAKE_CURRENT_BINARY_DIR}/roverlinkConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/roverlinkConfigVersion.cmake
  DESTINATION ${ROVERLINK_CMAKE_DIR})

# The library is C++ inside: the static copy linked by a C host also needs
# the C++ runtime and the thread library, so roverlink-static.pc puts them on
# the link line itself, and names the archive so that the linker cannot pick
# the shared library instead. roverlink.pc links the shared library (which
# brings its own dependencies); with --static it gives the same libraries.
set(ROVERLINK_PC_DEPS "-lstdc++ -lm -pthread")
# The prefix is found from the file's own place, so an install with
# `cmake --install --prefix DIR` or DESTDIR gives a correct file.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(ROVERLINK_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH ROVERLINK_PC_UP "/p/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/p")
  string(REGEX REPLACE "/$" "" ROVERLINK_PC_UP "${ROVERLINK_PC_UP}")
  set(ROVERLINK_PC_PREFIX "\${pcfiledir}/${ROVERLINK_PC_UP}")
endif()
foreach(variant shared static)
  if(variant STREQUAL "shared")
    set(ROVERLINK_PC_NAME "roverlink")
    set(ROVERLINK_PC_LIBS "-L\${libdir} -lroverlink")
    set(ROVERLINK_PC_LIBS_PRIVATE "${ROVERLINK_PC_DEPS}")
  else()
    set(ROVERLINK_PC_NAME "roverlink-static")
    set(ROVERLINK_PC_LIBS "\${libdir}/libroverlink.a ${ROVERLINK_PC_DEPS}")
    set(ROVERLINK_PC_LIBS_PRIVATE "")
  endif()
  configure_file(${CMAKE_CURRENT_LIST_DIR}/roverlink.pc.in
                 ${CMAKE_CURRENT_BINARY_DIR}/${ROVERLINK_PC_NAME}.pc @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${ROVERLINK_PC_NAME}.pc
          DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()
