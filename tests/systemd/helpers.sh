# Shared by the scripts that run inside the test container.
# shellcheck shell=bash

wait_for() {  # wait_for SECONDS COMMAND...: until COMMAND succeeds, at most SECONDS
  local until=$((SECONDS + $1))
  shift
  until "$@"; do
    [ "$SECONDS" -ge "$until" ] && return 1
    sleep 0.1
  done
}

# Succeeds when no process runs as user peerlet; names one that does.
nothing_runs_as_peerlet() {
  local uid status
  uid=$(id -u peerlet) || return 1
  for status in /proc/[0-9]*/status; do
    [ "$(awk '$1 == "Uid:" { print $2 }' "$status" 2>/dev/null)" = "$uid" ] && {
      echo "  still running: $status"
      return 1
    }
  done
  return 0
}
