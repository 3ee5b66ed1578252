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

passed=0
failed=0
check() {  # check NAME COMMAND...: runs COMMAND, counts and reports it
  local name=$1
  shift
  if "$@"; then
    echo "ok: $name"
    passed=$((passed + 1))
  else
    echo "FAILED: $name"
    failed=$((failed + 1))
  fi
}

main_pid() { systemctl show --property=MainPID --value peerlet; }

# Port 90 (0x005A) in state LISTEN (0A) on any address.
listening_on_90() { awk '$2 ~ /:005A$/ && $4 == "0A" { found = 1 } END { exit !found }' /proc/net/tcp /proc/net/tcp6; }
not_listening_on_90() { ! listening_on_90; }

# GET / answers with the caller's own address: 127.0.0.1 and curl's port.
answers_own_address() {
  local out body port
  out=$(curl -sS --max-time 5 -w '%{local_port}' http://127.0.0.1:90/) || return 1
  body=${out%$'\n'*}
  port=${out##*$'\n'}
  [ "$body" = "127.0.0.1:$port" ] || {
    echo "  answer '$body', expected 127.0.0.1:$port"
    return 1
  }
}

owned() {  # owned PATH OWNER:GROUP MODE
  [ "$(stat -c '%U:%G %a' "$1")" = "$2 $3" ] || {
    echo "  $1 is $(stat -c '%U:%G %a' "$1"), expected $2 $3"
    return 1
  }
}

gone() {
  local path
  for path in "$@"; do
    [ -e "$path" ] || [ -L "$path" ] && {
      echo "  left behind: $path"
      return 1
    }
  done
  return 0
}

# apt install of the package under test, and apt purge; apt's output only
# when it fails.
install_package() {
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends /peerlet-test/peerlet_*.deb \
    >/tmp/apt-install.log 2>&1 || {
    tail -n 20 /tmp/apt-install.log
    return 1
  }
}
purged() {
  DEBIAN_FRONTEND=noninteractive apt-get purge -y -q peerlet >/tmp/apt-purge.log 2>&1 || {
    tail -n 20 /tmp/apt-purge.log
    return 1
  }
}
