#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole suite.
source "$(dirname "$0")/scripts/common.sh"
ensure_packages "${BUILD_PACKAGES[@]}" "${X11_TEST_PACKAGES[@]}" "${X11_BROWSER_PACKAGES[@]}" \
  "${ENGINE_TEST_PACKAGES[@]}" "${PACKAGE_TEST_PACKAGES[@]}"
# Without them the windows tests report themselves skipped instead of failing the run.
ensure_packages "${WINDOWS_TEST_PACKAGES[@]}" || echo "warning: ${WINDOWS_TEST_PACKAGES[*]} not installed; the windows tests will be skipped" >&2
# Without them the browser test reports itself skipped instead of failing the run.
ensure_packages "${BROWSER_TEST_PACKAGES[@]}" || echo "warning: ${BROWSER_TEST_PACKAGES[*]} not installed; the browser test will be skipped" >&2
build
# The Windows build the windows tests run under Wine (the toolchain first: some
# 15 minutes when its cache is cold, see README "Windows"). WINDOWS=0 skips
# it, and those tests then report themselves skipped.
if [ "${WINDOWS:-1}" != 0 ]; then
  "$ROOT/scripts/windows-build.sh"
fi
(cd "$BUILD" && ctest --output-on-failure -j "$(nproc)" "$@")
# Then the unit and black-box tests again under ASan+UBSan, and each fuzz target
# for a short while from its seeds (README, "Sanitizers and fuzzing").
# SANITIZE=0 skips both.
if [ "${SANITIZE:-1}" != 0 ]; then
  "$ROOT/scripts/sanitize.sh" asan
  "$ROOT/scripts/sanitize.sh" fuzz "${FUZZ_SECONDS:-20}"
fi
