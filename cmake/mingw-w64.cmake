# Cross-compiling for 64-bit Windows with Debian's mingw-w64 (posix threads,
# which Qt's MinGW builds use too):
#
#   scripts/windows-build.sh (makes the toolchain first), or by hand:
#   cmake -S . -B build/windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
#         -DLOCALSERVICE_WINDOWS_PREFIX=/path/to/windows/prefix -DVIDEO_CONTROL_WITH_FFMPEG=OFF
#
# The prefix holds a Qt 5.15 cross-built for x86_64-w64-mingw32 with
# WebSockets (its moc, rcc and uic run on this machine), http_parser and
# libdeflate. With a Windows FFmpeg in it, leave VIDEO_CONTROL_WITH_FFMPEG on.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(MINGW_TRIPLET x86_64-w64-mingw32)
find_program(CMAKE_C_COMPILER NAMES ${MINGW_TRIPLET}-gcc-posix ${MINGW_TRIPLET}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${MINGW_TRIPLET}-g++-posix ${MINGW_TRIPLET}-g++ REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${MINGW_TRIPLET}-windres REQUIRED)

# Libraries and headers from the target's folders only; programs from this machine.
# LOCALSERVICE_WINDOWS_PREFIX: the prefix scripts/windows-toolchain.sh makes
# (Qt, http_parser, libdeflate), searched as a target folder too.
set(CMAKE_FIND_ROOT_PATH /usr/${MINGW_TRIPLET})
if(LOCALSERVICE_WINDOWS_PREFIX)
  list(APPEND CMAKE_FIND_ROOT_PATH ${LOCALSERVICE_WINDOWS_PREFIX})
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES LOCALSERVICE_WINDOWS_PREFIX)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config (FFmpeg) must not answer with this machine's libraries.
set(ENV{PKG_CONFIG_LIBDIR} "")

# Windows 7 and later: the Win32 calls the desktop layer makes.
add_compile_definitions(_WIN32_WINNT=0x0601 WINVER=0x0601 UNICODE _UNICODE)
# The C++ run time in the binaries, so that they need no mingw DLLs beside them.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")
