# The one test object that knows the tree's and the build's paths
# (support/paths.hpp); the tests and the benchmarks link it.
include_guard(GLOBAL)
add_library(tindrell_test_paths STATIC ${CMAKE_CURRENT_LIST_DIR}/paths.cpp)
target_include_directories(tindrell_test_paths PUBLIC ${CMAKE_CURRENT_LIST_DIR}/..)
target_compile_definitions(tindrell_test_paths PRIVATE
  TINDRELL_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
  TINDRELL_BINARY_DIR="${CMAKE_BINARY_DIR}"
  TINDRELL_VECTORS_DIR="${TINDRELL_VECTORS_DIR}")
