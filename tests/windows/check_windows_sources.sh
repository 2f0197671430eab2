#!/usr/bin/env bash
# Compiles the service's sources for Windows, syntax only, with mingw-w64
# against Debian's Qt headers (there is no Qt for Windows here): the Win32
# desktop, privileges, single instance, start-up and every other Q_OS_WIN
# path, plus moc's output for the Windows-only classes. Any error or warning
# fails. Exits 77 (skipped) without the compiler.
#
# usage: check_windows_sources.sh COMPILER MOC QT_HEADERS SOURCE_DIR WORK_DIR
set -uo pipefail

compiler="$1" moc="$2" qt="$3" src="$4" work="$5"
if [ -z "$compiler" ] || ! command -v "$compiler" >/dev/null; then
  echo "SKIP: x86_64-w64-mingw32-g++ is not installed (see WINDOWS_TEST_PACKAGES in scripts/common.sh)"; exit 77
fi

rm -rf "$work"
mkdir -p "$work/include" "$work/moc" "$work/log"
# The C libraries' headers, and only those: /usr/include as a whole would
# bring glibc's headers in place of mingw's.
for header in http_parser.h libdeflate.h zlib.h zconf.h; do
  [ -f "/usr/include/$header" ] && cp "/usr/include/$header" "$work/include/"
done

# Moc's output of the Windows-only classes, checked like any other source.
windows_headers=("$src/windows/win32/win32desktop.h")
for header in "${windows_headers[@]}"; do
  name="$(basename "$header" .h)"
  "$moc" -I"$src" "$header" -o "$work/moc/moc_$name.cpp" || { echo "moc failed on $header"; exit 1; }
done

flags=(-std=c++17 -fsyntax-only -Wall -Wextra -Wno-unused-parameter
  # Qt's headers say dllimport on inline members, which mingw notes and ignores.
  -Wno-attributes
  -D_WIN32_WINNT=0x0601 -DUNICODE -D_UNICODE
  -DLOCALSERVICE_VERSION="\"0.0.0.0\""
  -I"$src" -I"$src/engine" -I"$work/include"
  -I"$qt" -I"$qt/QtCore" -I"$qt/QtGui" -I"$qt/QtWidgets" -I"$qt/QtNetwork" -I"$qt/QtWebSockets")

# Everything the service is made of, except the X11 desktop (X11 only).
mapfile -t sources < <(cd "$src" && ls app/*.cpp engine/*.cpp messages/*.cpp windows/*.cpp windows/win32/*.cpp \
  dispatch/*.cpp transport/*.cpp | grep -v '^windows/x11desktop\.cpp$')
sources=("${sources[@]/#/$src/}" "$work"/moc/*.cpp)

export compiler work
printf '%s\n' "${flags[@]}" >"$work/flags"
check() {
  local log="$work/log/$(echo "$1" | tr '/' '_').log"
  mapfile -t f <"$work/flags"
  if ! timeout 300 "$compiler" "${f[@]}" "$1" >"$log" 2>&1 || [ -s "$log" ]; then
    echo "== $1"; cat "$log"; return 1
  fi
}
export -f check
printf '%s\n' "${sources[@]}" | xargs -P 2 -I{} bash -c 'check "$@"' _ {}
status=$?
echo "checked ${#sources[@]} sources for Windows"
[ $status -eq 0 ] || exit 1
