# The tests of the Windows build (MinGW-w64, run under Wine by
# scripts/test-windows.sh): the unit tests of the modules that do the same
# on every OS, and the Windows-only tests of this folder. Tests that start
# Node peers or POSIX programs stay in the Linux build; the script runs the
# relay-backed checks of the command-line program from outside Wine.

# Folder -> the tests of it that need what Wine lacks (a GoogleTest filter).
# net runs the HTTP client's redirect rules on the statically linked libcurl,
# against servers of its own on loopback.
set(_win_portable
  base ""
  crypto ""
  mux ""
  net ""
  proto "")
list(LENGTH _win_portable _n)
math(EXPR _last "${_n} - 1")
foreach(i RANGE 0 ${_last} 2)
  math(EXPR j "${i} + 1")
  list(GET _win_portable ${i} name)
  list(GET _win_portable ${j} exclude)
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${name}/*_test.cpp)
  add_executable(${name}_tests ${srcs})
  target_include_directories(${name}_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${name}_tests PRIVATE tindrell_${name} Boost::headers GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name}_tests PRIVATE
    TINDRELL_VECTORS_DIR="${TINDRELL_VECTORS_DIR}"
    TINDRELL_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    TINDRELL_BINARY_DIR="${CMAKE_BINARY_DIR}")
  target_compile_options(${name}_tests PRIVATE ${TINDRELL_WARNINGS})
  set(filter "")
  if(exclude)
    set(filter "--gtest_filter=-${exclude}")
  endif()
  add_test(NAME windows_${name} COMMAND ${name}_tests ${filter})
  set_tests_properties(windows_${name} PROPERTIES LABELS windows TIMEOUT 600)
endforeach()

add_executable(argv_recorder ${CMAKE_CURRENT_LIST_DIR}/argv_recorder.cpp)
target_link_options(argv_recorder PRIVATE -municode)
add_executable(windows_tests ${CMAKE_CURRENT_LIST_DIR}/windows_wintest.cpp)
target_include_directories(windows_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(windows_tests PRIVATE tindrell_client tindrell_launch tindrell_selfupdate GTest::gtest GTest::gtest_main)
target_compile_options(windows_tests PRIVATE ${TINDRELL_WARNINGS})
add_dependencies(windows_tests argv_recorder)
add_test(NAME windows_platform COMMAND windows_tests)
set_tests_properties(windows_platform PROPERTIES LABELS windows TIMEOUT 600)

# Two Windows processes on one state directory: the lock file under
# LockFileEx, with the hammering twin built beside the tests.
add_executable(state_hammer ${CMAKE_CURRENT_SOURCE_DIR}/sharedstate/hammer.cpp)
target_link_libraries(state_hammer PRIVATE tindrell_core)
target_compile_options(state_hammer PRIVATE ${TINDRELL_WARNINGS})
add_executable(sharedstate_tests ${CMAKE_CURRENT_SOURCE_DIR}/sharedstate/sharedstate_test.cpp)
target_include_directories(sharedstate_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(sharedstate_tests PRIVATE tindrell_core GTest::gtest GTest::gtest_main)
target_compile_options(sharedstate_tests PRIVATE ${TINDRELL_WARNINGS})
add_dependencies(sharedstate_tests state_hammer)
add_test(NAME windows_sharedstate COMMAND sharedstate_tests)
set_tests_properties(windows_sharedstate PROPERTIES LABELS windows TIMEOUT 600)

# The tunnel code above the multiplexer that needs no WebRTC stack: the
# SOCKS5 wire, the operator's own forwards and remembered ports, and the
# registry's listeners over in-process tunnels on loopback sockets.
add_executable(tunnel_tests
  ${CMAKE_CURRENT_SOURCE_DIR}/tunnel/socks5_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/tunnel/forwards_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/tunnel/registry_test.cpp)
target_include_directories(tunnel_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(tunnel_tests PRIVATE tindrell_tunnel GTest::gtest GTest::gmock GTest::gtest_main)
target_compile_options(tunnel_tests PRIVATE ${TINDRELL_WARNINGS})
add_test(NAME windows_tunnel COMMAND tunnel_tests)
set_tests_properties(windows_tunnel PROPERTIES LABELS windows TIMEOUT 600)

# The peer connection on the WebRTC stack of scripts/win-tgowt.sh, both ends
# in one process; the tests that need POSIX (peerconn_posix_test.cpp) stay
# in the Linux build.
get_target_property(_rtc_defs tindrell_rtc COMPILE_DEFINITIONS)
if("TINDRELL_HAVE_TGOWT=1" IN_LIST _rtc_defs)
  # aiortc_wintest.cpp needs the Linux peer the script starts; it runs it.
  add_executable(rtc_tests ${CMAKE_SOURCE_DIR}/tests/rtc/peerconn_test.cpp ${CMAKE_SOURCE_DIR}/tests/rtc/aiortc_wintest.cpp)
  target_include_directories(rtc_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(rtc_tests PRIVATE tindrell_rtc tindrell_net GTest::gtest GTest::gtest_main)
  target_compile_options(rtc_tests PRIVATE ${TINDRELL_WARNINGS})
  add_test(NAME windows_rtc COMMAND rtc_tests --gtest_filter=-PeerConnAiortc.*)
  set_tests_properties(windows_rtc PROPERTIES LABELS windows TIMEOUT 600)
endif()

# ssh.exe for the Windows run of `tindrell-cli ssh` (scripts/test-windows.sh
# puts its folder on WINEPATH).
add_executable(ssh_standin ${CMAKE_SOURCE_DIR}/tests/tunnel/ssh_standin.cpp)
target_link_libraries(ssh_standin PRIVATE tindrell_net)
target_compile_options(ssh_standin PRIVATE ${TINDRELL_WARNINGS})
set_target_properties(ssh_standin PROPERTIES OUTPUT_NAME ssh RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/ssh-standin)
