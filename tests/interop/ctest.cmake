# Cross-checks against nostr-tools: our C++ makes gift wraps, NIP-44 payloads
# and signed events, nostr-tools opens them and makes its own, and our C++
# opens those. Three tests chained by fixtures.
if(NOT TARGET tindrell_nostr)
  return()
endif()

add_executable(wrap_interop ${CMAKE_CURRENT_LIST_DIR}/wrap_interop.cpp)
target_link_libraries(wrap_interop PRIVATE tindrell_nostr)
target_compile_options(wrap_interop PRIVATE ${TINDRELL_WARNINGS})

set(_interop_dir ${CMAKE_BINARY_DIR}/interop)
file(MAKE_DIRECTORY ${_interop_dir})

find_program(TINDRELL_NODE node)
if(TINDRELL_NODE)
  set(_interop_node ${TINDRELL_NODE})
else()
  # Registered anyway so that a machine without Node fails loudly instead of
  # silently skipping the interop check.
  file(WRITE ${_interop_dir}/no-node.cmake "message(FATAL_ERROR \"node not found: install Node 20 (scripts/install-deps.sh)\")\n")
  set(_interop_node ${CMAKE_COMMAND} -P ${_interop_dir}/no-node.cmake)
endif()

add_test(NAME interop_cpp_gen COMMAND wrap_interop gen ${_interop_dir}/cpp.json)
add_test(NAME interop_nostr_tools
  COMMAND ${_interop_node} ${CMAKE_CURRENT_LIST_DIR}/interop.mjs ${_interop_dir}/cpp.json ${_interop_dir}/node.json)
add_test(NAME interop_cpp_check COMMAND wrap_interop check ${_interop_dir}/node.json)
set_tests_properties(interop_cpp_gen PROPERTIES FIXTURES_SETUP interop_cpp)
set_tests_properties(interop_nostr_tools PROPERTIES FIXTURES_REQUIRED interop_cpp FIXTURES_SETUP interop_node)
set_tests_properties(interop_cpp_check PROPERTIES FIXTURES_REQUIRED interop_node)
set_tests_properties(interop_cpp_gen interop_nostr_tools interop_cpp_check PROPERTIES
  LABELS "node;interop" TIMEOUT 120)

# Backups and keys: our export opened by Node's crypto, and backups, NIP-49
# keys and plain keys made by Node's crypto and nostr-tools read by our import.
if(TARGET tindrell_state)
  add_executable(backup_interop ${CMAKE_CURRENT_LIST_DIR}/backup_interop.cpp)
  target_link_libraries(backup_interop PRIVATE tindrell_state)
  target_compile_options(backup_interop PRIVATE ${TINDRELL_WARNINGS})
  add_test(NAME interop_backup_cpp_gen COMMAND backup_interop gen ${_interop_dir}/backup-cpp.json)
  add_test(NAME interop_backup_node
    COMMAND ${_interop_node} ${CMAKE_CURRENT_LIST_DIR}/backup_interop.mjs ${_interop_dir}/backup-cpp.json
            ${_interop_dir}/backup-node.json)
  add_test(NAME interop_backup_cpp_check COMMAND backup_interop check ${_interop_dir}/backup-node.json)
  set_tests_properties(interop_backup_cpp_gen PROPERTIES FIXTURES_SETUP interop_backup_cpp)
  set_tests_properties(interop_backup_node PROPERTIES FIXTURES_REQUIRED interop_backup_cpp
    FIXTURES_SETUP interop_backup_node)
  set_tests_properties(interop_backup_cpp_check PROPERTIES FIXTURES_REQUIRED interop_backup_node)
  set_tests_properties(interop_backup_cpp_gen interop_backup_node interop_backup_cpp_check PROPERTIES
    LABELS "node;interop" TIMEOUT 120)
endif()
