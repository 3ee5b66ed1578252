# The loads: keep-alive, connection-per-request and pipelined under wrk, and
# connection-per-request again under the bench's own lean closing client, as
# fast as it goes (close_lean) and held to CLOSE_PACED_PER_CPU new
# connections a second per server CPU (close_paced), each parsed into
# requests/s, p99 latency (wrk only) and error counts, with the CPU time the
# server and the load generator spent.
# Needs processes.sh, servers.sh, and WORK_DIR, SERVER_CPUS, LOAD_CPUS,
# DURATION, BENCH_DIR, CLOSE_CLIENTS_BIN set by the driver.
# shellcheck shell=bash

LOAD_MODES=(keepalive close close_lean close_paced pipelined)
WRK_THREADS=4
WRK_CONNECTIONS=64
CLOSE_THREADS=4
CLOSE_CONNECTIONS=256
CLOSE_SOURCES=127.0.0.10,127.0.0.11,127.0.0.12,127.0.0.13,127.0.0.14,127.0.0.15,127.0.0.16,127.0.0.17
# The paced load's rate per server CPU: the same at every width, and low
# enough for the load CPUs to give it at the widest. A server's CPU time per
# request grows as its load per CPU falls (more of its time goes to falling
# asleep and waking), so only loads at one rate per CPU compare widths.
CLOSE_PACED_PER_CPU=10000
# The lean client's bound on one run's requests, far above what a run reaches.
CLOSE_MAX_REQUESTS=100000000
PIPELINE_DEPTH=16
# At or over this share of the load CPUs' time spent by the load generator,
# it, not the server, may have set the pace.
LOAD_BOUND_PERCENT=95
SERVER_CPU_COUNT=1
LOAD_CPU_COUNT=1

# size_load: a generator thread per load CPU; wrk keeps 32 connections per
# server CPU and the lean closing client 128 (a connection spends most of its
# life connecting and closing), so a wider server is not held back by too few
# clients.
size_load() {
  SERVER_CPU_COUNT=$(expand_cpus "$SERVER_CPUS" | wc -l)
  LOAD_CPU_COUNT=$(expand_cpus "$LOAD_CPUS" | wc -l)
  WRK_THREADS=$LOAD_CPU_COUNT
  WRK_CONNECTIONS=$((32 * SERVER_CPU_COUNT))
  [ "$WRK_CONNECTIONS" -ge "$WRK_THREADS" ] || WRK_CONNECTIONS=$WRK_THREADS
  CLOSE_THREADS=$LOAD_CPU_COUNT
  CLOSE_CONNECTIONS=$((128 * SERVER_CPU_COUNT))
  [ "$CLOSE_CONNECTIONS" -ge "$CLOSE_THREADS" ] || CLOSE_CONNECTIONS=$CLOSE_THREADS
}

# mode_label MODE: how the tables name a load.
mode_label() {
  case $1 in
    keepalive) echo keep-alive ;;
    close) echo "close, wrk" ;;
    close_lean) echo "close, lean" ;;
    close_paced) echo "close, paced" ;;
    pipelined) echo pipelined ;;
  esac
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

# tw_overflows: the closes of this namespace that found its TIME_WAIT table
# full (net.ipv4.tcp_max_tw_buckets), so left no TIME_WAIT socket, since it
# was made. At a few ten thousand closes a second the table fills within a
# run, and the TIME_WAIT share covers only the closes before.
tw_overflows() {
  awk '$1 == "TcpExt:" {
    if (!header) { for (i = 2; i <= NF; i++) column[$i] = i; header = 1 }
    else { print ("TCPTimeWaitOverflow" in column) ? $(column["TCPTimeWaitOverflow"]) : 0; exit }
  }' /proc/net/netstat
}

# run_load NAME MODE [SECONDS]: one load run against server NAME. Sets
# LOAD_RPS, LOAD_P99_MS (nan for the lean client), LOAD_REQUESTS and
# LOAD_ERRORS: the errors are socket errors, wrk's timeouts (no reply within
# 2 s), replies other than 2xx/3xx, and requests answered but not logged,
# each counted in LOAD_ERROR_KINDS ("socket:N,timeout:N,status:N,unlogged:N"). Also, over the run:
#   LOAD_SERVER_CPUS     the CPUs the server's processes kept busy on average:
#                        under the server CPUs' count means it was starved (by
#                        other work on its CPUs) or waited;
#   LOAD_CPU_US          the server CPUs' busy time (not idle, not stolen) in
#                        microseconds per request: all that ran there,
#                        softirq included, and others' work on a shared machine;
#   LOAD_OWN_US          the server's processes' own CPU time per request
#                        (softirqs that run in their time included);
#   LOAD_OTHERS_PERCENT  the share of the server CPUs' time busy with
#                        anything but the server: other work on the machine,
#                        which makes the run's figures unfair to the server;
#   LOAD_STEAL_PERCENT   the share of the servers' CPUs' time the hypervisor
#                        gave to others;
#   LOAD_BUSY            the share of the load CPUs' time not idle;
#   LOAD_GEN_PERCENT     the load generator's own CPU time as a share of the
#                        load CPUs' time: at LOAD_BOUND_PERCENT or over, it was
#                        the limit;
#   LOAD_SERVER_TIME_WAITS  close modes: the share of the TIME_WAIT sockets on
#                        the server's side;
#   LOAD_TW_OVERFLOWS    the closes that found the TIME_WAIT table full.
# The raw output stays in WORK_DIR/load-NAME-MODE.txt.
run_load() {
  local name=$1 mode=$2 seconds=${3:-$DURATION} port out pid logged p99 ticks_before ticks_after
  local server_pids times_before times_after command
  mapfile -t server_pids < <(server_pids "$name")
  port=$(server_port "$name")
  out="$WORK_DIR/load-$name-$mode.txt"
  local args=(-t"$WRK_THREADS" -c"$WRK_CONNECTIONS" -d"${seconds}s" --latency)
  case $mode in
    keepalive) ;;
    close) args+=(-H 'Connection: close') ;;
    pipelined) args+=(-s "$BENCH_DIR/pipeline.lua") ;;
    close_lean | close_paced) ;;
    *) die "unknown load mode $mode" ;;
  esac
  args+=("http://127.0.0.1:$port/")
  if [ "$mode" = pipelined ]; then args+=(-- "$PIPELINE_DEPTH"); fi
  command=(wrk "${args[@]}")
  case $mode in
    close_lean | close_paced)
      command=("$CLOSE_CLIENTS_BIN" 127.0.0.1 "$port" "$CLOSE_THREADS" "$CLOSE_CONNECTIONS" "$seconds"
        "$CLOSE_MAX_REQUESTS" "$CLOSE_SOURCES")
      if [ "$mode" = close_paced ]; then command+=($((CLOSE_PACED_PER_CPU * SERVER_CPU_COUNT))); fi
      ;;
  esac
  take_logged_requests "$name" >/dev/null
  local load_before load_after waits_before waits_after
  waits_before=$(time_waits "$port")
  local overflows_before
  overflows_before=$(tw_overflows)
  ticks_before=$(cpu_ticks "${server_pids[@]}")
  times_before=$(cpu_times "$SERVER_CPUS")
  load_before=$(cpu_times "$LOAD_CPUS")
  # The time keyword reports the generator's elapsed, user and system time,
  # the last two taken from it when it is reaped.
  (
    TIMEFORMAT='%3R %3U %3S'
    time timeout --kill-after=5 $((seconds + 30)) taskset -c "$LOAD_CPUS" "${command[@]}" >"$out" 2>&1
  ) 2>"$out.times" &
  pid=$!
  remember_pid "$pid"
  if ! wait "$pid"; then
    forget_pid "$pid"
    die "the load generator failed against $name ($mode): $(tail -3 "$out")"
  fi
  forget_pid "$pid"
  ticks_after=$(cpu_ticks "${server_pids[@]}")
  times_after=$(cpu_times "$SERVER_CPUS")
  load_after=$(cpu_times "$LOAD_CPUS")
  LOAD_BUSY=$(awk -v b="$load_before" -v a="$load_after" 'BEGIN {
    split(b, x, " "); split(a, y, " ")
    printf "%.0f", (y[1] > x[1]) ? 100 - 100 * (y[3] - x[3]) / (y[1] - x[1]) : 0
  }')
  LOAD_GEN_PERCENT=$(awk -v n="$LOAD_CPU_COUNT" '
    NF == 3 && $1 > 0 { printf "%.0f", 100 * ($2 + $3) / (n * $1); done = 1 } END { if (!done) print "nan" }' "$out.times")
  LOAD_STEAL_PERCENT=$(awk -v b="$times_before" -v a="$times_after" 'BEGIN {
    split(b, x, " "); split(a, y, " ")
    printf "%.0f", (y[1] > x[1]) ? 100 * (y[2] - x[2]) / (y[1] - x[1]) : 0
  }')
  LOAD_SERVER_CPUS=$(awk -v t=$((ticks_after - ticks_before)) -v hz="$CLOCK_TICKS" -v s="$seconds" \
    'BEGIN { printf "%.2f", t / hz / s }')
  sleep 0.2 # a reply's log line follows the reply, and a connection's last packets its close
  # LOAD_SERVER_TIME_WAITS: the share of the TIME_WAIT sockets the run left
  # that the server holds (it closed first), or nan when it left none.
  waits_after=$(time_waits "$port")
  LOAD_TW_OVERFLOWS=$(($(tw_overflows) - overflows_before))
  LOAD_SERVER_TIME_WAITS=$(awk -v b="$waits_before" -v a="$waits_after" 'BEGIN {
    split(b, x, " "); split(a, y, " "); s = y[1] - x[1]; c = y[2] - x[2]
    if (s < 0) s = 0; if (c < 0) c = 0
    if (s + c == 0) print "nan"; else printf "%.1f", 100 * s / (s + c)
  }')
  logged=$(take_logged_requests "$name")
  read -r LOAD_RPS p99 LOAD_REQUESTS LOAD_ERRORS LOAD_ERROR_KINDS < <(awk -v logged="$logged" '
    /^Requests\/sec:/ { rps = $2 }
    /^ +99%/ { p99 = $2 }
    / requests in / { requests = $1 }
    /^ +Socket errors:/ { gsub(/,/, ""); sockets += $4 + $6 + $8; timeouts += $10 }
    /^ +Non-2xx or 3xx responses:/ { status += $5 }
    /^requests [0-9]+ errors [0-9]+ seconds / { requests = $2; sockets += $4; if ($6 > 0) rps = $2 / $6 }
    END {
      unlogged = (logged + 0 < requests + 0) ? requests - logged : 0
      errors = sockets + timeouts + status + unlogged
      kinds = sprintf("socket:%d,timeout:%d,status:%d,unlogged:%d", sockets, timeouts, status, unlogged)
      printf "%s %s %d %d %s\n", (rps == "" ? "nan" : rps), (p99 == "" ? "nan" : p99), requests, errors, kinds
    }' "$out")
  LOAD_P99_MS=$(wrk_latency_ms "$p99")
  LOAD_CPU_US=$(awk -v b="$times_before" -v a="$times_after" -v r="$LOAD_REQUESTS" -v hz="$CLOCK_TICKS" 'BEGIN {
    split(b, x, " "); split(a, y, " ")
    busy = (y[1] - x[1]) - (y[2] - x[2]) - (y[3] - x[3])
    if (r + 0 > 0) printf "%.2f", busy / hz * 1e6 / r; else print "nan"
  }')
  LOAD_OTHERS_PERCENT=$(awk -v b="$times_before" -v a="$times_after" -v t=$((ticks_after - ticks_before)) 'BEGIN {
    split(b, x, " "); split(a, y, " ")
    total = y[1] - x[1]; busy = total - (y[2] - x[2]) - (y[3] - x[3]) - t
    if (busy < 0) busy = 0
    if (total > 0) printf "%.0f", 100 * busy / total; else print "nan"
  }')
  LOAD_OWN_US=$(awk -v t=$((ticks_after - ticks_before)) -v r="$LOAD_REQUESTS" -v hz="$CLOCK_TICKS" \
    'BEGIN { if (r + 0 > 0) printf "%.2f", t / hz * 1e6 / r; else print "nan" }')
}
