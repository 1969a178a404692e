# The desktop application's GUI tests: Qt widgets on the offscreen platform,
# driven in-process against the Node relay and the agent simulator.
if(NOT TARGET tindrell_applib)
  return()
endif()

if(WIN32)
  # Under Wine (scripts/test-windows.sh): the same tests, their Node peers
  # started outside Wine by peerhost.mjs, less what needs Linux: fake POSIX
  # programs on PATH (the agent's update command, a stand-in program to
  # update), a link to /dev/zero and a pipe as odd files to open. The
  # tunnel buttons have a suite of their own, tunnels_winguitest.
  include(${CMAKE_SOURCE_DIR}/cmake/windows-qt.cmake)
  set(_win_gui_src)
  foreach(f app windows pairing portability relay relays selfupdate)
    list(APPEND _win_gui_src ${CMAKE_CURRENT_LIST_DIR}/${f}_guitest.cpp)
  endforeach()
  # A build with the WebRTC stack has tunnels; one without answers every
  # tunnel button with the box notunnels_winguitest checks.
  get_target_property(_win_rtc_defs tindrell_rtc COMPILE_DEFINITIONS)
  set(_win_gui_suites AppGui Windows FileText Pairing PortabilityGui RelayGui RelaysGui SelfUpdateGui WindowsExe WindowsDesktop)
  if("TINDRELL_HAVE_TGOWT=1" IN_LIST _win_rtc_defs)
    list(APPEND _win_gui_src ${CMAKE_CURRENT_LIST_DIR}/tunnels_winguitest.cpp)
    list(APPEND _win_gui_suites WindowsTunnels)
    # The browser exit, the tunnels panel and the shell window.
    list(APPEND _win_gui_src ${CMAKE_CURRENT_LIST_DIR}/tunnelwindows_winguitest.cpp)
    list(APPEND _win_gui_suites WindowsTunnelWindows)
  else()
    list(APPEND _win_gui_src ${CMAKE_CURRENT_LIST_DIR}/notunnels_winguitest.cpp)
    list(APPEND _win_gui_suites NoTunnels)
  endif()
  add_executable(app_gui_tests ${_win_gui_src}
    ${CMAKE_CURRENT_LIST_DIR}/exe_winguitest.cpp ${CMAKE_CURRENT_LIST_DIR}/desktop_winguitest.cpp)
  # exe_winguitest reads the two programs' headers and resources;
  # desktop_winguitest registers argv_recorder (tests/windows) as a handler;
  # tunnels_winguitest puts copies of it in for mstsc and cmd in the
  # system folder of the Wine prefix.
  add_dependencies(app_gui_tests tindrell tindrell-cli argv_recorder)
  target_include_directories(app_gui_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/..)
  target_link_libraries(app_gui_tests PRIVATE tindrell_applib tindrell_test_paths Qt6::Test GTest::gtest ws2_32 version)
  target_compile_definitions(app_gui_tests PRIVATE TINDRELL_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    TINDRELL_BINARY_DIR="${CMAKE_BINARY_DIR}")
  set(_win_gui_linux_only
    Windows.ShellInputHasTheFocusWhenTheWindowOpens
    Windows.UpdatesSwitchReachesTheAgentAndUpdateNowRunsItsCommand
    SelfUpdateGui.YesInstallsTheCheckedProgramThenRestarts
    SelfUpdateGui.AFailedInstallOrRestartSaysSoAndKeepsTheWindow
    PortabilityGui.OpenFileReadsOnlyARegularFileOfABackupsSize)
  list(JOIN _win_gui_linux_only ":" _skip)
  tindrell_wine_dll_path(_dlls)
  list(JOIN _dlls "\\;" _winepath)
  foreach(suite ${_win_gui_suites})
    add_test(NAME windows_gui_${suite} COMMAND app_gui_tests "--gtest_filter=${suite}.*-${_skip}")
    set_tests_properties(windows_gui_${suite} PROPERTIES LABELS "windows;gui" TIMEOUT 900
      ENVIRONMENT "WINEPATH=${_winepath};WINEQT_QPA_PLATFORM=offscreen;WINEQT_FORCE_STDERR_LOGGING=1;WINEQT_QPA_FONTDIR=Z:/usr/share/fonts/truetype/dejavu")
  endforeach()
  # The tunnel suite's stand-in for cmd.exe sits in the system folder,
  # where Wine starts its built-in cmd instead unless the starting process
  # began with this override.
  if(TEST windows_gui_WindowsTunnels)
    set_property(TEST windows_gui_WindowsTunnels PROPERTY ENVIRONMENT_MODIFICATION
      "WINEDLLOVERRIDES=string_append:\\;cmd.exe=n")
  endif()

  # Not a test: scripts/screenshot-windows.sh runs it with the windows
  # platform under Xvfb.
  add_executable(screenshot_windows ${CMAKE_CURRENT_LIST_DIR}/screenshot_windows.cpp)
  target_include_directories(screenshot_windows PRIVATE ${CMAKE_CURRENT_LIST_DIR}/..)
  target_link_libraries(screenshot_windows PRIVATE tindrell_applib tindrell_test_paths Qt6::Test ws2_32)
  target_compile_definitions(screenshot_windows PRIVATE TINDRELL_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  set_target_properties(screenshot_windows PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR} WIN32_EXECUTABLE ON)
  return()
endif()
file(GLOB _app_gui_src CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*_guitest.cpp)
add_executable(app_gui_tests ${_app_gui_src})
target_include_directories(app_gui_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/..)
target_link_libraries(app_gui_tests PRIVATE tindrell_applib tindrell_test_paths Qt6::Test GTest::gtest)
# The tunnel tests open the built-in forwards on the application's own ports
# (SSH from 2221, RDP from 3391, ...), each on the first free one of eight;
# one of them holds four SSH and four RDP listeners at once. They take turns,
# so no two of them share a range.
set(_app_builtin_ports "Tunnels.*")
gtest_discover_tests(app_gui_tests DISCOVERY_TIMEOUT 60 TEST_FILTER "${_app_builtin_ports}"
  PROPERTIES LABELS "gui;integration" TIMEOUT 300 ENVIRONMENT "QT_QPA_PLATFORM=offscreen"
             RESOURCE_LOCK tindrell_builtin_ports)
gtest_discover_tests(app_gui_tests DISCOVERY_TIMEOUT 60 TEST_FILTER "-${_app_builtin_ports}"
  PROPERTIES LABELS "gui;integration" TIMEOUT 300 ENVIRONMENT "QT_QPA_PLATFORM=offscreen")

# Not a test: scripts/screenshot.sh runs it under Xvfb to picture the window.
add_executable(app_screenshot ${CMAKE_CURRENT_LIST_DIR}/screenshot.cpp)
target_include_directories(app_screenshot PRIVATE ${CMAKE_CURRENT_LIST_DIR}/..)
target_link_libraries(app_screenshot PRIVATE tindrell_applib tindrell_test_paths Qt6::Test)
set_target_properties(app_screenshot PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})

# Not a test either: the account dialogs, pictured under Xvfb by
# scripts/screenshot-portability.sh.
add_executable(portability_screenshot ${CMAKE_CURRENT_LIST_DIR}/portability_screenshot.cpp)
target_include_directories(portability_screenshot PRIVATE ${CMAKE_CURRENT_LIST_DIR}/..)
target_link_libraries(portability_screenshot PRIVATE tindrell_applib Qt6::Test)
set_target_properties(portability_screenshot PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})

# Nor this: the update question and the About box, pictured under Xvfb by
# scripts/screenshot-selfupdate.sh.
add_executable(selfupdate_screenshot ${CMAKE_CURRENT_LIST_DIR}/selfupdate_screenshot.cpp)
target_include_directories(selfupdate_screenshot PRIVATE ${CMAKE_CURRENT_LIST_DIR}/..)
target_link_libraries(selfupdate_screenshot PRIVATE tindrell_applib Qt6::Test)
set_target_properties(selfupdate_screenshot PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
