# The UDP delay-and-loss proxy that puts a distance between a WebRTC peer
# and its TURN server in benchmarks (dependency-free Node).
find_program(TINDRELL_NODE node)
if(TINDRELL_NODE)
  add_test(NAME delayproxy COMMAND ${TINDRELL_NODE} --test ${CMAKE_CURRENT_LIST_DIR}/delayproxy.test.mjs)
  set_tests_properties(delayproxy PROPERTIES LABELS "node" TIMEOUT 120)
endif()
