# The desktop application's GUI tests: Qt widgets on the offscreen platform,
# driven in-process against the Node relay and the agent simulator.
if(NOT TARGET tindrell_applib)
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
