# The libraries of the Windows build, under the names the Linux build gets
# from find_package and pkg-config, so src/ and tests/ link them the same
# way. The C libraries come from scripts/win-deps.sh (TINDRELL_WIN_DEPS);
# Boost is header-only from Debian's headers; GoogleTest is built here from
# Debian's sources.
set(_deps ${TINDRELL_WIN_DEPS})
if(NOT EXISTS ${_deps}/lib/libcrypto.a)
  message(FATAL_ERROR "no Windows libraries in ${_deps}: run scripts/win-deps.sh first")
endif()

set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)

function(_tindrell_win_lib target file)
  add_library(${target} STATIC IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES IMPORTED_LOCATION ${_deps}/lib/${file}
                                             INTERFACE_INCLUDE_DIRECTORIES ${_deps}/include)
  if(ARGN)
    set_property(TARGET ${target} PROPERTY INTERFACE_LINK_LIBRARIES ${ARGN})
  endif()
endfunction()

_tindrell_win_lib(OpenSSL::Crypto libcrypto.a ws2_32 crypt32 advapi32 user32 bcrypt)
_tindrell_win_lib(OpenSSL::SSL libssl.a OpenSSL::Crypto)
_tindrell_win_lib(PkgConfig::SECP256K1 libsecp256k1.a)
_tindrell_win_lib(PkgConfig::SODIUM libsodium.a advapi32)
set_property(TARGET PkgConfig::SODIUM PROPERTY INTERFACE_COMPILE_DEFINITIONS SODIUM_STATIC)
_tindrell_win_lib(PkgConfig::CURL libcurl.a ws2_32 crypt32 secur32 bcrypt advapi32)
set_property(TARGET PkgConfig::CURL PROPERTY INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB)

# Boost's headers are the same for every target; only the folder holding
# them is linked in, not /usr/include with the host's C library.
set(_boost_inc ${CMAKE_BINARY_DIR}/boost-include)
if(NOT EXISTS ${_boost_inc}/boost)
  file(MAKE_DIRECTORY ${_boost_inc})
  file(CREATE_LINK /usr/include/boost ${_boost_inc}/boost SYMBOLIC)
endif()
add_library(Boost::headers INTERFACE IMPORTED GLOBAL)
set_target_properties(Boost::headers PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${_boost_inc}
  # Windows 10 and later; Asio's default (Windows XP) lacks what it needs.
  INTERFACE_COMPILE_DEFINITIONS "_WIN32_WINNT=0x0A00;BOOST_JSON_NO_LIB;BOOST_URL_NO_LIB;BOOST_ALL_NO_LIB"
  INTERFACE_LINK_LIBRARIES "ws2_32;mswsock")
add_library(tindrell_boost_src STATIC ${CMAKE_CURRENT_LIST_DIR}/windows/boost_src.cpp)
target_link_libraries(tindrell_boost_src PUBLIC Boost::headers)
add_library(Boost::json ALIAS tindrell_boost_src)
add_library(Boost::url ALIAS tindrell_boost_src)

if(TINDRELL_BUILD_TESTS)
  set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  # GoogleTest's own build names them GTest::gtest, GTest::gmock and
  # GTest::gtest_main already.
endif()
