#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole suite.
source "$(dirname "$0")/scripts/common.sh"
ensure_packages "${BUILD_PACKAGES[@]}"
build
cd "$BUILD"
ctest --output-on-failure -j "$(nproc)" "$@"
