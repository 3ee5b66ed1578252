# Shared by the scripts: installing Debian packages and building.
# shellcheck shell=bash

repo_root() { cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd; }

# ensure_packages PKG...: installs the missing ones when run as root,
# otherwise prints the exact command to run and stops.
# A name "@boost" (or "@boost:ARCH") stands for the Boost headers package this
# release offers (boost_package).
ensure_packages() {
  local missing=()
  local pkg
  # Choosing a name needs the package lists, which a new root has not yet.
  if [[ " $* " == *" @"* ]] && [ "$(id -u)" -eq 0 ] &&
    ! compgen -G '/var/lib/apt/lists/*_Packages' >/dev/null; then
    apt_update_once
  fi
  for pkg in "$@"; do
    case $pkg in
      @boost) pkg=$(boost_package) ;;
      @boost:*) pkg=$(boost_package):${pkg#@boost:} ;;
    esac
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "Missing Debian packages. Run:" >&2
    echo "  sudo apt-get update && sudo apt-get install -y --no-install-recommends ${missing[*]}" >&2
    exit 1
  fi
  echo "Installing: ${missing[*]}" >&2
  apt_update_once
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
}

# apt_update_once: fetches the package lists, once per run (and its children).
apt_update_once() {
  [ -n "${PEERLET_APT_UPDATED:-}" ] && return 0
  apt-get update -qq >&2
  export PEERLET_APT_UPDATED=1
}

# apt_candidate PKG: the version apt would install (or has installed), or
# nothing when this machine's package lists do not offer PKG.
apt_candidate() {
  apt-cache policy "$1" 2>/dev/null | sed -n 's/^  Candidate: //p' | grep -vx '(none)' || true
}

# boost_package: the Boost headers package this release offers in at least
# the version the code needs (CMakeLists.txt's find_package): the default
# libboost-dev where it is recent enough (Debian 13), else the newest
# versioned libboost1.NN-dev offered (Debian 12: libboost1.81-dev).
BOOST_LEAST_VERSION=1.81
boost_package() {
  local version
  version=$(apt_candidate libboost-dev)
  if [ -n "$version" ] && dpkg --compare-versions "$version" ge "$BOOST_LEAST_VERSION"; then
    echo libboost-dev
    return 0
  fi
  local name best="" best_version=$BOOST_LEAST_VERSION
  for name in $(apt-cache pkgnames libboost1. 2>/dev/null | grep -E '^libboost1\.[0-9]+-dev$'); do
    version=${name#libboost}
    version=${version%-dev}
    [ -n "$(apt_candidate "$name")" ] || continue
    if dpkg --compare-versions "$version" ge "$best_version"; then
      best=$name
      best_version=$version
    fi
  done
  # With no lists to ask (not root, never updated), the default name at least
  # makes the printed install command a valid one.
  echo "${best:-libboost-dev}"
}

BUILD_PACKAGES=(g++ cmake ninja-build @boost liburing-dev pkg-config libsystemd-dev)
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
ARM64_PACKAGES=(g++-aarch64-linux-gnu qemu-user file @boost:arm64 libgtest-dev:arm64
  liburing-dev:arm64 libsystemd-dev:arm64)
# clang with the compiler runtime of the same version (sanitizers and
# libFuzzer): both are the release's default packages.
CLANG_PACKAGES=(clang libclang-rt-dev)
# What the plain suite needs (scripts/test --quick): the build, GoogleTest,
# clang, and the tools the operations tests use.
TEST_PACKAGES=("${BUILD_PACKAGES[@]}" libgtest-dev "${CLANG_PACKAGES[@]}" util-linux
  logrotate libcap2-bin systemd dpkg-dev groff-base man-db file nginx-light haproxy iproute2
  "${PACKAGE_TOOLS[@]}" devscripts)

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
