#!/usr/bin/env bash
# Runs the browser test; exit 77 (skipped) when Node or Chromium is missing.
# usage: run.sh BUILD/bin [PAGE]   (a page of page/, test.html by default)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
node="$(command -v node || command -v nodejs || true)"
chromium="${CHROMIUM:-$(command -v chromium || command -v chromium-browser || true)}"
if [ -z "$node" ] || [ -z "$chromium" ] || [ ! -x "$chromium" ]; then
  echo "skipped: needs node and chromium (Debian packages nodejs and chromium)"
  exit 77
fi
exec "$node" "$here/run.mjs" --bin "$1" --web "$here/../../web" --chromium "$chromium" --page "${2:-test.html}"
