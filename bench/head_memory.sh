#!/usr/bin/env bash
# Resident memory of the service while connections hold unfinished requests,
# and 3 s after they leave: one fresh instance per scenario, in a private
# network namespace.
#   bench/head_memory.sh PEERLET_BIN HEAD_MEMORY_BIN
# HEAD_MEMORY_BIN is bench/head_memory of a build with the tests or with
# -DPEERLET_BENCH=ON (see bench/CMakeLists.txt).
# Run it through `unshare --net --map-root-user` (or as root in a fresh
# namespace): it brings up loopback and talks to 127.0.0.1:90 only.
set -euo pipefail
peerlet=$1
client=$2
ip link set lo up
ulimit -n "$(ulimit -Hn)"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-8s %6s %10s %10s %10s %10s %14s %10s %9s\n' scenario conns start_kib warm_kib \
  held_kib after_kib bytes_per_conn after/start after/warm
for run in "line 1000" "forward 1000" "chunk 1000" "idle 10000"; do
  set -- $run
  dir=$(mktemp -d)
  (cd "$dir" && "$peerlet")
  for _ in $(seq 100); do [ -s "$dir/peerlet.pid" ] && break; sleep 0.05; done
  pid=$(cat "$dir/peerlet.pid")
  for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/90) 2>/dev/null && break; sleep 0.05; done
  sleep 0.5
  read -r name count start warm held after per < <("$client" "$pid" 90 "$1" "$2")
  kill -TERM "$pid"
  for _ in $(seq 200); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
  rm -rf "$dir"
  printf '%-8s %6s %10s %10s %10s %10s %14s %10s %9s\n' "$name" "$count" "$start" "$warm" \
    "$held" "$after" "$per" "$(awk -v a="$after" -v s="$start" 'BEGIN { printf "%.2f", a / s }')" \
    "$(awk -v a="$after" -v s="$warm" 'BEGIN { printf "%.2f", a / s }')"
done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
