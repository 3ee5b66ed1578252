# Shared by the scripts: installing Debian packages and building.
# shellcheck shell=bash

repo_root() { cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd; }

# ensure_packages PKG...: installs the missing ones when run as root,
# otherwise prints the exact command to run and stops.
ensure_packages() {
  local missing=()
  local pkg
  for pkg in "$@"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "Missing Debian packages. Run:" >&2
    echo "  sudo apt-get update && sudo apt-get install -y --no-install-recommends ${missing[*]}" >&2
    exit 1
  fi
  echo "Installing: ${missing[*]}" >&2
  if [ -z "${PEERLET_APT_UPDATED:-}" ]; then
    apt-get update -qq >&2
    export PEERLET_APT_UPDATED=1
  fi
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
}

BUILD_PACKAGES=(g++ cmake ninja-build libboost1.81-dev liburing-dev pkg-config libsystemd-dev)
# What scripts/package needs beside the build: dpkg-buildpackage, debhelper and
# build-essential, which dpkg-buildpackage checks for.
PACKAGE_TOOLS=(dpkg-dev debhelper build-essential)

# build DIR CMAKE_ARGS...: configures (once) and builds into DIR.
build() {
  local dir=$1
  shift
  cmake -S "$(repo_root)" -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" --parallel "$(nproc)"
}

# What the arm64 cross build needs (scripts/test-arm64): the cross compiler,
# the emulator, and the arm64 builds of the libraries by multiarch.
ARM64_PACKAGES=(g++-aarch64-linux-gnu qemu-user file libboost1.81-dev:arm64 libgtest-dev:arm64
  liburing-dev:arm64 libsystemd-dev:arm64)

# ensure_arm64_architecture: lets apt install arm64 packages beside the native
# ones. Call it before the first ensure_packages of a run, so that run's one
# apt-get update fetches the arm64 package lists too.
ensure_arm64_architecture() {
  dpkg --print-foreign-architectures | grep -qx arm64 && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "The arm64 architecture is not enabled for apt. Run:" >&2
    echo "  sudo dpkg --add-architecture arm64" >&2
    exit 1
  fi
  dpkg --add-architecture arm64
  unset PEERLET_APT_UPDATED  # the lists fetched so far have no arm64 packages
}
