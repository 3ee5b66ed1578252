#!/usr/bin/env bash
# The benchmark driver: peerlet (on each backend it can be run on), the two
# floor servers, nginx and HAProxy, all doing the same job on the same CPUs,
# in interleaved rounds of loads, then idle connections held.
# It runs inside a private network namespace that scripts/bench creates, so
# port 90 is free and every byte stays on this namespace's loopback.
#
#   run.sh --peerlet BIN --idle-clients BIN --close-clients BIN --floor-uring BIN
#          --floor-epoll BIN [--without-io-uring BIN] [--rounds N] [--duration SECONDS]
#          [--idle COUNT] [--held COUNT] [--server-cpus LIST] [--load-cpus LIST]
#          [--paced-rate PER_SERVER_CPU]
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
CLOSE_CLIENTS_BIN=
FLOOR_URING_BIN=
FLOOR_EPOLL_BIN=
WITHOUT_IO_URING_BIN=
WORK_DIR=

# The servers, in the order the first round measures them (each later round
# starts one further on): peerlet first, as the floors' replies are checked
# against its own. peerlet_epoll is added when there is a way to take
# io_uring away from peerlet.
SERVERS=(peerlet floor_uring floor_epoll nginx haproxy)
PEERLETS=(peerlet)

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
      --close-clients) CLOSE_CLIENTS_BIN=$2 ;;
      --floor-uring) FLOOR_URING_BIN=$2 ;;
      --floor-epoll) FLOOR_EPOLL_BIN=$2 ;;
      --without-io-uring) WITHOUT_IO_URING_BIN=$2 ;;
      --rounds) ROUNDS=$(number "$2" 1 50 --rounds) ;;
      --duration) DURATION=$(number "$2" 1 120 --duration) ;;
      --idle) IDLE_COUNT=$(number "$2" 1 100000 --idle) ;;
      --held) HELD_COUNT=$(number "$2" 1 100000 --held) ;;
      --server-cpus) SERVER_CPUS=$(cpu_list "$2" --server-cpus) ;;
      --load-cpus) LOAD_CPUS=$(cpu_list "$2" --load-cpus) ;;
      --paced-rate) CLOSE_PACED_PER_CPU=$(number "$2" 1 1000000 --paced-rate) ;;
      *) usage ;;
    esac
    shift 2
  done
  [ -x "$PEERLET_BIN" ] || die "no peerlet binary at '$PEERLET_BIN'"
  [ -x "$IDLE_CLIENTS_BIN" ] || die "no idle_clients binary at '$IDLE_CLIENTS_BIN'"
  [ -x "$CLOSE_CLIENTS_BIN" ] || die "no close_clients binary at '$CLOSE_CLIENTS_BIN'"
  [ -x "$FLOOR_URING_BIN" ] || die "no floor_uring binary at '$FLOOR_URING_BIN'"
  [ -x "$FLOOR_EPOLL_BIN" ] || die "no floor_epoll binary at '$FLOOR_EPOLL_BIN'"
  if [ -n "$WITHOUT_IO_URING_BIN" ]; then
    [ -x "$WITHOUT_IO_URING_BIN" ] || die "no without-io-uring binary at '$WITHOUT_IO_URING_BIN'"
    SERVERS=(peerlet peerlet_epoll floor_uring floor_epoll nginx haproxy)
    PEERLETS=(peerlet peerlet_epoll)
  fi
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
  local name
  for name in "${SERVERS[@]}"; do
    if answers "$(server_port "$name")"; then die "port $(server_port "$name") is in use"; fi
  done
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

# measure NAME MODE ROUND: one recorded load run.
measure() {
  local name=$1 mode=$2 round=$3
  run_load "$name" "$mode"
  record "$name" "${mode}_rps" "$LOAD_RPS"
  if [ "$mode" = keepalive ]; then record "$name" keepalive_p99_ms "$LOAD_P99_MS"; fi
  record "$name" steal_percent "$LOAD_STEAL_PERCENT"
  record "$name" "${mode}_load_busy" "$LOAD_BUSY"
  record "$name" "${mode}_load_gen" "$LOAD_GEN_PERCENT"
  record "$name" "${mode}_cpu_us" "$LOAD_CPU_US"
  record "$name" "${mode}_own_us" "$LOAD_OWN_US"
  record "$name" "${mode}_others" "$LOAD_OTHERS_PERCENT"
  case $mode in close*) record "$name" "${mode}_server_time_waits" "$LOAD_SERVER_TIME_WAITS" ;; esac
  record "$name" server_cpus "$LOAD_SERVER_CPUS"
  count_errors "$name" "$LOAD_ERRORS"
  # A pipelined request's latency is its batch's, and the lean client keeps
  # none, so p99 is shown for the other loads only.
  local p99
  p99=$(printf 'p99 %8.3f ms' "$LOAD_P99_MS")
  case $mode in pipelined | close_lean | close_paced) p99=$(printf '%-15s' '') ;; esac
  local waits=
  case $mode in close*) waits=", TIME_WAIT ${LOAD_SERVER_TIME_WAITS}% on the server" ;; esac
  if [ "$LOAD_ERRORS" -gt 0 ]; then waits+=" ($LOAD_ERROR_KINDS)"; fi
  if [ "$LOAD_TW_OVERFLOWS" -gt 0 ]; then
    waits+=" (the TIME_WAIT table was full for $LOAD_TW_OVERFLOWS closes)"
  fi
  printf "round %d/%d  %-22s %-11s %10.0f requests/s  %s  %6.2f server CPU us/req (own %6.2f), server busy %s CPUs, others %s%%, stolen %s%%, load CPUs busy %s%% (generator %s%%)  errors %d%s\n" \
    "$round" "$ROUNDS" "$(server_label "$name")" "$(mode_label "$mode")" "$LOAD_RPS" "$p99" "$LOAD_CPU_US" \
    "$LOAD_OWN_US" "$LOAD_SERVER_CPUS" "$LOAD_OTHERS_PERCENT" "$LOAD_STEAL_PERCENT" "$LOAD_BUSY" "$LOAD_GEN_PERCENT" "$LOAD_ERRORS" "$waits"
}

# ready_server NAME: started, its replies checked, warmed up (not recorded).
# READY_WARM_BYTES: what the checks and the warm-up added to the server's
# memory, mostly buffers and tables each loop touches once.
ready_server() {
  local started
  start_server "$1"
  # shellcheck disable=SC2046 # PIDs are plain numbers
  started=$(rss_bytes $(server_pids "$1"))
  check_reply "$1" "$(server_port "$1")"
  check_framing "$1" "$(server_port "$1")"
  run_load "$1" keepalive 1
  # shellcheck disable=SC2046
  READY_WARM_BYTES=$(($(rss_bytes $(server_pids "$1")) - started))
}

# Every server is started afresh in each round (the peerlets share port 90),
# and measured under each load in turn.
run_rounds() {
  local round name mode i count=${#SERVERS[@]}
  for ((round = 1; round <= ROUNDS; round++)); do
    # Each round starts one server further on, so that the first run of a
    # round, which may find the machine not yet settled, falls on each in
    # turn. Round 1 starts with peerlet, whose replies the floors' are
    # checked against from then on.
    for ((i = 0; i < count; i++)); do
      name=${SERVERS[(i + round - 1) % count]}
      ready_server "$name"
      for mode in "${LOAD_MODES[@]}"; do measure "$name" "$mode" "$round"; done
      stop_server "$name"
    done
    record_round_ratios
  done
}

# per_server_cpu BYTES: BYTES shared out over the server CPUs (a loop or
# worker each).
per_server_cpu() {
  awk -v b="$1" -v n="$SERVER_CPU_COUNT" 'BEGIN { if (b == "nan") print "nan"; else printf "%.0f", b / n }'
}

# Idle connections on fresh instances, so the memory baseline is a clean one.
run_idle() {
  local name keepalive share
  for name in "${SERVERS[@]}"; do
    ready_server "$name"
    idle_test "$name" "$IDLE_COUNT"
    record "$name" idle_bytes_per_conn "$IDLE_BYTES_PER_CONN"
    record "$name" idle_slope "$IDLE_SLOPE"
    record "$name" idle_fixed "$IDLE_FIXED"
    record "$name" idle_held "$IDLE_HELD"
    record "$name" warm_bytes "$READY_WARM_BYTES"
    record "$name" idle_loaded_rps "$IDLE_LOADED_RPS"
    keepalive=$(median "$name" keepalive_rps)
    share=$(ratio "$IDLE_LOADED_RPS" "$keepalive")
    count_errors "$name" $((IDLE_FAILED + IDLE_LOADED_ERRORS))
    printf "idle     %-22s %d held, %d failed: %s bytes each; %s per connection + %s fixed (%s per server CPU), %s touched by the warm-up (%s per server CPU); %.0f requests/s while held (%s of keep-alive)\n" \
      "$(server_label "$name")" "$IDLE_HELD" "$IDLE_FAILED" "$IDLE_BYTES_PER_CONN" "$IDLE_SLOPE" "$IDLE_FIXED" \
      "$(per_server_cpu "$IDLE_FIXED")" "$READY_WARM_BYTES" "$(per_server_cpu "$READY_WARM_BYTES")" "$IDLE_LOADED_RPS" "$share"
    stop_server "$name"
  done
}

# Each peerlet alone, with as many idle connections as its descriptor limit
# allows. The rate without them is the mean of a run before and one after,
# which evens out slow drift in what else the machine is doing.
run_held() {
  local name before base
  for name in "${PEERLETS[@]}"; do
    ready_server "$name"
    run_load "$name" keepalive
    before=$LOAD_RPS
    idle_test "$name" "$HELD_COUNT"
    run_load "$name" keepalive
    base=$(awk -v a="$before" -v b="$LOAD_RPS" 'BEGIN { printf "%.0f", (a + b) / 2 }')
    record "$name" held_loaded_share "$(ratio "$IDLE_LOADED_RPS" "$base")"
    record "$name" held_connections "$IDLE_HELD"
    record "$name" held_failed "$IDLE_FAILED"
    record "$name" held_bytes_per_conn "$IDLE_BYTES_PER_CONN"
    record "$name" held_slope "$IDLE_SLOPE"
    record "$name" held_fixed "$IDLE_FIXED"
    record "$name" held_rss_before "$IDLE_RSS_BEFORE"
    count_errors "$name" $((IDLE_FAILED + IDLE_LOADED_ERRORS))
    printf "held     %-22s %d held, %d failed: %s bytes each; %s per connection + %s fixed (%s per server CPU); %.0f requests/s while held, %.0f without\n" \
      "$(server_label "$name")" "$IDLE_HELD" "$IDLE_FAILED" "$IDLE_BYTES_PER_CONN" "$IDLE_SLOPE" "$IDLE_FIXED" \
      "$(per_server_cpu "$IDLE_FIXED")" "$IDLE_LOADED_RPS" "$base"
    stop_server "$name"
  done
}

main() {
  parse_args "$@"
  check_namespace
  choose_cpus
  size_load
  if [ -z "$WITHOUT_IO_URING_BIN" ]; then
    echo "note: no without-io-uring wrapper in this tree; peerlet runs once, on the backend it picks"
  fi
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
  record_errors
  print_report "$ROUNDS" "$IDLE_COUNT" "$HELD_COUNT"
  note_machine_load
}

main "$@"
