# tindrell_module(NAME [DEPS target...] [SOURCES file...]): the static
# library tindrell_NAME from every .cpp under NAME/ of the calling folder
# (NAME/os/ excepted: per-OS files come in through SOURCES, for the running
# OS only), linked into `tindrell_core`, with the project's warnings.
function(tindrell_module name)
  cmake_parse_arguments(M "" "" "DEPS;SOURCES" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${name}/*.cpp)
  # Per-OS files come in through SOURCES, for the running OS only.
  list(FILTER srcs EXCLUDE REGEX "/${name}/os/")
  list(APPEND srcs ${M_SOURCES})
  if(NOT srcs)
    return()
  endif()
  add_library(tindrell_${name} STATIC ${srcs})
  target_include_directories(tindrell_${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  target_compile_options(tindrell_${name} PRIVATE ${TINDRELL_WARNINGS})
  foreach(d ${M_DEPS})
    # A dependency is a module declared above or an imported target; any
    # other name is a misspelling (or a module declared after its user),
    # which target_link_libraries would take for a plain library and only
    # the linker would notice, if at all.
    if(NOT TARGET ${d})
      message(FATAL_ERROR "module ${name}: dependency \"${d}\" is neither a module declared before it nor an imported target")
    endif()
    target_link_libraries(tindrell_${name} PUBLIC ${d})
  endforeach()
  target_link_libraries(tindrell_core INTERFACE tindrell_${name})
endfunction()
