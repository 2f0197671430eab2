#!/usr/bin/env bash
# systemd-analyze verify on the user unit, with ExecStart pointed at the
# build's executable (verify checks that the command exists). Any complaint,
# not only an error, fails: systemd only warns about unknown keys.
# Usage: verify_unit.sh UNIT_FILE EXECUTABLE
set -euo pipefail
unit=$1
executable=$2

if ! command -v systemd-analyze >/dev/null 2>&1; then
    echo "SKIP: systemd-analyze not found (Debian package systemd)"
    exit 77
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A user manager needs a runtime folder of its own, which a CI shell lacks.
mkdir -m 700 "$work/runtime"
sed "s#^ExecStart=/usr/bin/localservice#ExecStart=$executable#" "$unit" >"$work/localservice.service"
grep -q "^ExecStart=$executable\$" "$work/localservice.service" || {
    echo "FAIL: no ExecStart=/usr/bin/localservice in $unit"
    exit 1
}

set +e
output=$(cd "$work" && XDG_RUNTIME_DIR="$work/runtime" systemd-analyze --user --man=no verify \
    "$work/localservice.service" 2>&1)
rc=$?
set -e
if [ $rc -ne 0 ] && grep -qiE "Failed to (initialize manager|lookup RuntimeDirectory)|Operation not permitted|Permission denied" <<<"$output" &&
    ! grep -q "localservice.service" <<<"$output"; then
    echo "SKIP: systemd-analyze cannot run here: $output"
    exit 77
fi
if [ $rc -ne 0 ] || [ -n "$output" ]; then
    echo "FAIL: systemd-analyze verify (exit $rc):"
    echo "$output"
    exit 1
fi
echo "systemd-analyze verify: no complaints about $unit"
