# The wrk loads: keep-alive, connection-per-request and pipelined, each
# parsed into requests/s, p99 latency and error counts.
# Needs processes.sh, servers.sh, and WORK_DIR, LOAD_CPUS, DURATION,
# BENCH_DIR set by the driver.
# shellcheck shell=bash

WRK_THREADS=4
WRK_CONNECTIONS=64
PIPELINE_DEPTH=16
# Over this share of the load CPUs' time busy, the load generator, not the
# server, may have set the pace.
LOAD_BOUND_PERCENT=95

# size_wrk: wrk's threads and connections grow with the servers' CPUs, two
# threads and 32 connections for each, so a wider server is not held back by
# too few clients.
size_wrk() {
  local n
  n=$(expand_cpus "$SERVER_CPUS" | wc -l)
  WRK_THREADS=$((2 * n))
  WRK_CONNECTIONS=$((32 * n))
}

# time_waits PORT: "SERVER CLIENT", the TIME_WAIT sockets of the namespace
# on the server's side of port PORT and on the client's.
time_waits() {
  ss -tanH state time-wait | awk -v p=":$1" '
    { if (substr($3, length($3) - length(p) + 1) == p) s++; else if (substr($4, length($4) - length(p) + 1) == p) c++ }
    END { print s + 0, c + 0 }'
}

# wrk_latency_ms TEXT: wrk's latency text (such as 812.00us, 1.25ms, 2.01s)
# in milliseconds.
wrk_latency_ms() {
  awk -v t="$1" 'BEGIN {
    if (match(t, /^[0-9.]+/)) { v = substr(t, 1, RLENGTH); u = substr(t, RLENGTH + 1) } else { print "nan"; exit }
    if (u == "us") v /= 1000; else if (u == "s") v *= 1000; else if (u == "m") v *= 60000; else if (u != "ms") { print "nan"; exit }
    printf "%.3f\n", v
  }'
}

CLOCK_TICKS=$(getconf CLK_TCK)

# run_wrk NAME MODE [SECONDS]: one wrk run against server NAME. Sets WRK_RPS,
# WRK_P99_MS, WRK_REQUESTS and WRK_ERRORS: the errors are socket errors,
# replies other than 2xx/3xx, and requests answered but not logged. Also
# WRK_SERVER_CPUS, the CPUs the server kept busy on average: well under 2
# means it was starved (by other work on its CPUs) or waited; and
# WRK_STEAL_PERCENT, the share of the servers' CPUs' time the hypervisor gave
# to others. The raw output stays in WORK_DIR/wrk-NAME-MODE.txt.
run_wrk() {
  local name=$1 mode=$2 seconds=${3:-$DURATION} port out pid logged p99 ticks_before ticks_after
  local server_pids times_before times_after
  mapfile -t server_pids < <(server_pids "$name")
  port=$(server_port "$name")
  out="$WORK_DIR/wrk-$name-$mode.txt"
  local args=(-t"$WRK_THREADS" -c"$WRK_CONNECTIONS" -d"${seconds}s" --latency)
  case $mode in
    keepalive) ;;
    close) args+=(-H 'Connection: close') ;;
    pipelined) args+=(-s "$BENCH_DIR/pipeline.lua") ;;
    *) die "unknown load mode $mode" ;;
  esac
  args+=("http://127.0.0.1:$port/")
  if [ "$mode" = pipelined ]; then args+=(-- "$PIPELINE_DEPTH"); fi
  take_logged_requests "$name" >/dev/null
  local load_before load_after waits_before waits_after
  waits_before=$(time_waits "$port")
  ticks_before=$(cpu_ticks "${server_pids[@]}")
  times_before=$(cpu_times "$SERVER_CPUS")
  load_before=$(cpu_times "$LOAD_CPUS")
  timeout --kill-after=5 $((seconds + 30)) taskset -c "$LOAD_CPUS" wrk "${args[@]}" >"$out" 2>&1 &
  pid=$!
  remember_pid "$pid"
  if ! wait "$pid"; then
    forget_pid "$pid"
    die "wrk failed against $name ($mode): $(tail -3 "$out")"
  fi
  forget_pid "$pid"
  ticks_after=$(cpu_ticks "${server_pids[@]}")
  times_after=$(cpu_times "$SERVER_CPUS")
  load_after=$(cpu_times "$LOAD_CPUS")
  # WRK_LOAD_BUSY: the share of the load CPUs' time not idle.
  WRK_LOAD_BUSY=$(awk -v b="$load_before" -v a="$load_after" 'BEGIN {
    split(b, x, " "); split(a, y, " ")
    printf "%.0f", (y[1] > x[1]) ? 100 - 100 * (y[3] - x[3]) / (y[1] - x[1]) : 0
  }')
  WRK_STEAL_PERCENT=$(awk -v b="$times_before" -v a="$times_after" 'BEGIN {
    split(b, x, " "); split(a, y, " ")
    printf "%.0f", (y[1] > x[1]) ? 100 * (y[2] - x[2]) / (y[1] - x[1]) : 0
  }')
  WRK_SERVER_CPUS=$(awk -v t=$((ticks_after - ticks_before)) -v hz="$CLOCK_TICKS" -v s="$seconds" \
    'BEGIN { printf "%.2f", t / hz / s }')
  sleep 0.2 # a reply's log line follows the reply, and a connection's last packets its close
  # WRK_SERVER_TIME_WAITS: the share of the TIME_WAIT sockets the run left
  # that the server holds (it closed first), or nan when it left none.
  waits_after=$(time_waits "$port")
  WRK_SERVER_TIME_WAITS=$(awk -v b="$waits_before" -v a="$waits_after" 'BEGIN {
    split(b, x, " "); split(a, y, " "); s = y[1] - x[1]; c = y[2] - x[2]
    if (s < 0) s = 0; if (c < 0) c = 0
    if (s + c == 0) print "nan"; else printf "%.1f", 100 * s / (s + c)
  }')
  logged=$(take_logged_requests "$name")
  read -r WRK_RPS p99 WRK_REQUESTS WRK_ERRORS < <(awk -v logged="$logged" '
    /^Requests\/sec:/ { rps = $2 }
    /^ +99%/ { p99 = $2 }
    / requests in / { requests = $1 }
    /^ +Socket errors:/ { gsub(/,/, ""); errors += $4 + $6 + $8 + $10 }
    /^ +Non-2xx or 3xx responses:/ { errors += $5 }
    END {
      if (logged + 0 < requests + 0) errors += requests - logged
      printf "%s %s %d %d\n", (rps == "" ? "nan" : rps), (p99 == "" ? "nan" : p99), requests, errors
    }' "$out")
  WRK_P99_MS=$(wrk_latency_ms "$p99")
}
