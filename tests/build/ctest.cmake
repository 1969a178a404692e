# The build's own rules: a module includes only the headers of the modules it
# declares, and a declared dependency that names nothing stops the configure
# (a misspelt one would otherwise be taken for a system library).
add_test(NAME Layering COMMAND python3 ${CMAKE_SOURCE_DIR}/scripts/check-layers.py ${CMAKE_SOURCE_DIR}/src)
set_tests_properties(Layering PROPERTIES LABELS unit TIMEOUT 60)

foreach(dep tindrell_a tindrell_aa)
  add_test(NAME ModuleDependency.${dep}
    COMMAND ${CMAKE_COMMAND} -S ${CMAKE_CURRENT_LIST_DIR}/modules -B ${CMAKE_CURRENT_BINARY_DIR}/modules-${dep}
            -G Ninja -DDEP=${dep} -DTINDRELL_SOURCE=${CMAKE_SOURCE_DIR})
  set_tests_properties(ModuleDependency.${dep} PROPERTIES LABELS unit TIMEOUT 120)
endforeach()
set_tests_properties(ModuleDependency.tindrell_a PROPERTIES PASS_REGULAR_EXPRESSION "Build files have been written")
set_tests_properties(ModuleDependency.tindrell_aa PROPERTIES
  PASS_REGULAR_EXPRESSION "module b: dependency \"tindrell_aa\" is neither")
