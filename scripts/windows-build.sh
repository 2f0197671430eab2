#!/usr/bin/env bash
# Cross-builds the service for 64-bit Windows: the toolchain first (cached,
# see windows-toolchain.sh), then localservice.exe, video_control.dll and
# slf.dll (the engine without FFmpeg), the fake engine's DLLs for the tests,
# and the folder that runs as it is: $BUILD/windows/deploy.
set -euo pipefail
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$HERE/common.sh"

# Its progress (and any failure) shows; then it names its prefix.
"$HERE/windows-toolchain.sh"
PREFIX="$("$HERE/windows-toolchain.sh" --prefix)"
WINDOWS_BUILD="${WINDOWS_BUILD_DIR:-$BUILD/windows}"
# Qt was built with these compilers; the service must be too.
export PATH="$PREFIX/mingw-bin:$PATH"
cmake -S "$ROOT" -B "$WINDOWS_BUILD" -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64.cmake" \
  -DLOCALSERVICE_WINDOWS_PREFIX="$PREFIX" -DVIDEO_CONTROL_WITH_FFMPEG=OFF -DCMAKE_BUILD_TYPE=Release
cmake --build "$WINDOWS_BUILD" -j "$(nproc)"
echo "$WINDOWS_BUILD/deploy"
