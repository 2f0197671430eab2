# Shared by run.sh, test.sh and bench.sh: installs missing Debian packages and builds.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${BUILD_DIR:-$ROOT/build}"

# The engine plays its panes' sound through Qt Multimedia, whose PulseAudio
# plugin (libqt5multimedia5-plugins) it needs only when running.
BUILD_PACKAGES=(cmake g++ make pkg-config qtbase5-dev libqt5websockets5-dev libhttp-parser-dev zlib1g-dev libdeflate-dev
  libqt5x11extras5-dev libx11-dev libxext-dev libxcb1-dev
  libavformat-dev libavcodec-dev libswscale-dev libswresample-dev libavutil-dev qtmultimedia5-dev
  libqt5multimedia5-plugins)

# Installs those of the given Debian packages that are missing (through sudo when not root).
ensure_packages() {
  local missing=()
  for pkg in "$@"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "Installing: ${missing[*]}"
  # Another install under way (an unattended upgrade, a second script) holds
  # dpkg's lock for a while: wait for it rather than fail.
  $sudo apt-get -o DPkg::Lock::Timeout=600 update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=600 install -y -q --no-install-recommends "${missing[@]}"
}

build() {
  cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}"
  cmake --build "$BUILD" -j "$(nproc)"
}

# The X11 tests: a private X server, a window manager, and xprop to see it ready;
# the browser for the test over a real page (skipped without it).
X11_TEST_PACKAGES=(xvfb openbox x11-utils)
X11_BROWSER_PACKAGES=(chromium)

# The browser test: headless Chromium drives web/localservice.js; Node runs the harness.
BROWSER_TEST_PACKAGES=(chromium nodejs)

# The engine's tests and benchmark: ffmpeg makes the test media and measures
# what is heard, GStreamer's RTSP server (scripts/rtsp_server.py, run by
# Debian's python3) serves it; the sound test starts its own PulseAudio server
# and records it with parec (pulseaudio-utils).
ENGINE_TEST_PACKAGES=(ffmpeg python3-gi gir1.2-gst-rtsp-server-1.0 gstreamer1.0-plugins-base
  gstreamer1.0-plugins-good gstreamer1.0-plugins-bad pulseaudio pulseaudio-utils libqt5multimedia5-plugins)

# The Debian package: CPack asks file and dpkg-shlibdeps (dpkg-dev) for the
# dependencies; lintian judges the result. The package test also runs
# systemd-analyze (systemd) on the user unit.
PACKAGE_PACKAGES=(dpkg-dev file lintian)
PACKAGE_TEST_PACKAGES=("${PACKAGE_PACKAGES[@]}" systemd)

# The Windows checks: mingw-w64 builds the Win32 desktop's test program and
# compile-checks the Windows sources; Wine (64-bit) runs the program on Xvfb.
WINDOWS_TEST_PACKAGES=(g++-mingw-w64-x86-64 wine64 wine)

# The Windows toolchain (scripts/windows-toolchain.sh): mingw-w64's POSIX-thread
# compilers, mingw's zlib, and dpkg-dev for `apt-get source`.
WINDOWS_BUILD_PACKAGES=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix libz-mingw-w64-dev
  dpkg-dev make perl python3 xz-utils)

# Sanitizer builds and fuzzing (scripts/sanitize.sh, fuzz.sh): clang with its
# runtimes (ASan, UBSan, TSan, libFuzzer) and llvm-symbolizer for readable reports.
SANITIZE_PACKAGES=(clang libclang-rt-14-dev llvm)
