# The package's maintainer scripts, run by dpkg itself (dpkg -i, -r, -P) in
# each branch: a first install and an upgrade from the package that kept its
# log in /var/lib/peerlet (/peerlet-test/previous/), a removal with an
# instance started by hand and with PID files that name such an instance,
# nothing, garbage or another process, and a purge. Sourced by
# in-container.sh (systemd runs) and without-systemd.sh (it does not), after
# their own checks, with the package purged; uses their check().
# shellcheck shell=bash

new_deb=$(echo /peerlet-test/peerlet_*.deb)
previous_deb=$(echo /peerlet-test/previous/peerlet_*.deb)
log_dir=/var/log/peerlet
old_dir=/var/lib/peerlet
if [ -d /run/systemd/system ]; then under_systemd=1; else under_systemd=; fi

quietly() {  # quietly COMMAND...: its output only when it fails
  local out
  out=$("$@" 2>&1) || {
    tail -n 15 <<<"$out" | sed 's/^/  | /'
    return 1
  }
}
install_deb() { DEBIAN_FRONTEND=noninteractive quietly dpkg -i --force-confold "$1"; }
remove_package() { quietly dpkg -r peerlet; }
purge_package() { quietly dpkg -P peerlet; }
alive() { kill -0 "$1" 2>/dev/null; }
dead() { ! alive "$1"; }
# The unit's own instance out of the way, so the launch directory is free.
stop_unit() { [ -z "$under_systemd" ] || systemctl stop peerlet; }

# start_by_hand DIR: the package's binary, as user peerlet, from DIR, the
# way the README shows where no systemd runs; prints its PID.
start_by_hand() {
  (cd "$1" && env -u NOTIFY_SOCKET setpriv --reuid=peerlet --regid=peerlet --init-groups \
    --inh-caps=+net_bind_service --ambient-caps=+net_bind_service /usr/sbin/peerlet) || return 1
  wait_for 10 test -s "$1/peerlet.pid" && wait_for 10 listening_on_90 && cat "$1/peerlet.pid"
}

nothing_left() {
  gone "$log_dir" "$old_dir" /etc/logrotate.d/peerlet /usr/sbin/peerlet /lib/systemd/system/peerlet.service &&
    ! dpkg -s peerlet >/dev/null 2>&1 && nothing_runs_as_peerlet && not_listening_on_90
}

# --- configure, no previous version -----------------------------------------

first_install() {
  install_deb "$new_deb" && owned "$log_dir" peerlet:adm 2750 && gone "$old_dir" || return 1
  [ -z "$under_systemd" ] || { systemctl is-active --quiet peerlet && answers_own_address; }
}
check "dpkg -i (configure, no previous version): $log_dir is peerlet:adm 2750, nothing in $old_dir" \
  first_install

# --- configure again: what the administrator changed stays --------------------

reinstall_keeps_changes() {
  chmod 2770 "$log_dir" && echo "# changed by the administrator" >>/etc/logrotate.d/peerlet &&
    install_deb "$new_deb" && owned "$log_dir" peerlet:adm 2770 &&
    grep -q "changed by the administrator" /etc/logrotate.d/peerlet && chmod 2750 "$log_dir"
}
check "dpkg -i over itself (upgrade, configure VERSION): the directory's mode and the rule as changed" \
  reinstall_keeps_changes

# --- remove with an instance started by hand, then purge ------------------------

hand_pid=
remove_stops_hand_instance() {
  stop_unit && hand_pid=$(start_by_hand "$log_dir") && answers_own_address || return 1
  remove_package || return 1
  dead "$hand_pid" && [ "$(tail -n 1 "$log_dir/peerlet.log" | cut -d' ' -f3-)" = "Server stopped" ] || {
    echo "  still running: $hand_pid, or the log's last line is not \"Server stopped\""
    return 1
  }
}
check "dpkg -r with an instance started by hand from $log_dir: it stops" remove_stops_hand_instance
check "  the log stays" test -s "$log_dir/peerlet.log"
check "dpkg -P: nothing of the package is left" eval 'purge_package && nothing_left'

# --- remove with a PID file that names no instance of the package ---------------

other_peerlet=/tmp/peerlet-elsewhere
# pid_file_case CONTENT-KIND: a PID file naming nothing, garbage, a dead
# process, another process, or this package's binary run from elsewhere; the
# removal succeeds and ends none of them.
pid_file_case() {
  local kind=$1 pid='' content result=0
  install_deb "$new_deb" && stop_unit || return 1
  case $kind in
    nothing) content= ;;
    garbage) content="12ab -1" ;;
    a-dead-process) content=$(sh -c 'echo $$') ;;
    another-process)
      sleep 300 &
      pid=$!
      content=$pid
      ;;
    peerlet-elsewhere)
      mkdir -p "$other_peerlet" && (cd "$other_peerlet" && env -u NOTIFY_SOCKET /usr/sbin/peerlet) &&
        wait_for 10 test -s "$other_peerlet/peerlet.pid" || return 1
      pid=$(cat "$other_peerlet/peerlet.pid")
      content=$pid
      ;;
  esac
  printf '%s' "$content" >"$log_dir/peerlet.pid"
  remove_package || result=1
  if [ -n "$pid" ]; then
    alive "$pid" || {
      echo "  the removal ended process $pid"
      result=1
    }
    kill -TERM "$pid" 2>/dev/null
    wait_for 10 dead "$pid"
  fi
  purge_package && nothing_left || result=1
  return "$result"
}
for kind in nothing garbage a-dead-process another-process peerlet-elsewhere; do
  check "dpkg -r with a PID file naming $kind: it succeeds, ends nothing; the purge leaves nothing" \
    pid_file_case "$kind"
done

# --- upgrade from the package that kept the log in /var/lib/peerlet -------------

upgrade_pid=
old_log_copy=$(mktemp)
previous_installed() {
  install_deb "$previous_deb" || return 1
  echo "# changed by the administrator" >>/etc/logrotate.d/peerlet
  if [ -n "$under_systemd" ]; then
    systemctl is-active --quiet peerlet && answers_own_address
  else
    upgrade_pid=$(start_by_hand "$old_dir") && answers_own_address
  fi || return 1
  cp "$old_dir/peerlet.log" "$old_log_copy"
}
upgraded() {
  install_deb "$new_deb" || return 1
  # The old log as it was, only ever added to; the changed rule as changed.
  cmp -s "$old_log_copy" <(head -c "$(stat -c %s "$old_log_copy")" "$old_dir/peerlet.log") || {
    echo "  $old_dir/peerlet.log changed"
    return 1
  }
  grep -q "changed by the administrator" /etc/logrotate.d/peerlet && owned "$log_dir" peerlet:adm 2750 ||
    return 1
  if [ -n "$under_systemd" ]; then
    # The unit runs the new binary, in the new directory.
    systemctl is-active --quiet peerlet && answers_own_address &&
      [ "/proc/$(main_pid)/cwd" -ef "$log_dir" ] && test -s "$log_dir/peerlet.log"
  else
    # An instance started by hand goes on through the upgrade.
    alive "$upgrade_pid" && answers_own_address
  fi
}
if [ -f "$previous_deb" ]; then
  check "the previous package installed and running, its rule changed by the administrator" \
    previous_installed
  check "  dpkg -i upgrades it (configure PREVIOUS): the old log stays as it was, the rule as changed" \
    upgraded
  check "  dpkg -r stops the service (one started by hand before the upgrade too)" \
    eval 'remove_package && nothing_runs_as_peerlet && not_listening_on_90'
  check "  dpkg -P: nothing of the package is left, the old log directory neither" \
    eval 'purge_package && nothing_left'
else
  echo "FAILED: no previous package in /peerlet-test/previous"
  failed=$((failed + 1))
fi
rm -f "$old_log_copy"
