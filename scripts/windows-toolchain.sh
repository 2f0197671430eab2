#!/usr/bin/env bash
# Makes the Windows toolchain once: Qt 5.15 (qtbase from Debian's source
# package, Qt WebSockets from ../shared/third_party), http_parser and
# libdeflate, all cross-built with mingw-w64 for 64-bit Windows into one
# prefix, cached outside the source tree and keyed by Qt's version, its
# configure line and this recipe. A warm cache answers in a second.
#
# What it does to the machine (as root, or through sudo):
#   - installs mingw-w64's POSIX-thread compilers, mingw's zlib and dpkg-dev;
#   - adds a deb-src entry (/etc/apt/sources.list.d/localservice-deb-src.sources)
#     beside Debian's own, so that `apt-get source` can fetch qtbase,
#     http-parser and libdeflate.
# The first run takes about 15 minutes on two free cores (Qt's build is most of it).
#
# usage: scripts/windows-toolchain.sh          builds when needed; the last line
#                                             printed is the prefix
#        scripts/windows-toolchain.sh --prefix prints the prefix if it is built
#                                             (exit 1 otherwise)
set -euo pipefail

HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
ROOT="$(cd "$HERE/.." && pwd)"
# shellcheck source=common.sh
source "$HERE/common.sh"

QT_VERSION=5.15.8
THIRD_PARTY="${LOCALSERVICE_THIRD_PARTY:-$ROOT/../shared/third_party}"
WEBSOCKETS_TARBALL="$THIRD_PARTY/qtwebsockets-everywhere-src-$QT_VERSION.tar.xz"
TRIPLET=x86_64-w64-mingw32

# Debian removed src/3rdparty/wintab, hence no tablet events; the service
# needs neither OpenGL, SQL, XML nor printing.
QT_CONFIGURE=(-xplatform win32-g++ -device-option CROSS_COMPILE=$TRIPLET-
  -opensource -confirm-license -release -shared -no-opengl -no-feature-vulkan
  -nomake examples -nomake tests -no-dbus -no-icu -qt-zlib -qt-pcre -qt-libpng
  -qt-libjpeg -qt-freetype -qt-harfbuzz -no-openssl -no-sql-sqlite -no-feature-sql
  -no-feature-testlib -no-feature-concurrent -no-feature-xml -no-feature-printer
  -no-feature-tabletevent)
# Bump when the steps below change what lands in the prefix.
RECIPE=1

CACHE="${LOCALSERVICE_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/localservice}"
KEY="$(printf '%s\n' "$QT_VERSION" "${QT_CONFIGURE[*]}" "$RECIPE" | sha256sum | cut -c1-12)"
PREFIX="$CACHE/windows-toolchain/qt-$QT_VERSION-$KEY"

if [ "${1:-}" = "--prefix" ]; then
  [ -f "$PREFIX/.complete" ] && { echo "$PREFIX"; exit 0; }
  exit 1
fi
if [ -f "$PREFIX/.complete" ]; then
  echo "$PREFIX"
  exit 0
fi

ensure_packages "${WINDOWS_BUILD_PACKAGES[@]}"

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

# apt-get source needs deb-src entries; Debian's image has only deb ones.
ensure_deb_src() {
  if apt-get source --print-uris qtbase-opensource-src 2>/dev/null | grep -q "^'http"; then
    return 0
  fi
  local list=/etc/apt/sources.list.d/localservice-deb-src.sources
  echo "adding deb-src entries: $list"
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    sed 's/^Types:.*/Types: deb-src/' /etc/apt/sources.list.d/debian.sources | $sudo tee "$list" >/dev/null
  else
    grep -h '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' |
      $sudo tee /etc/apt/sources.list.d/localservice-deb-src.list >/dev/null
  fi
  $sudo apt-get update -q
}
ensure_deb_src

WORK="$CACHE/windows-toolchain/work-$KEY"
rm -rf "$WORK" "$PREFIX"
mkdir -p "$WORK" "$PREFIX"

# Qt needs std::thread: the POSIX-thread compilers, under the plain names
# Qt's mkspec uses, from a private folder first on PATH (the system's
# alternatives stay as they are).
mkdir -p "$WORK/bin"
for tool in gcc g++ c++ cpp; do
  ln -sf "/usr/bin/$TRIPLET-$tool-posix" "$WORK/bin/$TRIPLET-$tool"
done
[ -e "/usr/bin/$TRIPLET-c++-posix" ] || ln -sf "/usr/bin/$TRIPLET-g++-posix" "$WORK/bin/$TRIPLET-c++"
export PATH="$WORK/bin:$PATH"

# Sources of Debian's packages, unpacked into $WORK/NAME.
fetch_source() {
  local package="$1"
  (cd "$WORK" && apt-get source -q "$package" >"$WORK/source-$package.log" 2>&1) || {
    cat "$WORK/source-$package.log"; echo "apt-get source $package failed" >&2; exit 1; }
}

echo "== http_parser"
fetch_source http-parser
src="$(find "$WORK" -maxdepth 1 -type d -name 'http-parser-*' | head -n1)"
"$TRIPLET-gcc" -O2 -c "$src/http_parser.c" -o "$WORK/http_parser.o"
mkdir -p "$PREFIX/include" "$PREFIX/lib"
"$TRIPLET-ar" rcs "$PREFIX/lib/libhttp_parser.a" "$WORK/http_parser.o"
cp "$src/http_parser.h" "$PREFIX/include/"

echo "== libdeflate"
fetch_source libdeflate
src="$(find "$WORK" -maxdepth 1 -type d -name 'libdeflate-*' | head -n1)"
# Its Makefile names the static library for MinGW libdeflatestatic.lib.
make -C "$src" -j "$(nproc)" CC="$TRIPLET-gcc" AR="$TRIPLET-ar" libdeflatestatic.lib >"$WORK/libdeflate.log" 2>&1 || {
  tail -n 40 "$WORK/libdeflate.log"; exit 1; }
cp "$src/libdeflatestatic.lib" "$PREFIX/lib/libdeflate.a"
cp "$src/libdeflate.h" "$PREFIX/include/"

echo "== qtbase $QT_VERSION (configure about 2 minutes, build about 20)"
fetch_source qtbase-opensource-src
src="$(find "$WORK" -maxdepth 1 -type d -name "qtbase-opensource-src-$QT_VERSION*" | head -n1)"
[ -n "$src" ] || { echo "qtbase $QT_VERSION not found in $WORK"; ls "$WORK"; exit 1; }
mkdir -p "$WORK/qtbase-build"
(cd "$WORK/qtbase-build" && "$src/configure" -prefix "$PREFIX" "${QT_CONFIGURE[@]}" >"$WORK/qtbase-configure.log" 2>&1) || {
  tail -n 60 "$WORK/qtbase-configure.log"; exit 1; }
(cd "$WORK/qtbase-build" && make -j "$(nproc)" >"$WORK/qtbase-make.log" 2>&1) || {
  grep -n -B2 -A8 'Error\|error:' "$WORK/qtbase-make.log" | tail -n 60; exit 1; }
(cd "$WORK/qtbase-build" && make install >"$WORK/qtbase-install.log" 2>&1) || {
  tail -n 40 "$WORK/qtbase-install.log"; exit 1; }

echo "== qtwebsockets $QT_VERSION"
[ -f "$WEBSOCKETS_TARBALL" ] || { echo "missing $WEBSOCKETS_TARBALL (see its README)"; exit 1; }
tar -C "$WORK" -xf "$WEBSOCKETS_TARBALL"
src="$WORK/qtwebsockets-everywhere-src-$QT_VERSION"
# An export without .git: qmake runs syncqt (the module's headers) only in a checkout.
mkdir -p "$src/.git"
mkdir -p "$WORK/qtwebsockets-build"
(cd "$WORK/qtwebsockets-build" && "$PREFIX/bin/qmake" "$src" >"$WORK/qtwebsockets.log" 2>&1 &&
  make -j "$(nproc)" >>"$WORK/qtwebsockets.log" 2>&1 && make install >>"$WORK/qtwebsockets.log" 2>&1) || {
  tail -n 60 "$WORK/qtwebsockets.log"; exit 1; }

# The compilers Qt was built with, for the service's build and for the runtime DLLs.
cp -a "$WORK/bin" "$PREFIX/mingw-bin"
touch "$PREFIX/.complete"
rm -rf "$WORK"
echo "$PREFIX"
