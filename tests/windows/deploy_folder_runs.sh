#!/usr/bin/env bash
# The Windows folder runs as it is: copied elsewhere, started without WINEPATH
# (every DLL and plugin must be in it), it finishes its start-up and answers a
# page's handshake over HTTP. Run by with_wine.sh --host, which names Wine.
#
# usage: deploy_folder_runs.sh DEPLOY_DIR
set -uo pipefail
deploy="$1"
work="$(mktemp -d)"
pid=""
cleanup() { [ -n "$pid" ] && kill "$pid" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT

cp -r "$deploy" "$work/localservice"
port=$((20000 + RANDOM % 30000))
printf '{"ServicePortStart": %d, "ServicePortEnd": %d, "SingleInstance": "deploy-%s"}\n' \
  "$port" "$((port + 3))" "$RANDOM$RANDOM" >"$work/localservice/LocalServiceConfig.json"
(cd "$work/localservice" && env -u WINEPATH "$LOCALSERVICE_TEST_LAUNCHER" localservice.exe 2>"$work/log") &
pid=$!
for _ in $(seq 600); do
  grep -q "server start end" "$work/log" 2>/dev/null && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
if ! grep -q "server start end" "$work/log"; then
  echo "FAIL: the folder did not start:"; cat "$work/log"; exit 1
fi
listening="$(grep -o 'listening on 127.0.0.1:[0-9]*' "$work/log" | head -n1 | cut -d: -f2)"
[ -n "$listening" ] || { echo "FAIL: it listens nowhere:"; cat "$work/log"; exit 1; }

body='{"cmd":"system.webconnect"}'
exec 3<>"/dev/tcp/127.0.0.1/$listening"
printf 'POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s' \
  "${#body}" "$body" >&3
answer="$(timeout 30 cat <&3)"
exec 3>&-
if ! grep -q '"uuid"' <<<"$answer"; then
  echo "FAIL: no handshake answer:"; echo "$answer"; exit 1
fi
echo "PASS: the folder started on port $listening and answered the handshake"
