# Running the Qt programs of the Windows build under Wine: the folders that
# hold the DLLs they load (Qt's, and the MinGW runtime that Qt's DLLs
# import), as WINEPATH entries on the Z: drive.
function(tindrell_wine_dll_path out)
  get_target_property(_core Qt6::Core IMPORTED_LOCATION_RELEASE)
  if(NOT _core)
    get_target_property(_core Qt6::Core IMPORTED_LOCATION)
  endif()
  get_filename_component(_qtbin ${_core} DIRECTORY)
  set(_dirs ${_qtbin})
  foreach(dll libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll} OUTPUT_VARIABLE _f
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
    get_filename_component(_d ${_f} DIRECTORY)
    get_filename_component(_d ${_d} REALPATH)
    list(APPEND _dirs ${_d})
  endforeach()
  list(REMOVE_DUPLICATES _dirs)
  list(TRANSFORM _dirs PREPEND "Z:")
  set(${out} ${_dirs} PARENT_SCOPE)
endfunction()
