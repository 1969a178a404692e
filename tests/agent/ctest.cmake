# Node test peers: the local relay (tests/relay) and the agent simulator.
find_program(TINDRELL_NODE node)
if(NOT TINDRELL_NODE)
  message(WARNING "node not found: the relay and agent simulator tests are not registered")
  return()
endif()

add_test(NAME relay COMMAND ${TINDRELL_NODE} ${CMAKE_CURRENT_LIST_DIR}/run-tests.mjs relay)
# One entry per test file: each gets its own time limit, and under a loaded
# machine the whole set no longer races a single one.
set(_tindrell_agent_suites agent faults pairing mux tunnel)
foreach(_suite ${_tindrell_agent_suites})
  add_test(NAME agent_simulator_${_suite} COMMAND ${TINDRELL_NODE} ${CMAKE_CURRENT_LIST_DIR}/run-tests.mjs ${_suite})
  set_tests_properties(agent_simulator_${_suite} PROPERTIES LABELS "node;integration" TIMEOUT 600)
endforeach()
set_tests_properties(relay PROPERTIES LABELS "node;integration" TIMEOUT 300)

# A relay shared by integration tests: give a test
#   FIXTURES_REQUIRED tindrell_relay
# and read its URL from ${CMAKE_BINARY_DIR}/relay/relay.url.
get_filename_component(_tindrell_relay_dir ${CMAKE_CURRENT_LIST_DIR}/../relay ABSOLUTE)
add_test(NAME relay_fixture_start COMMAND ${_tindrell_relay_dir}/start.sh ${CMAKE_BINARY_DIR}/relay)
add_test(NAME relay_fixture_stop COMMAND ${_tindrell_relay_dir}/stop.sh ${CMAKE_BINARY_DIR}/relay)
set_tests_properties(relay_fixture_start PROPERTIES FIXTURES_SETUP tindrell_relay LABELS "node;fixture" TIMEOUT 60)
set_tests_properties(relay_fixture_stop PROPERTIES FIXTURES_CLEANUP tindrell_relay DEPENDS relay_fixture_start
  LABELS "node;fixture" TIMEOUT 60)
