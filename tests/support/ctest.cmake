# The test fixtures' own tests (support_tests) run a second process that asks
# for ports as a test running beside them would.
if(NOT TARGET support_tests)
  return()
endif()
add_executable(port_claimer ${CMAKE_CURRENT_LIST_DIR}/port_claimer.cpp)
target_include_directories(port_claimer PRIVATE ${CMAKE_CURRENT_LIST_DIR}/..)
# Beside the test programs, where ports_test.cpp looks for it.
set_target_properties(port_claimer PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
add_dependencies(support_tests port_claimer)
