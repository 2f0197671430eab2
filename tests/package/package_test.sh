#!/usr/bin/env bash
# The Debian package as a user meets it: CPack builds it from this build, its
# control data and contents are checked (and lintian's verdict, when lintian is
# there), apt-get installs it into this machine's /usr, the installed command
# serves a page from a configuration under XDG_CONFIG_HOME, and apt-get purges
# it again, leaving nothing behind. Whatever fails, the package is purged.
#
# Usage: package_test.sh BUILD_DIR PACKAGE_PROBE VERSION
# Exit 77 (skipped) without root, dpkg, apt or cpack, or when the machine
# already has a localservice package of its own.
set -euo pipefail

build=$1
probe=$2
version=$3
pkg=localservice

skip() { echo "SKIP: $*"; exit 77; }
fail() { echo "FAIL: $*" >&2; exit 1; }
# Every step is bounded well inside CTest's timeout, so that the cleanup
# below always gets to run.
bounded() { timeout --kill-after=10 300 "$@"; }

[ "$(id -u)" -eq 0 ] || skip "needs root: installs the package into /usr"
for tool in dpkg dpkg-deb dpkg-query apt-get cpack timeout; do
    command -v "$tool" >/dev/null 2>&1 || skip "$tool not found"
done
state=$(dpkg-query -W -f='${db:Status-Status}' "$pkg" 2>/dev/null || true)
if [ -n "$state" ] && [ "$state" != "not-installed" ]; then
    skip "dpkg already knows a $pkg package ($state); it is not this test's to replace or purge"
fi

work=$(mktemp -d)
# apt reads the .deb as its unprivileged user.
chmod 755 "$work"
installed=0
service_pid=
xvfb_pid=

stop_service() {
    [ -n "$service_pid" ] || return 0
    kill -TERM "$service_pid" 2>/dev/null || true
    for _ in $(seq 100); do
        kill -0 "$service_pid" 2>/dev/null || break
        sleep 0.1
    done
    kill -KILL "$service_pid" 2>/dev/null || true
    wait "$service_pid" 2>/dev/null || true
    service_pid=
}

stop_xvfb() {
    [ -n "$xvfb_pid" ] || return 0
    kill -TERM "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
    xvfb_pid=
}

cleanup() {
    local rc=$?
    stop_service
    stop_xvfb
    if [ "$installed" -eq 1 ]; then
        echo "cleanup: purging $pkg"
        DEBIAN_FRONTEND=noninteractive bounded apt-get purge -y -q "$pkg" >/dev/null 2>&1 ||
            bounded dpkg --purge "$pkg" || echo "cleanup: could not purge $pkg" >&2
    fi
    rm -rf "$work"
    exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

# Whatever carries the name already, so that "nothing left" means ours.
leftovers() { find /usr /etc /var/lib/systemd -name "*$pkg*" 2>/dev/null | sort; }
leftovers >"$work/before"

echo "== cpack"
bounded cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/cpack" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log"; fail "cpack"; }
debs=("$work/cpack/${pkg}_${version}"_*.deb)
[ -f "${debs[0]}" ] || { cat "$work/cpack.log"; fail "no ${pkg}_${version}_*.deb made"; }
deb=${debs[0]}
chmod 644 "$deb"
echo "$deb"

echo "== dpkg-deb --info"
dpkg-deb --info "$deb" | tee "$work/info"
field() { dpkg-deb --field "$deb" "$1"; }
[ "$(field Package)" = "$pkg" ] || fail "Package field"
[ "$(field Version)" = "$version" ] || fail "Version field is not the CMake project's $version"
depends=$(field Depends)
# From dpkg-shlibdeps: the libraries the binaries link, not a list kept by hand.
for dep in libc6 libqt5core5a libqt5websockets5 libavformat59 libx11-6 libqt5multimedia5-plugins; do
    grep -qE "(^|, )$dep( |,|$)" <<<"$depends" || fail "Depends lacks $dep: $depends"
done
# The package's own two libraries are no dependency.
! grep -qE "video.control|slf" <<<"$depends" || fail "Depends names a library of the package: $depends"

echo "== dpkg-deb --contents"
dpkg-deb --contents "$deb" | tee "$work/contents"
# Paths only ("./usr/bin/x" -> "/usr/bin/x", symlink targets dropped).
awk '{ p = $6; sub(/^\./, "", p); sub(/\/$/, "", p); if (p != "") print p }' "$work/contents" >"$work/paths"
for path in /usr/lib/localservice/localservice /usr/lib/localservice/libvideo_control.so \
    /usr/lib/localservice/libslf.so /usr/lib/localservice/autostart /usr/bin/localservice \
    /usr/lib/systemd/user/localservice.service /etc/xdg/autostart/localservice.desktop \
    /usr/share/doc/localservice/README.md /usr/share/doc/localservice/copyright \
    /usr/share/doc/localservice/changelog.gz /usr/share/man/man1/localservice.1.gz \
    /usr/share/localservice/web/localservice.js; do
    grep -qxF "$path" "$work/paths" || fail "$path is not in the package"
done
grep -qF "./usr/bin/localservice -> ../lib/localservice/localservice" "$work/contents" ||
    fail "/usr/bin/localservice is not the relative symlink to the private folder"
bad=$(grep -vE '^/(usr|etc|etc/xdg|etc/xdg/autostart)(/|$)' "$work/paths" || true)
[ -z "$bad" ] || fail "files outside /usr and /etc/xdg/autostart: $bad"
! grep -qE '^/usr/local' "$work/paths" || fail "files under /usr/local"
# Listed first, not piped into grep -q: under pipefail, a tar that grep left
# early dies of SIGPIPE and the check fails for nothing.
control="$(dpkg-deb --ctrl-tarfile "$deb" | tar -t)"
grep -qx './conffiles' <<<"$control" || fail "no conffiles"

# dpkg would silently take over files no package owns, and the purge would
# then delete them: leave a machine with such files alone.
while read -r path; do
    if [ -f "$path" ] || [ -L "$path" ]; then
        skip "$path exists already without a package; installing would replace it"
    fi
done <"$work/paths"

if command -v lintian >/dev/null 2>&1; then
    echo "== lintian"
    # Errors and warnings both fail; informational tags are listed in README.
    set +e
    bounded lintian --fail-on error,warning "$deb" >"$work/lintian" 2>&1
    rc=$?
    set -e
    grep -v "running with root privileges" "$work/lintian" || true
    [ $rc -eq 0 ] || fail "lintian reports errors or warnings (exit $rc)"
else
    echo "== lintian not installed; not checked"
fi

echo "== apt-get install"
installed=1
DEBIAN_FRONTEND=noninteractive bounded apt-get install -y -q --no-install-recommends \
    -o DPkg::Lock::Timeout=120 "$deb" >"$work/install.log" 2>&1 ||
    { cat "$work/install.log"; fail "apt-get install"; }
[ "$(dpkg-query -W -f='${db:Status-Status}' "$pkg")" = "installed" ] || fail "not installed after apt-get install"

echo "== installed files"
[ "$(command -v localservice)" = /usr/bin/localservice ] || fail "localservice on PATH is $(command -v localservice)"
[ "$(readlink -f /usr/bin/localservice)" = /usr/lib/localservice/localservice ] || fail "symlink target"
wants=/etc/systemd/user/graphical-session.target.wants/localservice.service
[ "$(readlink "$wants")" = /usr/lib/systemd/user/localservice.service ] ||
    fail "the user unit is not enabled for every user ($wants)"

echo "== command line, without a display"
nodisplay=(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM)
[ "$("${nodisplay[@]}" localservice --version)" = "localservice $version" ] || fail "--version"
help="$("${nodisplay[@]}" localservice --help)"
grep -q "^Usage: localservice" <<<"$help" || fail "--help"
set +e
"${nodisplay[@]}" localservice --no-such-option 2>"$work/err"
rc=$?
set -e
[ $rc -eq 2 ] || fail "an unknown option ends with $rc, not 2"
grep -q "no-such-option" "$work/err" || fail "the error does not name the option"

if command -v systemd-analyze >/dev/null 2>&1; then
    echo "== systemd-analyze verify (installed unit)"
    mkdir -m 700 "$work/runtime"
    man=no
    command -v man >/dev/null 2>&1 && man=yes
    set +e
    out=$(XDG_RUNTIME_DIR="$work/runtime" bounded systemd-analyze --user --man=$man verify \
        /usr/lib/systemd/user/localservice.service 2>&1)
    rc=$?
    set -e
    if [ $rc -ne 0 ] || [ -n "$out" ]; then
        echo "$out"
        fail "systemd-analyze verify (exit $rc)"
    fi
fi

# Starts the command given under a fresh configuration in $work/xdg (a free
# port range, a key of its own), checks that it read that configuration,
# listens in the range with the installed libraries, answers a page over a
# WebSocket with the build's version, and ends cleanly on SIGTERM.
serve_a_page() {
    local start key port answer rc
    start=$("$probe" free-ports 3) || fail "no free port range for the service"
    rm -rf "${work:?}/xdg" "${work:?}/home"
    mkdir -p "$work/xdg/localservice" "$work/home"
    key="package-test-$$-$RANDOM"
    printf '{"ServicePortStart": %d, "ServicePortEnd": %d, "SingleInstance": "%s"}\n' \
        "$start" "$((start + 3))" "$key" >"$work/xdg/localservice/LocalServiceConfig.json"
    env -u LD_LIBRARY_PATH -u QT_MESSAGE_PATTERN -u WAYLAND_DISPLAY \
        XDG_CONFIG_HOME="$work/xdg" HOME="$work/home" QT_LOGGING_RULES='*.debug=true' \
        "$@" >"$work/service.log" 2>&1 &
    service_pid=$!
    for _ in $(seq 600); do
        grep -q "server start end" "$work/service.log" && break
        kill -0 "$service_pid" 2>/dev/null || { cat "$work/service.log"; fail "the service ended at start-up"; }
        sleep 0.1
    done
    cat "$work/service.log"
    grep -q "server start end" "$work/service.log" || fail "the service did not finish starting within 60 s"
    grep -qF "$work/xdg/localservice/LocalServiceConfig.json" "$work/service.log" ||
        fail "the service did not read the configuration under XDG_CONFIG_HOME"
    port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/service.log" | head -1)
    if [ -z "$port" ] || [ "$port" -lt "$start" ] || [ "$port" -ge "$((start + 3))" ]; then
        fail "not listening in the configured range $start-$((start + 2)) (port '$port')"
    fi
    grep -q " /usr/lib/localservice/libvideo_control.so$" "/proc/$service_pid/maps" ||
        fail "the engine library was not loaded from /usr/lib/localservice"
    answer=$(bounded "$probe" talk "$port") || fail "no answer over the WebSocket"
    [ "$answer" = "$version" ] || fail "the service reports version '$answer', not $version"
    echo "version over the WebSocket: $answer"
    kill -TERM "$service_pid"
    set +e
    wait "$service_pid"
    rc=$?
    set -e
    service_pid=
    [ $rc -eq 0 ] || fail "the service ended with $rc on SIGTERM"
}

echo "== the installed command answers a page"
serve_a_page env -u DISPLAY QT_QPA_PLATFORM=offscreen localservice

# What a desktop without a systemd session does at login: run the autostart
# entry's command, which starts the service on the X display (xcb).
if ! command -v Xvfb >/dev/null 2>&1; then
    echo "== Xvfb not installed; the autostart entry is not started"
elif command -v systemctl >/dev/null 2>&1 && systemctl --user --quiet is-active graphical-session.target 2>/dev/null; then
    echo "== a graphical systemd session runs here; the autostart entry would leave the start to it"
else
    echo "== the autostart entry starts the service on an X display"
    exec_line=$(sed -n 's/^Exec=//p' /etc/xdg/autostart/localservice.desktop)
    [ -x "$exec_line" ] || fail "the autostart entry's Exec '$exec_line' is not an installed program"
    # shellcheck source=../../scripts/xvfb.sh
    source "$(dirname "$0")/../../scripts/xvfb.sh"
    # The display is the entry's alone; the rest of this script keeps its own.
    outer_display="${DISPLAY-}"
    start_xvfb "$work" 1024x768x24 || { xvfb_pid="$XVFB_PID"; fail "Xvfb did not start"; }
    xvfb_pid="$XVFB_PID"
    entry_display="$DISPLAY"
    if [ -n "$outer_display" ]; then export DISPLAY="$outer_display"; else unset DISPLAY; fi
    serve_a_page env -u QT_QPA_PLATFORM DISPLAY="$entry_display" "$exec_line"
    stop_xvfb
fi

echo "== apt-get purge"
DEBIAN_FRONTEND=noninteractive bounded apt-get purge -y -q -o DPkg::Lock::Timeout=120 "$pkg" \
    >"$work/purge.log" 2>&1 || { cat "$work/purge.log"; fail "apt-get purge"; }
installed=0
state=$(dpkg-query -W -f='${db:Status-Status}' "$pkg" 2>/dev/null || true)
[ -z "$state" ] || [ "$state" = "not-installed" ] || fail "dpkg still knows $pkg ($state)"
while read -r path; do
    if [ -e "$path" ] || [ -L "$path" ]; then fail "$path is left after purge"; fi
done < <(grep -vxE '/(usr|etc|usr/bin|usr/lib|usr/share|usr/share/doc|usr/share/man|usr/share/man/man1|usr/lib/systemd|usr/lib/systemd/user|etc/xdg|etc/xdg/autostart)' "$work/paths")
leftovers >"$work/after"
diff -u "$work/before" "$work/after" || fail "files of the package are left after purge"
echo "PASS: built, inspected, installed, served a page, purged"
