# Cross-compiling for 64-bit Windows with Debian's MinGW-w64 (the "posix"
# thread model, which std::thread needs). The C libraries come from
# scripts/win-deps.sh, in TINDRELL_WIN_DEPS (default build/win-deps/prefix).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(TINDRELL_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TINDRELL_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TINDRELL_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${TINDRELL_MINGW}-windres)

if(NOT TINDRELL_WIN_DEPS)
  set(TINDRELL_WIN_DEPS ${CMAKE_CURRENT_LIST_DIR}/../build/win-deps/prefix)
endif()
get_filename_component(TINDRELL_WIN_DEPS ${TINDRELL_WIN_DEPS} ABSOLUTE)
set(TINDRELL_WIN_DEPS ${TINDRELL_WIN_DEPS} CACHE PATH "MinGW-built libraries (scripts/win-deps.sh)")

# The WebRTC stack and its abseil from scripts/win-tgowt.sh, where present.
if(NOT TINDRELL_WIN_TGOWT)
  set(TINDRELL_WIN_TGOWT ${CMAKE_CURRENT_LIST_DIR}/../build/win-tgowt/prefix)
endif()
get_filename_component(TINDRELL_WIN_TGOWT ${TINDRELL_WIN_TGOWT} ABSOLUTE)
set(TINDRELL_WIN_TGOWT ${TINDRELL_WIN_TGOWT} CACHE PATH "MinGW-built WebRTC stack (scripts/win-tgowt.sh)")

set(CMAKE_FIND_ROOT_PATH /usr/${TINDRELL_MINGW} ${TINDRELL_WIN_DEPS} ${TINDRELL_WIN_TGOWT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Tests run under Wine.
find_program(TINDRELL_WINE NAMES wine64 wine)
if(TINDRELL_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TINDRELL_WINE})
endif()

# std::stop_token waits for a callback running on another thread with a
# std::binary_semaphore. Without futexes, GCC 12's libstdc++ builds that on
# its atomic-wait fallback, which can miss the release: a thread that woke
# from a cancellable wait while the context was being cancelled then slept
# for ever (tindrell-cli hung at exit under Wine). Every file, ours and the
# tests' libraries alike, takes the POSIX semaphore (winpthreads) instead.
set(CMAKE_C_FLAGS_INIT "-D_GLIBCXX_USE_POSIX_SEMAPHORE=1")
set(CMAKE_CXX_FLAGS_INIT "-D_GLIBCXX_USE_POSIX_SEMAPHORE=1")

# One self-contained program per test: no MinGW runtime DLLs to copy.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
