# The twin processes of the shared-state tests, built beside them.
add_executable(state_hammer ${CMAKE_CURRENT_LIST_DIR}/hammer.cpp)
target_link_libraries(state_hammer PRIVATE tindrell_core)
target_compile_options(state_hammer PRIVATE ${TINDRELL_WARNINGS})
add_dependencies(sharedstate_tests state_hammer)
