# Install layout and the Debian package (`cpack -G DEB` in the build directory).
include(GNUInstallDirs)

install(DIRECTORY examples/ DESTINATION ${CMAKE_INSTALL_DATADIR}/qxhost/examples
        PATTERN "*.service.in" EXCLUDE)

# The unit runs the installed binary, so its paths follow the install prefix:
# written at configure time for the configured prefix, and again when
# installing, since `cmake --install --prefix` and the package choose theirs
# then (so build/qxhost.service holds the unit of the last prefix used).
set(QX_PREFIX ${CMAKE_INSTALL_PREFIX})
set(QX_BINDIR ${CMAKE_INSTALL_BINDIR})
set(QX_DATADIR ${CMAKE_INSTALL_DATADIR})
set(QX_TEMPLATE ${PROJECT_SOURCE_DIR}/examples/qxhost.service.in)
set(QX_UNIT ${PROJECT_BINARY_DIR}/qxhost.service)
include(cmake/WriteUnit.cmake)
install(CODE "
  set(QX_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  set(QX_BINDIR \"${QX_BINDIR}\")
  set(QX_DATADIR \"${QX_DATADIR}\")
  set(QX_TEMPLATE \"${QX_TEMPLATE}\")
  set(QX_UNIT \"${QX_UNIT}\")
  include(\"${PROJECT_SOURCE_DIR}/cmake/WriteUnit.cmake\")")
install(FILES ${PROJECT_BINARY_DIR}/qxhost.service DESTINATION ${CMAKE_INSTALL_DATADIR}/qxhost/examples)
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR} FILES_MATCHING PATTERN "*.md")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME qxhost)
set(CPACK_PACKAGE_VENDOR "qxhost")
set(CPACK_PACKAGE_CONTACT "qxhost developers <dev@qxhost.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Scripted HTTP service host with LAN device discovery")
set(CPACK_PACKAGE_DESCRIPTION
    "qxhost runs HTTP servers written in Lua 5.2, one thread and Lua state per server,\nand lets the scripts discover devices on the local network by UDP broadcast.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
# The shared libraries the binaries link are found by dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
