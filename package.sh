#!/usr/bin/env bash
# Installs what is missing, builds, and makes the Debian package in the build
# folder (localservice_VERSION_ARCH.deb), then shows lintian's verdict on it.
# Install it with: sudo apt-get install ./build/localservice_*.deb
source "$(dirname "$0")/scripts/common.sh"
ensure_packages "${BUILD_PACKAGES[@]}" "${PACKAGE_PACKAGES[@]}"
build
cd "$BUILD"
rm -f localservice_*.deb
cpack -G DEB
deb=$(ls "$BUILD"/localservice_*.deb)
lintian --fail-on error,warning "$deb"
echo "$deb"
