# The release files under Wine (label "windows", run by
# scripts/test-windows.sh): the installer installs and uninstalls silently,
# and a release's program updates itself to the next release, each in a
# Wine prefix of its own. Both need makensis (Debian's nsis); the update
# test makes its two releases with scripts/release.sh.
add_test(NAME windows_installer
         COMMAND ${CMAKE_CURRENT_LIST_DIR}/installer_wine.sh ${CMAKE_BINARY_DIR})
set_tests_properties(windows_installer PROPERTIES LABELS windows TIMEOUT 600)
add_test(NAME windows_selfupdate COMMAND ${CMAKE_CURRENT_LIST_DIR}/selfupdate_wine.sh)
set_tests_properties(windows_selfupdate PROPERTIES LABELS windows TIMEOUT 1800)
