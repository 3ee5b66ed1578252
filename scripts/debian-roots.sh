# Shared by the scripts that test in Debian roots of their own
# (scripts/test-systemd, scripts/test-on-stable): which releases, from which
# mirror, the cached roots and running a command in one.
# shellcheck shell=bash

# host_suite: this machine's Debian release by its code name.
host_suite() { (. /etc/os-release && echo "${VERSION_CODENAME:-}"); }

# host_mirror SUITE: the first Debian mirror this machine's apt uses for SUITE.
host_mirror() {
  local suite=$1 file
  for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$file" ] || continue
    awk -v suite="$suite" '{ sub(/\[[^]]*\]/, "") } $1 == "deb" && $3 == suite { print $2; exit }' "$file"
  done
  for file in /etc/apt/sources.list.d/*.sources; do
    [ -f "$file" ] || continue
    awk -v suite="$suite" -v RS= '
      /(^|\n)Types:[^\n]*deb([ \n]|$)/ && $0 ~ "(^|\n)Suites:[^\n]* " suite "([ \n]|$)" {
        if (match($0, /(^|\n)URIs:[ \t]*[^ \t\n]+/)) {
          uri = substr($0, RSTART, RLENGTH); sub(/.*URIs:[ \t]*/, "", uri); print uri; exit
        }
      }' "$file"
  done | head -n 1
}

# debian_mirror: the mirror this machine's own release comes from, which
# serves the other releases too. Stops with a message where there is none.
debian_mirror() {
  local suite mirror
  suite=$(host_suite)
  mirror=$(host_mirror "$suite")
  [ -n "$mirror" ] || {
    echo "no '$suite' entry in this machine's apt sources to take the Debian mirror from" >&2
    return 1
  }
  echo "$mirror"
}

# newer_stable_suite: the code name of the mirror's current stable release
# when it is newer than this machine's (where an upgrade of this machine
# leads), else nothing. Read from the mirror's Release file, so that the
# releases need not be named here.
newer_stable_suite() {
  local mirror release host_version stable_version codename
  mirror=$(debian_mirror) || return 1
  host_version=$(. /etc/os-release && echo "${VERSION_ID:-}")
  # A testing or unstable machine has no version and is newer than stable.
  [ -n "$host_version" ] || return 0
  release=$(mktemp)
  if ! /usr/lib/apt/apt-helper download-file "$mirror/dists/stable/Release" "$release" \
    >/dev/null 2>&1; then
    rm -f "$release"
    echo "cannot fetch $mirror/dists/stable/Release to learn the current stable release" >&2
    return 1
  fi
  stable_version=$(sed -n 's/^Version: //p' "$release")
  codename=$(sed -n 's/^Codename: //p' "$release")
  rm -f "$release"
  if [ -n "$codename" ] && [ "${stable_version%%.*}" -gt "${host_version%%.*}" ] 2>/dev/null; then
    echo "$codename"
  fi
}

# debootstrap_root DIR SUITE [PACKAGE,...]: a minimal root of SUITE from the
# mirror, in a PID namespace of its own so that what debootstrap starts ends
# with it; the log is DIR.log.
debootstrap_root() {
  local dir=$1 suite=$2 include=${3:-} mirror
  mirror=$(debian_mirror) || return 1
  rm -rf "$dir"
  if ! unshare --pid --fork --kill-child \
    debootstrap --variant=minbase ${include:+--include="$include"} "$suite" "$dir" "$mirror" \
    >"$dir.log" 2>&1; then
    tail -n 30 "$dir.log" >&2
    echo "debootstrap of $suite failed; the whole log is $dir.log" >&2
    return 1
  fi
}

# root_is_current DIR STAMP: whether the cached root DIR was built from
# STAMP (the suite and its packages) within the last week.
root_is_current() {
  [ -x "$1/usr/bin/bash" ] && [ "$(cat "$1.stamp" 2>/dev/null)" = "$2" ] &&
    [ -z "$(find "$1.stamp" -mtime +7)" ]
}

# overlay_root DIR LOWER: DIR/root becomes a writable overlay of LOWER, its
# changes on a tmpfs at DIR, gone with the caller's mount namespace.
overlay_root() {
  mkdir -p "$1"
  mount -t tmpfs peerlet-test "$1"
  mkdir "$1/upper" "$1/scratch" "$1/root"
  mount -t overlay overlay -o "lowerdir=$2,upperdir=$1/upper,workdir=$1/scratch" "$1/root"
}

# in_root DIR COMMAND...: runs COMMAND in DIR as its root directory, as root,
# in mount, PID, UTS and IPC namespaces of its own, with its own /proc, /run
# and /dev/shm, this machine's devices and /sys, and this machine's network
# (apt inside fetches from the mirror; the tests make their own namespaces).
# The environment is a clean one, with the proxy settings kept.
in_root() {
  local dir=$1
  shift
  local env=(HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
    LANG=C.UTF-8)
  local name
  for name in CI http_proxy https_proxy no_proxy HTTP_PROXY HTTPS_PROXY NO_PROXY; do
    [ -n "${!name:-}" ] && env+=("$name=${!name}")
  done
  cp -L /etc/resolv.conf "$dir/etc/resolv.conf" 2>/dev/null || true
  unshare --mount --pid --fork --kill-child --uts --ipc --propagation private \
    bash -c '
      set -e
      dir=$1
      shift
      mount -t proc proc "$dir/proc"
      mount --rbind /sys "$dir/sys"
      mount --rbind /dev "$dir/dev"
      mount -t tmpfs -o mode=1777 shm "$dir/dev/shm"
      mount -t tmpfs -o mode=755 run "$dir/run"
      exec chroot "$dir" env -i "$@"' in-root "$dir" "${env[@]}" "$@"
}
