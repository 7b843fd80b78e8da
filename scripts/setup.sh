#!/usr/bin/env bash
# Installs everything the project needs on a fresh Debian 12 machine. Safe to run again.
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  build-essential cmake ninja-build pkg-config git ca-certificates
  clang libclang-rt-14-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libssl-dev openssl curl libcurl4-openssl-dev libasio-dev libbrotli-dev brotli
  librnp-dev nlohmann-json3-dev libcpp-httplib-dev
  nginx gnupg
  libwebkit2gtk-4.1-dev webkit2gtk-driver
  xvfb xauth xdg-utils procps socat xdotool
  libsecret-1-dev gnome-keyring dbus
  chromium
  nodejs npm
  # The Windows build: cross compiler (POSIX threads, for std::thread) and wine to run its tests;
  # dpkg-dev unpacks the source packages that scripts/windows-deps.sh cross-builds.
  g++-mingw-w64-x86-64-posix wine64 dpkg-dev
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# node and npm may come from outside Debian's packages on some machines; keep those.
if command -v node >/dev/null && command -v npm >/dev/null; then
  filtered=()
  for p in "${missing[@]}"; do [[ "$p" == nodejs || "$p" == npm ]] || filtered+=("$p"); done
  missing=("${filtered[@]+"${filtered[@]}"}")
fi
if [ "${#missing[@]}" -gt 0 ]; then
  # Installing takes root: a user who is not root goes through sudo, and without it is told what to
  # run as root.
  sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null; then
      echo "setup.sh: these packages are missing: ${missing[*]}" >&2
      echo "setup.sh: sudo is not installed; as root, run: apt-get update && apt-get install -y --no-install-recommends ${missing[*]}" >&2
      echo "setup.sh: then run scripts/setup.sh again" >&2
      exit 1
    fi
    sudo=(sudo)
  fi
  # Another installer may hold the package lock for a while; wait for it rather than fail.
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 update -qq
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 install -y -qq \
    --no-install-recommends "${missing[@]}"
fi

# npm keeps only its cache in the home folder: its run logs go where scripts/test.sh puts its own,
# and it does not look for a newer npm.
export npm_config_logs_dir="$PWD/build/npm-logs" npm_config_update_notifier=false

# The registry sometimes drops a connection mid-download; try again a few times before giving up.
npm_ci() {
  local attempt
  for attempt in 1 2 3 4; do
    (cd "$1" && npm ci --no-audit --no-fund) && return 0
    echo "npm ci in $1 failed (attempt $attempt); retrying" >&2
    sleep $((attempt * 5))
  done
  return 1
}

# Console packages, pinned by the lock file.
if [ -f console/package-lock.json ]; then
  stamp=console/node_modules/.lock-stamp
  if [ ! -f "$stamp" ] || ! cmp -s console/package-lock.json "$stamp"; then
    npm_ci console
    cp console/package-lock.json "$stamp"
  fi
fi
# Test-only Node peers (WebSocket interop) live in tests/node.
if [ -f tests/node/package-lock.json ]; then
  stamp=tests/node/node_modules/.lock-stamp
  if [ ! -f "$stamp" ] || ! cmp -s tests/node/package-lock.json "$stamp"; then
    npm_ci tests/node
    cp tests/node/package-lock.json "$stamp"
  fi
fi

# OpenSSL, libcurl and librnp for the Windows build, cross-built once per machine into a cache
# outside the checkout (scripts/windows-deps.sh); QV_SKIP_WINDOWS=1 leaves the Windows build out.
if [ "${QV_SKIP_WINDOWS:-0}" != 1 ]; then
  bash scripts/windows-deps.sh >/dev/null
fi
