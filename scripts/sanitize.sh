#!/usr/bin/env bash
# Sanitizer builds, each in a folder of its own outside the source tree, kept
# between runs so only what changed is rebuilt:
#   scripts/sanitize.sh [asan]               ASan+UBSan: the unit and black-box tests
#   scripts/sanitize.sh fuzz [SECONDS] [NAME...]
#                                            the same build: each fuzz target (all
#                                            by default) SECONDS (default 20) from its seeds;
#                                            FUZZ_VERBOSE=1 shows the fuzzer's output as it
#                                            runs, FUZZ_EXTRA_ARGS adds libFuzzer options
#   scripts/sanitize.sh tsan                 TSan: the unit tests
# Extra arguments after "asan" / "tsan" go to ctest.
# SANITIZE_BUILD_DIR, TSAN_BUILD_DIR override the folders.
source "$(dirname "$0")/common.sh"

MODE="${1:-asan}"
[ $# -gt 0 ] && shift
CACHE="${XDG_CACHE_HOME:-${HOME:-/var/tmp}/.cache}/localservice"
ASAN_BUILD="${SANITIZE_BUILD_DIR:-$CACHE/build-asan}"
TSAN_BUILD="${TSAN_BUILD_DIR:-$CACHE/build-tsan}"
SUPP="$ROOT/tests/sanitize"
JOBS="${SANITIZE_JOBS:-$(nproc)}"

# Tests left out of sanitizer runs: the X11 and browser ones drive other
# programs (Xvfb, Chromium) and the slow one mostly waits; together they would
# double the added CI time for little sanitizer coverage of our code.
EXCLUDE_LABELS='x11|browser|slow'

ensure_packages "${BUILD_PACKAGES[@]}" "${SANITIZE_PACKAGES[@]}"

# configure DIR SANITIZERS [cmake args...]: clang, -O1 with debug info, the given
# -fsanitize list on everything built (the service, its libraries, the tests).
configure() {
  local dir="$1" sanitizers="$2"
  shift 2
  # A build folder belongs to one source tree: one made from another checkout
  # (an earlier clone elsewhere) is made afresh rather than refused by CMake.
  if [ -f "$dir/CMakeCache.txt" ] &&
    ! grep -qxF "CMAKE_HOME_DIRECTORY:INTERNAL=$ROOT" "$dir/CMakeCache.txt"; then
    rm -rf "$dir"
  fi
  # clang reads -Wpedantic as forbidding Qt's logging macros without arguments (qCDebug(cat) << ...).
  local flags="-fsanitize=$sanitizers -fno-sanitize-recover=all -fno-omit-frame-pointer -D_GLIBCXX_ASSERTIONS -Wno-gnu-zero-variadic-macro-arguments"
  cmake -S "$ROOT" -B "$dir" -DCMAKE_BUILD_TYPE=Sanitize \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_C_FLAGS_SANITIZE="-O1 -g $flags" -DCMAKE_CXX_FLAGS_SANITIZE="-O1 -g $flags" \
    -DCMAKE_EXE_LINKER_FLAGS_SANITIZE="-fsanitize=$sanitizers" \
    -DCMAKE_SHARED_LINKER_FLAGS_SANITIZE="-fsanitize=$sanitizers" \
    "$@" >/dev/null
}

# build_tests DIR LABEL_REGEX: builds only the executables of the tests with those labels.
# A test named otherwise than its program (the same program run another way)
# adds no target of its own.
build_tests() {
  local dir="$1" labels="$2" tests targets
  tests=$(cd "$dir" && ctest -N -L "$labels" -LE "$EXCLUDE_LABELS" | sed -n 's/^ *Test *#[0-9]*: //p')
  targets=$(cmake --build "$dir" --target help | sed -n 's/^\.\.\. \([^ ]*\).*/\1/p' | grep -Fx -f <(printf '%s\n' $tests))
  # shellcheck disable=SC2086
  cmake --build "$dir" -j "$JOBS" --target $targets
}

# Reports go to files as well as to the failing test's output: a finding in a
# service process that a black-box test started (and later killed) shows
# nowhere else. After a run, any report fails it.
report_dir() {
  local dir="$1/sanitizer-reports"
  rm -rf "$dir" && mkdir -p "$dir" && echo "$dir"
}
check_reports() {
  local dir="$1"
  if compgen -G "$dir/*" >/dev/null; then
    echo "sanitizer reports in $dir:" >&2
    for f in "$dir"/*; do echo "== $f" >&2; cat "$f" >&2; done
    return 1
  fi
}

run_asan() {
  configure "$ASAN_BUILD" address,undefined,fuzzer-no-link -DLOCALSERVICE_FUZZ=ON
  build_tests "$ASAN_BUILD" 'unit|blackbox'
  local reports
  reports=$(report_dir "$ASAN_BUILD")
  # Black-box tests hold the service's resident memory to bounds; ASan's
  # default quarantine of freed blocks (256 MiB) alone would break them, while
  # 32 MiB still catches use after free of recently freed memory.
  export ASAN_OPTIONS="log_path=$reports/report:quarantine_size_mb=32:detect_stack_use_after_return=1:strict_string_checks=1:check_initialization_order=1:detect_leaks=1"
  export UBSAN_OPTIONS="log_path=$reports/report:halt_on_error=1:print_stacktrace=1:suppressions=$SUPP/ubsan.supp"
  export LSAN_OPTIONS="suppressions=$SUPP/lsan.supp:print_suppressions=0"
  local rc=0
  (cd "$ASAN_BUILD" && ctest --output-on-failure -j "$JOBS" -L 'unit|blackbox' -LE "$EXCLUDE_LABELS" "$@") || rc=$?
  check_reports "$reports" || rc=1
  return $rc
}

run_tsan() {
  configure "$TSAN_BUILD" thread
  build_tests "$TSAN_BUILD" unit
  local reports
  reports=$(report_dir "$TSAN_BUILD")
  # Qt here is not built with TSan and orders its threads with futexes TSan
  # cannot see; reports raised inside its (uninstrumented) code would be noise.
  export TSAN_OPTIONS="log_path=$reports/report:ignore_noninstrumented_modules=1:second_deadlock_stack=1:suppressions=$SUPP/tsan.supp"
  local rc=0
  (cd "$TSAN_BUILD" && ctest --output-on-failure -j "$JOBS" -L unit -LE "$EXCLUDE_LABELS" "$@") || rc=$?
  check_reports "$reports" || rc=1
  return $rc
}

# Each target runs from its checked-in seeds; what it finds on the way goes to
# a scratch corpus in the build folder, never into the source tree. A crash
# fails the run and leaves its input under $ASAN_BUILD/fuzz-artifacts.
run_fuzz() {
  local seconds="${1:-20}"
  [ $# -gt 0 ] && shift
  local names=("$@")
  [ ${#names[@]} -gt 0 ] || names=(fuzz_http fuzz_image fuzz_session fuzz_dispatch fuzz_dispatch_files)
  configure "$ASAN_BUILD" address,undefined,fuzzer-no-link -DLOCALSERVICE_FUZZ=ON
  cmake --build "$ASAN_BUILD" -j "$JOBS" --target "${names[@]}"
  local artifacts="$ASAN_BUILD/fuzz-artifacts"
  mkdir -p "$artifacts"
  export ASAN_OPTIONS="detect_stack_use_after_return=1:strict_string_checks=1:detect_leaks=1"
  export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:suppressions=$SUPP/ubsan.supp"
  export LSAN_OPTIONS="suppressions=$SUPP/lsan.supp:print_suppressions=0"
  local failed=()
  for name in "${names[@]}"; do
    local seeds="$ROOT/tests/fuzz/corpus/${name#fuzz_}" scratch="$ASAN_BUILD/fuzz-corpus/${name#fuzz_}"
    # The short run starts from the seeds alone each time, so its length does
    # not grow with what longer runs (FUZZ_KEEP_CORPUS=1, fuzz.sh) collected.
    if [ -z "${FUZZ_KEEP_CORPUS:-}" ]; then
      scratch="$ASAN_BUILD/fuzz-corpus-short/${name#fuzz_}"
      rm -rf "$scratch"
    fi
    mkdir -p "$scratch"
    rm -f "$artifacts/$name-"*
    echo "== $name: ${seconds}s from $seeds"
    local log="$ASAN_BUILD/fuzz-$name.log"
    local cmd=("$ASAN_BUILD/fuzz/$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048
      -print_final_stats=1 -artifact_prefix="$artifacts/$name-")
    # Tokens of the format (command and member names, header names) when the
    # target has them: its own, and those of each target its name extends
    # (dispatch_files takes dispatch's too). libFuzzer reads one file.
    local dict="$ASAN_BUILD/fuzz-$name.dict" stem="${name#fuzz_}" part=""
    : >"$dict"
    for word in ${stem//_/ }; do
      part="${part:+${part}_}$word"
      [ -f "$ROOT/tests/fuzz/$part.dict" ] && cat "$ROOT/tests/fuzz/$part.dict" >>"$dict"
    done
    [ -s "$dict" ] && cmd+=(-dict="$dict")
    # shellcheck disable=SC2206
    cmd+=(${FUZZ_EXTRA_ARGS:-} "$scratch" "$seeds")
    # From the build folder: with -jobs libFuzzer writes its logs to the current one.
    if if [ -n "${FUZZ_VERBOSE:-}" ]; then (cd "$ASAN_BUILD" && "${cmd[@]}") 2>&1 | tee "$log"
       else (cd "$ASAN_BUILD" && "${cmd[@]}") >"$log" 2>&1; fi; then
      [ -n "${FUZZ_VERBOSE:-}" ] || grep -E '^(Done|stat::number_of_executed_units|stat::peak_rss_mb)' "$log" || true
    else
      tail -n 120 "$log"
      failed+=("$name")
    fi
  done
  if [ ${#failed[@]} -gt 0 ]; then
    echo "fuzzing failed: ${failed[*]}; reproducers:" >&2
    ls -1 "$artifacts"/* >&2 || true
    echo "re-run one with: $ASAN_BUILD/fuzz/<target> <file>" >&2
    return 1
  fi
}

case "$MODE" in
  asan) run_asan "$@" ;;
  tsan) run_tsan "$@" ;;
  fuzz) run_fuzz "$@" ;;
  *) echo "usage: $0 [asan|tsan|fuzz [SECONDS] [NAME...]] [ctest args]" >&2; exit 2 ;;
esac
