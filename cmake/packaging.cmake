# Installation of the command line and the server's service unit, and the Debian package that
# holds all three programs (`cpack -G DEB` in a build folder).
include(GNUInstallDirs)

if(TARGET zuvi512)
  install(TARGETS zuvi512 RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
if(TARGET zuvichat-server)
  install(FILES ${PROJECT_SOURCE_DIR}/server/zuvichat-server.service DESTINATION lib/systemd/system)
  install(FILES ${PROJECT_SOURCE_DIR}/server/zuvichat-server.sysusers.conf DESTINATION lib/sysusers.d
          RENAME zuvichat-server.conf)
  install(FILES ${PROJECT_SOURCE_DIR}/docs/protocol.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
  # The service's user must exist before the unit can start; the unit is not enabled on its own.
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/cmake/debian/postinst)
endif()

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
