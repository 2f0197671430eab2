#!/usr/bin/env bash
# Installs what is missing, builds, and starts the service in the foreground.
source "$(dirname "$0")/scripts/common.sh"
ensure_packages "${BUILD_PACKAGES[@]}"
build
# Without a display the service still serves pages; its windows stay off screen.
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
  export QT_QPA_PLATFORM=offscreen
fi
exec "$BUILD/bin/localservice" "$@"
