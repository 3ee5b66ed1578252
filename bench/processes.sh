# Keeps track of the processes the benchmark starts as its children, so the
# exit trap can stop each one by its PID, and measures resident memory.
# A child's PID cannot be reused before this shell reaps it, so a remembered
# PID always names the process that was started.
# shellcheck shell=bash

STARTED_PIDS=()

# remember_pid PID: stop_all stops it at exit, unless forget_pid came first.
remember_pid() { STARTED_PIDS+=("$1"); }

# forget_pid PID: after this shell has reaped it.
forget_pid() {
  local i
  for i in "${!STARTED_PIDS[@]}"; do
    [ "${STARTED_PIDS[$i]}" = "$1" ] && unset "STARTED_PIDS[$i]"
  done
  STARTED_PIDS=("${STARTED_PIDS[@]}")
}

# alive PID: the process exists and is not a zombie.
alive() {
  local state
  # The state follows the command name, which is in parentheses.
  state=$(sed -E 's/.*\) ([A-Za-z]).*/\1/' "/proc/$1/stat" 2>/dev/null) || return 1
  [ -n "$state" ] && [ "$state" != Z ]
}

# stop_pid PID: SIGTERM, up to 10 s for it to end, then SIGKILL. Children of
# this shell are reaped and forgotten.
stop_pid() {
  local pid=$1 i
  if alive "$pid"; then
    kill -TERM "$pid" 2>/dev/null || true
    for ((i = 0; i < 100; i++)); do
      alive "$pid" || break
      sleep 0.1
    done
    if alive "$pid"; then
      echo "warning: process $pid ignored SIGTERM for 10 s; killing it" >&2
      kill -KILL "$pid" 2>/dev/null || true
    fi
  fi
  wait "$pid" 2>/dev/null || true
  forget_pid "$pid"
}

# stop_all: stops every remembered process, newest first.
stop_all() {
  local i pids=("${STARTED_PIDS[@]}")
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    stop_pid "${pids[$i]}"
  done
}

# children_of PID: the PIDs of its direct children, one a line.
children_of() {
  cat /proc/"$1"/task/*/children 2>/dev/null | tr ' ' '\n' | grep -E '^[0-9]+$' || true
}

# rss_bytes PID...: the sum of their resident set sizes, in bytes.
rss_bytes() {
  local pid total=0 kb
  for pid in "$@"; do
    kb=$(awk '/^VmRSS:/ { print $2 }' "/proc/$pid/status" 2>/dev/null) || kb=0
    total=$((total + ${kb:-0} * 1024))
  done
  echo "$total"
}

# cpu_ticks PID...: user and system CPU time of the processes, all their
# threads included, in clock ticks.
cpu_ticks() {
  local pid total=0 ticks
  for pid in "$@"; do
    ticks=$(sed -E 's/.*\) //' "/proc/$pid/stat" 2>/dev/null | awk '{ print $12 + $13 }') || ticks=0
    total=$((total + ${ticks:-0}))
  done
  echo "$total"
}

CLOCK_TICKS=$(getconf CLK_TCK)

# descriptor_limit: the hard limit on open descriptors, as a number (an
# unlimited one as 1048576, the kernel's default ceiling).
descriptor_limit() {
  local limit
  limit=$(ulimit -Hn)
  [ "$limit" = unlimited ] && limit=1048576
  echo "$limit"
}

# cpu_times CPU_LIST: "TOTAL STEAL IDLE" ticks summed over those CPUs since
# boot. Steal is time the hypervisor ran something else while a virtual CPU
# wanted to run: the machine under the machine is busy. TOTAL is the time
# since boot on each CPU and IDLE what is neither busy (user, nice, system,
# irq, softirq) nor stolen: the kernel's own idle and iowait counts are not
# used, since a CPU whose task waits in io_uring is counted as in iowait,
# and that count may run ahead of the clock or go back.
cpu_times() {
  local cpus
  cpus=" $(expand_cpus "$1" | tr '\n' ' ')"
  awk -v cpus="$cpus" -v hz="$CLOCK_TICKS" '
    FILENAME == "/proc/uptime" { uptime = $1; next }
    $1 ~ /^cpu[0-9]+$/ && index(cpus, " " substr($1, 4) " ") {
      n++
      busy += $2 + $3 + $4 + $7 + $8
      steal += $9
    } END {
      total = n * uptime * hz
      printf "%.0f %d %.0f\n", total, steal, total - steal - busy
    }' /proc/uptime /proc/stat
}

# expand_cpus LIST: one CPU number a line (2,4-6 gives 2 4 5 6).
expand_cpus() {
  local part
  for part in ${1//,/ }; do
    if [[ $part == *-* ]]; then seq "${part%-*}" "${part#*-}"; else echo "$part"; fi
  done
}
