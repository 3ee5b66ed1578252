#!/usr/bin/env bash
# The checks of scripts/test-systemd, run inside a Debian root booted with
# systemd, with a private network: the package at /peerlet-test/*.deb is
# installed, the service checked as it runs, restarts, rotates its log and
# runs out of descriptors, meets a stale PID file and a taken port, and the
# package purged. Every wait is bounded.
# Prints one line per check and closes with "booted: N passed, M failed";
# the exit status is the number of failed checks (at most 100).
set -uo pipefail
source "$(dirname "$0")/helpers.sh"

service_log=/var/log/peerlet/peerlet.log
dropins=/etc/systemd/system/peerlet.service.d

status_field() { awk -v key="$2:" '$1 == key { print $2 }' "/proc/$1/status"; }
descriptors() { ls -l "/proc/$1/fd" 2>/dev/null; }

# The main process: user peerlet, and no capability but CAP_NET_BIND_SERVICE
# (bit 10) in its effective, permitted, ambient and bounding sets.
runs_as_peerlet_with_bind_capability_only() {
  local pid uid
  pid=$(main_pid)
  uid=$(id -u peerlet) || return 1
  [ "$(status_field "$pid" Uid)" = "$uid" ] || {
    echo "  runs as uid $(status_field "$pid" Uid), peerlet is $uid"
    return 1
  }
  local set
  for set in CapEff CapPrm CapAmb CapBnd; do
    [ "$(status_field "$pid" "$set")" = 0000000000000400 ] || {
      echo "  $set is $(status_field "$pid" "$set")"
      return 1
    }
  done
}

# The backend by the main process's descriptors: io_uring loops hold rings
# (and epoll sets beside them), epoll loops epoll sets and no ring.
on_backend() {  # on_backend io_uring|epoll
  local fds
  fds=$(descriptors "$(main_pid)")
  case $1 in
    io_uring) grep -q 'anon_inode:\[io_uring\]' <<<"$fds" ;;
    epoll) grep -q 'anon_inode:\[eventpoll\]' <<<"$fds" && ! grep -q 'anon_inode:\[io_uring\]' <<<"$fds" ;;
  esac || {
    echo "  not on $1; its descriptors:"
    grep anon_inode <<<"$fds" | awk '{ print $NF }' | sort | uniq -c | sed 's/^/   /'
    return 1
  }
}

set_dropin() {  # set_dropin NAME TEXT: a drop-in for the unit, then restart
  mkdir -p "$dropins"
  printf '[Service]\n%s\n' "$2" >"$dropins/$1.conf"
  systemctl daemon-reload && systemctl restart peerlet
}

remove_dropin() {
  rm -f "$dropins/$1.conf"
  systemctl daemon-reload && systemctl restart peerlet
}

# --- install --------------------------------------------------------------

check "apt install ./peerlet_*.deb" install_package
check "the service is active when the install ends" systemctl is-active --quiet peerlet
check "it runs as user peerlet with CAP_NET_BIND_SERVICE only" runs_as_peerlet_with_bind_capability_only
check "GET / answers the caller's own address" answers_own_address
check "it runs on io_uring" on_backend io_uring

# The log directory as Debian daemons' are: group adm reads the log.
check "/var/log/peerlet is peerlet:adm 2750, the log in it peerlet:adm 640" \
  eval 'owned /var/log/peerlet peerlet:adm 2750 && owned "$service_log" peerlet:adm 640'

# --- io_uring taken away --------------------------------------------------

check "with io_uring_setup filtered out it starts" set_dropin no-io-uring "SystemCallFilter=~io_uring_setup"
check "  and runs on epoll" on_backend epoll
check "  and answers" answers_own_address
check "without the filter it starts again" remove_dropin no-io-uring
check "  on io_uring" on_backend io_uring
check "  and answers" answers_own_address

# --- stop -----------------------------------------------------------------

stopped_in_order() {
  systemctl stop peerlet || return 1
  ! systemctl is-active --quiet peerlet && [ "$(tail -n 1 "$service_log" | cut -d' ' -f3-)" = "Server stopped" ] || {
    echo "  last log line: $(tail -n 1 "$service_log")"
    return 1
  }
}
check "systemctl stop logs \"Server stopped\"" stopped_in_order
check "  and frees port 90" wait_for 5 not_listening_on_90
systemctl start peerlet

# --- restarts under load --------------------------------------------------

# client_loop DIR: asks until DIR/stop appears (at most 20000 requests),
# counting answers that are right, wrong, or missing (the connection refused
# or closed while the service restarts).
client_loop() {
  local dir=$1 n out body port right=0 wrong=0 missing=0
  for ((n = 0; n < 20000; n++)); do
    [ -e "$dir/stop" ] && break
    if out=$(curl -s --max-time 5 -w '%{local_port}' http://127.0.0.1:90/); then
      body=${out%$'\n'*}
      port=${out##*$'\n'}
      if [ "$body" = "127.0.0.1:$port" ]; then
        right=$((right + 1))
      else
        wrong=$((wrong + 1))
        echo "$body" >>"$dir/wrong"
      fi
    else
      missing=$((missing + 1))
    fi
    echo "$right $wrong $missing" >"$dir/counts.new" && mv "$dir/counts.new" "$dir/counts"
  done
}

restarts_while_asked() {
  local dir pid i comes_up=0
  dir=$(mktemp -d)
  echo "0 0 0" >"$dir/counts"
  client_loop "$dir" &
  pid=$!
  for ((i = 0; i < 20; i++)); do
    # The restart returns once the service serves: the next request is answered.
    systemctl restart peerlet && answers_own_address && comes_up=$((comes_up + 1))
  done
  touch "$dir/stop"
  wait "$pid"
  read -r right wrong missing <"$dir/counts"
  echo "  $comes_up of 20 restarts came up; answers: $right right, $wrong wrong, $missing refused or cut"
  [ "$comes_up" -eq 20 ] && [ "$wrong" -eq 0 ] && [ "$right" -gt 0 ]
}
check "20 restarts while a client asks: each answers as soon as it returns, no answer wrong" \
  restarts_while_asked

# --- log rotation -----------------------------------------------------------

# Numbered requests (X-Real-Ip: req-N), each answered with its own name,
# until DIR/stop appears; DIR/answered holds how many were.
numbered_client() {
  local dir=$1 n
  for ((n = 0; n < 20000; n++)); do
    [ -e "$dir/stop" ] && break
    [ "$(curl -s --max-time 5 -H "X-Real-Ip: req-$n" http://127.0.0.1:90/)" = "req-$n" ] || {
      echo "  request $n got no right answer"
      break
    }
    echo $((n + 1)) >"$dir/answered.new" && mv "$dir/answered.new" "$dir/answered"
  done
}

answered_at_least() { [ "$(cat "$1/answered" 2>/dev/null || echo 0)" -ge "$2" ]; }
logged() { grep -q "Handled request from req-$2\$" "$service_log"; }

rotation_keeps_every_line_once() {
  local dir pid before total lines n missing=0 doubled=0
  dir=$(mktemp -d)
  numbered_client "$dir" &
  pid=$!
  wait_for 30 answered_at_least "$dir" 100 || { touch "$dir/stop"; wait "$pid"; return 1; }
  before=$(cat "$dir/answered")
  logrotate -f /etc/logrotate.d/peerlet || echo "  logrotate failed"
  wait_for 30 answered_at_least "$dir" $((before + 100))
  touch "$dir/stop"
  wait "$pid"
  total=$(cat "$dir/answered")
  wait_for 5 logged "$dir" $((total - 1)) || echo "  the last request's line never came"
  lines=$(cat "$service_log.1" "$service_log" | grep -o 'Handled request from req-[0-9]*$' | sort | uniq -c)
  for ((n = 0; n < total; n++)); do
    case $(awk -v name="req-$n" '$5 == name { print $1 }' <<<"$lines") in
      1) ;;
      "") missing=$((missing + 1)) ;;
      *) doubled=$((doubled + 1)) ;;
    esac
  done
  echo "  $total requests, rotated after $before: $missing lines lost, $doubled doubled"
  [ -s "$service_log.1" ] && ! grep -q "Server started" "$service_log" || echo "  the log was not rotated"
  [ "$missing" -eq 0 ] && [ "$doubled" -eq 0 ] && [ "$total" -ge $((before + 100)) ] &&
    [ -s "$service_log.1" ] && ! grep -q "Server started" "$service_log"
}
check "logrotate -f while a client asks: no line lost or doubled" rotation_keeps_every_line_once
check "  the service is still active" systemctl is-active --quiet peerlet
check "  the copy is peerlet:adm 640 like the log" owned "$service_log.1" peerlet:adm 640

# --- descriptor exhaustion --------------------------------------------------

# hold_connections COUNT DIR: opens COUNT connections to port 90 and holds
# them until DIR/stop appears (at most 60 s).
hold_connections() {
  local i fd
  for ((i = 0; i < $1; i++)); do
    # shellcheck disable=SC2034 # each connection stays open, unnamed, until the function ends
    exec {fd}<>/dev/tcp/127.0.0.1/90 || break
  done
  echo "$i" >"$2/held"
  wait_for 60 test -e "$2/stop"
}

# What the service holds once started, four descriptors per loop (a loop per
# CPU) and a few of its own, and room for a few dozen clients: far fewer
# than the clients below.
few_descriptors=$((4 * $(nproc) + 40))

backs_off_and_recovers() {
  local dir pid before logged_before result=0
  set_dropin few-descriptors "LimitNOFILE=$few_descriptors" || return 1
  before=$(main_pid)
  logged_before=$(stat -c %s "$service_log")
  dir=$(mktemp -d)
  hold_connections 200 "$dir" &
  pid=$!
  wait_for 30 test -s "$dir/held"
  if ! wait_for 10 bash -c "tail -c +$((logged_before + 1)) $service_log | grep -q 'Accept error: .*retrying in'"; then
    echo "  no back-off in the log"
    result=1
  fi
  if ! systemctl is-active --quiet peerlet || [ "$(main_pid)" != "$before" ]; then
    echo "  the service did not survive"
    result=1
  fi
  touch "$dir/stop"
  wait "$pid"
  echo "  held $(cat "$dir/held") connections against a limit of $few_descriptors descriptors"
  if ! wait_for 15 answers_own_address || [ "$(main_pid)" != "$before" ]; then
    echo "  no answer from the same process once the clients left"
    result=1
  fi
  return "$result"
}
check "out of descriptors (LimitNOFILE=$few_descriptors, 200 clients): backs off, keeps running, serves again" \
  backs_off_and_recovers
remove_dropin few-descriptors
rmdir "$dropins" 2>/dev/null

# Every start so far counted against the unit's start limit; what follows
# starts it again, more than the limit allows in its interval.
systemctl reset-failed peerlet

# --- a stale PID file -------------------------------------------------------

# The PID file is the service's own lock: the manager never reads it, so
# whatever a crash left there cannot mislead it. The main process's program
# is compared as a file, not by its path: the unit's mount namespace may show
# the path as the machine below the container sees it.
dead_pid() { sh -c 'echo $$'; }
starts_over_stale_pid_file() {  # starts_over_stale_pid_file CONTENT
  local pidfile=/var/log/peerlet/peerlet.pid pid
  systemctl stop peerlet || return 1
  printf '%s' "$1" >"$pidfile" && chown peerlet:adm "$pidfile" || return 1
  systemctl start peerlet || return 1
  answers_own_address || return 1
  pid=$(main_pid)
  [ "$pid" != 1 ] && [ "$(cat "$pidfile")" = "$pid" ] &&
    [ "/proc/$pid/exe" -ef /usr/sbin/peerlet ] || {
    echo "  main PID $pid, PID file $(cat "$pidfile"), running $(readlink "/proc/$pid/exe")"
    return 1
  }
}
for content in 1 "$(dead_pid)" garbage ""; do
  check "a stale PID file holding '$content': the start answers at once, main PID the service's" \
    starts_over_stale_pid_file "$content"
done

# --- port 90 taken ----------------------------------------------------------

bind_error="Error starting server: listen tcp :90: bind: Address already in use"
unit_failed() { [ "$(systemctl show --property=ActiveState --value peerlet)" = failed ]; }
restarts() { systemctl show --property=NRestarts --value peerlet; }
other=/tmp/other-instance
other_instance_gone() { [ ! -e "$other/peerlet.pid" ]; }

# Another instance, started by hand elsewhere, holds port 90.
start_other_instance() {
  systemctl stop peerlet && mkdir -p "$other" && (cd "$other" && /usr/sbin/peerlet) &&
    wait_for 10 listening_on_90
}
start_fails_with_its_error() {
  systemctl start peerlet && {
    echo "  systemctl start succeeded"
    return 1
  }
  # systemctl status fails for a unit that is not active, so its text is
  # taken first. The journal takes its lines in its own time. (grep reads
  # all: under pipefail, one that quits at the first match fails the pipe.)
  local status
  status=$(systemctl status --no-pager peerlet)
  grep -F "Status: \"$bind_error\"" <<<"$status" >/dev/null &&
    wait_for 10 eval 'journalctl -u peerlet -o cat | grep -xF "$bind_error" >/dev/null' || {
    systemctl status --no-pager -n 5 peerlet | sed 's/^/  | /'
    return 1
  }
}
crash_loop_ends() {
  local started=$SECONDS count
  wait_for 150 unit_failed || {
    echo "  still $(systemctl is-active peerlet) after $((SECONDS - started)) s, $(restarts) restarts"
    return 1
  }
  count=$(restarts)
  echo "  failed $((SECONDS - started)) s after the first failed start, after $count restarts"
  journalctl -u peerlet -o cat | grep "Start request repeated too quickly" >/dev/null || {
    echo "  no start limit in the journal"
    return 1
  }
  # No retry follows: the count and the state stay.
  sleep 3
  unit_failed && [ "$(restarts)" = "$count" ]
}
check "port 90 taken by an instance started by hand: it runs" start_other_instance
check "  systemctl start fails, its status and the journal have the service's error" \
  start_fails_with_its_error
check "  the restarts end: the unit is failed, by its start limit, and stays so" crash_loop_ends
kill -TERM "$(cat "$other/peerlet.pid")"
wait_for 10 other_instance_gone
systemctl reset-failed peerlet
check "  once the port is free, systemctl start serves again" \
  eval 'systemctl start peerlet && answers_own_address'

# --- the journal --------------------------------------------------------------

# From the install on, the manager never had to guess the main process.
no_main_process_warnings() {
  ! journalctl -u peerlet -o cat | grep -iE 'PID file|PID from file|refusing|not our child|only permitted for main PID'
}
check "no warning about the PID file or the main process in the journal" no_main_process_warnings

# --- purge ------------------------------------------------------------------

nothing_of_peerlet_runs() { nothing_runs_as_peerlet && not_listening_on_90; }
check "apt purge peerlet" purged
check "  leaves nothing running" nothing_of_peerlet_runs
check "  removes the unit, its enablement, the log rotation rule and /var/log/peerlet" \
  gone /lib/systemd/system/peerlet.service /etc/systemd/system/multi-user.target.wants/peerlet.service \
  /etc/logrotate.d/peerlet /var/log/peerlet /var/lib/peerlet /usr/sbin/peerlet
check "  and systemd knows the unit no more" bash -c '! systemctl cat peerlet >/dev/null 2>&1'

# --- the maintainer scripts, branch by branch ----------------------------------

source "$(dirname "$0")/maintainer-scripts.sh"

echo "booted: $passed passed, $failed failed"
exit $((failed > 100 ? 100 : failed))
