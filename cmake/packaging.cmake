# Installation of the command line, the server's service unit, the documentation and the man
# pages, and the Debian package that holds all three programs (`cpack -G DEB` in a build folder).
include(GNUInstallDirs)
include(${CMAKE_CURRENT_LIST_DIR}/man_pages.cmake)

if(TARGET zuvi512)
  install(TARGETS zuvi512 RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
if(TARGET zuvichat-server)
  # The unit names the installed program by its full path. The prefix is known only when the
  # installation runs (`cmake --install --prefix`, or /usr inside the package), so the unit is
  # filled in then rather than when the build is configured.
  set(unit_in ${PROJECT_SOURCE_DIR}/server/zuvichat-server.service.in)
  set(unit_out ${PROJECT_BINARY_DIR}/installed/zuvichat-server.service)
  foreach(dir BINDIR DOCDIR)
    if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
      set(full_${dir} "${CMAKE_INSTALL_${dir}}")
    else()
      set(full_${dir} "\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_${dir}}")
    endif()
  endforeach()
  install(CODE "
    set(CMAKE_INSTALL_FULL_BINDIR \"${full_BINDIR}\")
    set(CMAKE_INSTALL_FULL_DOCDIR \"${full_DOCDIR}\")
    configure_file(\"${unit_in}\" \"${unit_out}\" @ONLY)")
  install(FILES ${unit_out} DESTINATION lib/systemd/system)
  install(FILES ${PROJECT_SOURCE_DIR}/server/zuvichat-server.sysusers.conf DESTINATION lib/sysusers.d
          RENAME zuvichat-server.conf)
  # The service's user must exist before the unit can start; the unit is not enabled on its own.
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/cmake/debian/postinst)
endif()

# The README with the documents and pictures it links to, in the same places relative to it.
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/cmake/debian/copyright
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
file(GLOB doc_pages ${PROJECT_SOURCE_DIR}/docs/*.md)
install(FILES ${doc_pages} ${PROJECT_SOURCE_DIR}/docs/design.svg DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/screenshots DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs
        FILES_MATCHING PATTERN "*.png")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zuvichat)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "ZuviChat developers <zuvichat@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Encrypted text chat with pre-shared keys: client, chat server and zuvi512 tool")
set(CPACK_PACKAGE_DESCRIPTION
  "ZuviChat encrypts messages on the sender's machine with keys exchanged beforehand and relays them through a chat server that never sees a key. The package holds the client window, the chat server with its systemd unit, and the zuvi512 command line.")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The window needs a platform plugin to open on a desktop (xcb, wayland), which no library pulls in.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
include(CPack)
