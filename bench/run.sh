#!/usr/bin/env bash
# The benchmark driver: peerlet against nginx doing the same job on the same
# 2 CPUs, interleaved rounds of wrk loads, then idle connections held.
# It runs inside a private network namespace that scripts/bench creates, so
# port 90 is free and every byte stays on this namespace's loopback.
#
#   run.sh --peerlet BIN --idle-clients BIN [--rounds N] [--duration SECONDS]
#          [--idle COUNT] [--held COUNT] [--server-cpus LIST] [--load-cpus LIST]
set -euo pipefail

BENCH_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=bench/processes.sh
source "$BENCH_DIR/processes.sh"
# shellcheck source=bench/servers.sh
source "$BENCH_DIR/servers.sh"
# shellcheck source=bench/load.sh
source "$BENCH_DIR/load.sh"
# shellcheck source=bench/idle.sh
source "$BENCH_DIR/idle.sh"
# shellcheck source=bench/report.sh
source "$BENCH_DIR/report.sh"

ROUNDS=3
DURATION=5
IDLE_COUNT=10000
HELD_COUNT=19900
SERVER_CPUS=
LOAD_CPUS=
PEERLET_BIN=
IDLE_CLIENTS_BIN=
WORK_DIR=

usage() {
  sed -n '/^#   run.sh/,/^set /p' "${BASH_SOURCE[0]}" | sed '$d; s/^#//' >&2
  exit 1
}

# number VALUE MIN MAX NAME: VALUE when it is a whole number in MIN..MAX.
number() {
  if ! [[ $1 =~ ^[0-9]+$ ]] || [ "$1" -lt "$2" ] || [ "$1" -gt "$3" ]; then
    die "$4 must be a whole number from $2 to $3, not '$1'"
  fi
  echo $((10#$1))
}

cpu_list() {
  [[ $1 =~ ^[0-9]+(-[0-9]+)?(,[0-9]+(-[0-9]+)?)*$ ]] || die "$2 must be a CPU list such as 2,3 or 4-7, not '$1'"
  echo "$1"
}

parse_args() {
  while [ $# -gt 0 ]; do
    [ $# -ge 2 ] || usage
    case $1 in
      --peerlet) PEERLET_BIN=$2 ;;
      --idle-clients) IDLE_CLIENTS_BIN=$2 ;;
      --rounds) ROUNDS=$(number "$2" 1 50 --rounds) ;;
      --duration) DURATION=$(number "$2" 1 120 --duration) ;;
      --idle) IDLE_COUNT=$(number "$2" 1 100000 --idle) ;;
      --held) HELD_COUNT=$(number "$2" 1 100000 --held) ;;
      --server-cpus) SERVER_CPUS=$(cpu_list "$2" --server-cpus) ;;
      --load-cpus) LOAD_CPUS=$(cpu_list "$2" --load-cpus) ;;
      *) usage ;;
    esac
    shift 2
  done
  [ -x "$PEERLET_BIN" ] || die "no peerlet binary at '$PEERLET_BIN'"
  [ -x "$IDLE_CLIENTS_BIN" ] || die "no idle_clients binary at '$IDLE_CLIENTS_BIN'"
}

# choose_cpus: unless given, the servers get the last 2 CPUs this process may
# use and the load generator the (up to 4) before them.
choose_cpus() {
  local allowed n load=()
  mapfile -t allowed < <(expand_cpus "$(taskset -pc $$ | sed 's/.*: //')")
  n=${#allowed[@]}
  if [ -z "$SERVER_CPUS" ]; then
    if [ "$n" -ge 2 ]; then
      SERVER_CPUS="${allowed[n - 2]},${allowed[n - 1]}"
    else
      SERVER_CPUS=${allowed[0]}
    fi
  fi
  if [ -z "$LOAD_CPUS" ]; then
    if [ "$n" -ge 3 ]; then
      local i first=$((n > 6 ? n - 6 : 0))
      for ((i = first; i < n - 2; i++)); do load+=("${allowed[i]}"); done
      LOAD_CPUS=$(
        IFS=,
        echo "${load[*]}"
      )
    else
      LOAD_CPUS=$SERVER_CPUS
      echo "note: fewer than 3 CPUs; the load generator shares the servers' CPUs" >&2
    fi
  fi
}

# The namespace must be a fresh one: loopback only, nothing on our ports.
check_namespace() {
  [ "${PEERLET_BENCH_NAMESPACE:-}" = 1 ] || die "run the benchmark through scripts/bench"
  ip link set lo up || die "cannot bring up loopback"
  [ "$(ip -o link show | wc -l)" -eq 1 ] || die "the network namespace has more than loopback"
  if answers "$PEERLET_PORT" || answers "$NGINX_PORT"; then die "ports $PEERLET_PORT/$NGINX_PORT are in use"; fi
}

# Other work on the machine shares the servers' CPUs and makes the figures
# noisy; say so, so a reader can judge them.
note_machine_load() {
  local load cpus
  read -r load _ </proc/loadavg
  cpus=$(nproc --all)
  echo "load average $load on $cpus CPUs$(awk -v l="$load" -v c="$cpus" 'BEGIN { if (l > c / 4) print ": the machine is busy, figures are noisy; more --rounds help" }')"
}

cleanup() {
  stop_stray_peerlets
  stop_all
  if [ -n "$WORK_DIR" ]; then rm -rf "$WORK_DIR"; fi
}

ERRORS_peerlet=0
ERRORS_nginx=0

# measure NAME MODE ROUND: one recorded load run.
measure() {
  local name=$1 mode=$2 round=$3
  run_wrk "$name" "$mode"
  record "$name" "${mode}_rps" "$WRK_RPS"
  if [ "$mode" = keepalive ]; then record "$name" keepalive_p99_ms "$WRK_P99_MS"; fi
  local var="ERRORS_$name"
  printf -v "$var" %d $((${!var} + WRK_ERRORS))
  # A pipelined request's latency is its batch's, so no p99 is shown for it.
  local p99
  p99=$(printf 'p99 %8.3f ms' "$WRK_P99_MS")
  if [ "$mode" = pipelined ]; then p99=$(printf '%-16s' ''); fi
  printf "round %d/%d  %-8s %-10s %10.0f requests/s  %s  server CPUs busy %s, stolen %s%%  errors %d\n" \
    "$round" "$ROUNDS" "$name" "$mode" "$WRK_RPS" "$p99" "$WRK_SERVER_CPUS" "$WRK_STEAL_PERCENT" "$WRK_ERRORS"
}

run_rounds() {
  local round name mode
  start_peerlet
  start_nginx
  for name in peerlet nginx; do
    check_reply "$name" "$(server_port "$name")"
    run_wrk "$name" keepalive 1 # warm-up, not recorded
  done
  for ((round = 1; round <= ROUNDS; round++)); do
    for name in peerlet nginx; do
      check_reply "$name" "$(server_port "$name")"
      for mode in keepalive close pipelined; do measure "$name" "$mode" "$round"; done
    done
    record_round_ratios
  done
  stop_peerlet
  stop_nginx
}

# Idle connections on fresh instances, so the memory baseline is a clean one.
run_idle() {
  local name keepalive share
  start_peerlet
  start_nginx
  for name in peerlet nginx; do
    check_reply "$name" "$(server_port "$name")"
    run_wrk "$name" keepalive 1
    idle_test "$name" "$IDLE_COUNT"
    record "$name" idle_bytes_per_conn "$IDLE_BYTES_PER_CONN"
    record "$name" idle_loaded_rps "$IDLE_LOADED_RPS"
    keepalive=$(median "$name" keepalive_rps)
    share=$(ratio "$IDLE_LOADED_RPS" "$keepalive")
    record "$name" idle_loaded_share "$share"
    local var="ERRORS_$name"
    printf -v "$var" %d $((${!var} + IDLE_FAILED + IDLE_LOADED_ERRORS))
    printf "idle     %-8s %d held, %d failed: %s bytes each; %.0f requests/s while held (%s of keep-alive)\n" \
      "$name" "$IDLE_HELD" "$IDLE_FAILED" "$IDLE_BYTES_PER_CONN" "$IDLE_LOADED_RPS" "$share"
  done
  stop_peerlet
  stop_nginx
}

# peerlet alone, with as many idle connections as its descriptor limit allows.
# The rate without them is the mean of a run before and one after, which
# evens out slow drift in what else the machine is doing.
run_held() {
  local before base
  start_peerlet
  check_reply peerlet "$PEERLET_PORT"
  run_wrk peerlet keepalive 1
  run_wrk peerlet keepalive
  before=$WRK_RPS
  idle_test peerlet "$HELD_COUNT"
  run_wrk peerlet keepalive
  base=$(awk -v a="$before" -v b="$WRK_RPS" 'BEGIN { printf "%.0f", (a + b) / 2 }')
  record peerlet held_base_rps "$base"
  record peerlet held_loaded_rps "$IDLE_LOADED_RPS"
  record peerlet held_connections "$IDLE_HELD"
  record peerlet held_failed "$IDLE_FAILED"
  record peerlet held_bytes_per_conn "$IDLE_BYTES_PER_CONN"
  record peerlet held_rss_before "$IDLE_RSS_BEFORE"
  ERRORS_peerlet=$((ERRORS_peerlet + IDLE_FAILED + IDLE_LOADED_ERRORS))
  printf "held     peerlet  %d held, %d failed: %s bytes each; %.0f requests/s while held, %.0f without\n" \
    "$IDLE_HELD" "$IDLE_FAILED" "$IDLE_BYTES_PER_CONN" "$IDLE_LOADED_RPS" "$base"
  stop_peerlet
}

main() {
  parse_args "$@"
  check_namespace
  choose_cpus
  trap cleanup EXIT
  trap 'exit 130' INT TERM
  WORK_DIR=$(mktemp -d /tmp/peerlet-bench.XXXXXX)
  RESULTS_FILE=$WORK_DIR/results
  : >"$RESULTS_FILE"
  echo "servers on CPUs $SERVER_CPUS, load on CPUs $LOAD_CPUS; $ROUNDS rounds of ${DURATION}s runs"
  note_machine_load
  run_rounds
  run_idle
  run_held
  record peerlet errors_total "$ERRORS_peerlet"
  record nginx errors_total "$ERRORS_nginx"
  print_report "$ROUNDS" "$IDLE_COUNT" "$HELD_COUNT"
  note_machine_load
}

main "$@"
