#!/usr/bin/env bash
# Runs one fuzz target for longer than CI does:
#   ./fuzz.sh NAME [SECONDS]     NAME: http, image, session, dispatch or dispatch_files (default 300 s)
# Installs clang when missing and builds the target first (in the sanitizer
# build folder, ~/.cache/localservice/build-asan). New inputs it finds stay in
# that folder's fuzz-corpus/NAME and are reused next time; a crash leaves its
# input in fuzz-artifacts/ and the run fails. libFuzzer options may follow:
#   ./fuzz.sh dispatch 600 -jobs=2 -workers=2
set -euo pipefail
if [ $# -lt 1 ]; then
  echo "usage: $0 NAME [SECONDS] [libFuzzer options]   (NAME: http, image, session, dispatch, dispatch_files)" >&2
  exit 2
fi
NAME="${1#fuzz_}"
SECONDS_TO_RUN="${2:-300}"
shift $(( $# < 2 ? $# : 2 ))
case "$NAME" in
  http|image|session|dispatch|dispatch_files) ;;
  *) echo "unknown fuzz target: $NAME (http, image, session, dispatch, dispatch_files)" >&2; exit 2 ;;
esac
FUZZ_VERBOSE=1 FUZZ_KEEP_CORPUS=1 FUZZ_EXTRA_ARGS="$*" exec "$(dirname "$0")/scripts/sanitize.sh" fuzz "$SECONDS_TO_RUN" "fuzz_$NAME"
