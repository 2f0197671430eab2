#!/usr/bin/env bash
# The page-side client as a page project gets it: `npm pack` of web/ gives a
# package of the module and its types only; a typed page that installs the
# tarball type-checks with tsc, and misuse of the API does not. Exit 77
# (skipped) without node and npm. TypeScript comes from the npm registry,
# once, into the cache outside the tree.
#
# usage: check.sh SOURCE_ROOT
set -euo pipefail
root="$1"
here="$(cd "$(dirname "$0")" && pwd)"
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  echo "skipped: needs node and npm (Debian packages nodejs and npm)"
  exit 77
fi
typescript_version=5.9.3
cache="${XDG_CACHE_HOME:-${HOME:-/var/tmp}/.cache}/localservice/typescript-$typescript_version"
tsc="$cache/node_modules/.bin/tsc"
if [ ! -x "$tsc" ]; then
  rm -rf "$cache" && mkdir -p "$cache"
  npm install --prefix "$cache" --no-audit --no-fund --loglevel=error "typescript@$typescript_version" >/dev/null
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
(cd "$root/web" && npm pack --pack-destination "$work" --loglevel=error >/dev/null)
tarball="$(ls "$work"/*.tgz)"
files="$(tar tzf "$tarball" | sort | tr '\n' ' ')"
expected="package/localservice.d.ts package/localservice.js package/package.json "
if [ "$files" != "$expected" ]; then
  echo "FAIL: the package holds: $files (expected: $expected)"
  exit 1
fi
echo "PASS: npm pack holds the module, its types and package.json only"

project="$work/page"
mkdir -p "$project"
cp "$here/page.ts" "$here/misuse.ts" "$here/tsconfig.json" "$project/"
echo '{"name":"typed-page","private":true,"type":"module"}' >"$project/package.json"
(cd "$project" && npm install --no-audit --no-fund --loglevel=error "$tarball" >/dev/null)
if ! (cd "$project" && "$tsc" -p tsconfig.json); then
  echo "FAIL: the typed page does not type-check against the package"
  exit 1
fi
echo "PASS: a typed page type-checks against the packed client"
misuse="$(cd "$project" && "$tsc" --noEmit --strict --target ES2022 --module ES2022 --moduleResolution bundler --lib ES2022,DOM misuse.ts || true)"
errors="$(grep -c 'error TS' <<<"$misuse" || true)"
if [ "$errors" -lt 3 ]; then
  echo "FAIL: the types let misuse through ($errors of 3 errors):"
  echo "$misuse"
  exit 1
fi
echo "PASS: the types refuse misuse ($errors errors)"
echo "3 passed, 0 failed"
