# The Debian package of the Linux build (cpack -G DEB in the build folder;
# scripts/release.sh makes it for a release): the desktop app, its menu
# entry and icon (installed in src/), and the command-line program.
include(GNUInstallDirs)
if(TARGET tindrell-cli)
  install(TARGETS tindrell-cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

# Debian orders "1.2.0~rc1" before "1.2.0"; "1.2.0-rc1" would come after it.
string(REPLACE "-" "~" _deb_version "${PROJECT_VERSION}")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tindrell)
set(CPACK_PACKAGE_VERSION "${_deb_version}")
set(CPACK_PACKAGE_VERSION_MAJOR "${PROJECT_VERSION_MAJOR}")
set(CPACK_PACKAGE_VERSION_MINOR "${PROJECT_VERSION_MINOR}")
set(CPACK_PACKAGE_VERSION_PATCH "${PROJECT_VERSION_PATCH}")
set(CPACK_PACKAGE_VENDOR "Tindrell")
set(CPACK_PACKAGE_CONTACT "Tindrell <releases@tindrell.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Operator's desktop program for remote administration over Nostr relays")
set(CPACK_PACKAGE_DESCRIPTION "Manages remote machines that run the Tindrell agent: commands, shells, \
files, services and peer-to-peer tunnels, with every control message sealed end to end and carried by \
public Nostr relays. Includes the command-line program tindrell-cli.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Opened at the first HTTP request rather than linked, so dpkg-shlibdeps
# cannot see it.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4")
include(CPack)
