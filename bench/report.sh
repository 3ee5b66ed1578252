# Figures of a run: recorded one a line as "KEY METRIC VALUE" in RESULTS_FILE
# (KEY being a server's name, or "ratio:PEERLET:REFERENCE" for a round's
# ratio of one peerlet to a reference server), then reduced to medians and
# printed as tables and closing "summary:" and "cpu-us:" lines.
# Needs servers.sh, and RESULTS_FILE, SERVERS, PEERLETS set by the driver.
# shellcheck shell=bash

# The servers peerlet is held against in the targets.
REFERENCES=(floor_uring nginx peerlet_epoll haproxy)
ROUND_METRICS=(keepalive_rps keepalive_p99_ms close_rps close_lean_rps pipelined_rps)

# record KEY METRIC VALUE
record() { echo "$1 $2 $3" >>"$RESULTS_FILE"; }

# count_errors NAME COUNT: errors seen in one measurement of server NAME.
count_errors() { record "$1" errors "$2"; }

# record_errors: each server's errors over all its runs, as errors_total.
record_errors() {
  local name
  for name in "${SERVERS[@]}"; do
    record "$name" errors_total "$(awk -v k="$name" '$1 == k && $2 == "errors" { n += $3 } END { print n + 0 }' "$RESULTS_FILE")"
  done
}

# median KEY METRIC: the median of the recorded values, or nan.
median() {
  awk -v k="$1" -v m="$2" '$1 == k && $2 == m && $3 != "nan" { print $3 }' "$RESULTS_FILE" |
    sort -g | awk '{ v[NR] = $1 } END {
      if (NR == 0) print "nan"
      else if (NR % 2) print v[(NR + 1) / 2]
      else print (v[NR / 2] + v[NR / 2 + 1]) / 2
    }'
}

# last KEY METRIC: the value recorded last, or nan.
last() {
  awk -v k="$1" -v m="$2" '$1 == k && $2 == m { v = $3 } END { print (v == "" ? "nan" : v) }' "$RESULTS_FILE"
}

# ratio A B: A / B, or nan.
ratio() {
  awk -v a="$1" -v b="$2" 'BEGIN { if (a == "nan" || b == "nan" || b + 0 == 0) print "nan"; else printf "%.2f\n", a / b }'
}

# record_round_ratios: each peerlet's ratio to each reference server for
# every figure of the round just measured.
record_round_ratios() {
  local name reference metric
  for name in "${PEERLETS[@]}"; do
    for reference in "${REFERENCES[@]}"; do
      [ "$reference" != "$name" ] || continue
      for metric in "${ROUND_METRICS[@]}"; do
        record "ratio:$name:$reference" "$metric" "$(ratio "$(last "$name" "$metric")" "$(last "$reference" "$metric")")"
      done
    done
  done
}

# summary_ratio NAME REFERENCE METRIC: the median of the rounds' ratios, or
# for a figure measured once, the ratio of the two medians.
summary_ratio() {
  local r
  r=$(median "ratio:$1:$2" "$3")
  [ "$r" = nan ] && r=$(ratio "$(median "$1" "$3")" "$(median "$2" "$3")")
  echo "$r"
}

# backend_label NAME: the backend the server ran on, as start_server found it.
backend_label() {
  local var="BACKEND_$1"
  echo "${!var:-unknown}"
}

# gen_bound NAME MODE: "!" when the load generator's own CPU time in that
# mode (median) reached LOAD_BOUND_PERCENT of the load CPUs: the figure is
# the load generator's limit, not the server's.
gen_bound() {
  awk -v g="$(median "$1" "${2}_load_gen")" -v lim="$LOAD_BOUND_PERCENT" \
    'BEGIN { print (g != "nan" && g + 0 >= lim + 0) ? "!" : "" }'
}

# per_mode NAME METRIC_SUFFIX FORMAT: the medians of MODE_SUFFIX in every
# load mode, slash-separated.
per_mode() {
  local mode out=()
  for mode in "${LOAD_MODES[@]}"; do
    out+=("$(awk -v v="$(median "$1" "${mode}_$2")" -v f="$3" 'BEGIN { if (v == "nan") print "n/a"; else printf f, v }')")
  done
  (
    IFS=/
    echo "${out[*]}"
  )
}

# rate NAME MODE: the median requests/s of a mode, marked by gen_bound.
rate() {
  awk -v v="$(median "$1" "${2}_rps")" -v m="$(gen_bound "$1" "$2")" \
    'BEGIN { if (v == "nan") print "n/a"; else printf "%.0f%s", v, m }'
}

TABLE_SERVERS=(floor_uring floor_epoll nginx haproxy)

print_servers_table() {
  local name
  printf "%-22s %-9s %13s %9s %13s %13s %13s %13s %5s %7s %7s %7s %19s\n" server backend "keep-alive/s" "p99 ms" \
    "close/s wrk" "close/s lean" "close/s paced" "pipelined/s" busy stolen errors "TW srv" "generator k/c/l/pc/p %"
  for name in "${TABLE_SERVERS[@]}" "${PEERLETS[@]}"; do
    awk -v l="$(server_label "$name")" -v b="$(backend_label "$name")" \
      -v k="$(rate "$name" keepalive)" -v p="$(median "$name" keepalive_p99_ms)" \
      -v c="$(rate "$name" close)" -v cl="$(rate "$name" close_lean)" -v cp="$(rate "$name" close_paced)" \
      -v q="$(rate "$name" pipelined)" \
      -v u="$(median "$name" server_cpus)" -v s="$(median "$name" steal_percent)" -v e="$(median "$name" errors_total)" \
      -v w="$(median "$name" close_server_time_waits)" -v g="$(per_mode "$name" load_gen "%.0f")" 'function f(v, fmt) { return v == "nan" ? "n/a" : sprintf(fmt, v) }
      BEGIN {
        printf "%-22s %-9s %13s %9s %13s %13s %13s %13s %5s %7s %7s %7s %19s\n", l, b, k, f(p, "%.3f"),
          c, cl, cp, q, f(u, "%.2f"), f(s, "%.0f%%"), f(e, "%.0f"), f(w, "%.1f%%"), g
      }'
  done
}

print_cpu_table() {
  local name
  printf "%-22s %-32s %-32s %-20s %-20s\n" server "server CPUs' us/req k/c/l/pc/p" "server's own us/req" \
    "others on srv CPUs %" "load CPUs busy %"
  for name in "${TABLE_SERVERS[@]}" "${PEERLETS[@]}"; do
    printf "%-22s %-32s %-32s %-20s %-20s\n" "$(server_label "$name")" "$(per_mode "$name" cpu_us "%.1f")" \
      "$(per_mode "$name" own_us "%.1f")" "$(per_mode "$name" others "%.0f")" "$(per_mode "$name" load_busy "%.0f")"
  done
}

print_idle_table() {
  local name
  printf "%-22s %8s %12s %12s %12s %14s %12s %14s %12s\n" server held "B/idle conn" "B/conn slope" "fixed B" "fixed/srv CPU" \
    "warm-up B" "warm/srv CPU" "k-a/s, idle"
  for name in "${TABLE_SERVERS[@]}" "${PEERLETS[@]}"; do
    awk -v l="$(server_label "$name")" -v h="$(median "$name" idle_held)" -v m="$(median "$name" idle_bytes_per_conn)" \
      -v sl="$(median "$name" idle_slope)" -v fx="$(median "$name" idle_fixed)" -v n="$SERVER_CPU_COUNT" \
      -v i="$(median "$name" idle_loaded_rps)" -v w="$(median "$name" warm_bytes)" 'function f(v, fmt) { return v == "nan" ? "n/a" : sprintf(fmt, v) }
      BEGIN {
        printf "%-22s %8s %12s %12s %12s %14s %12s %14s %12s\n", l, f(h, "%.0f"), f(m, "%.0f"), f(sl, "%.0f"), f(fx, "%.0f"),
          (fx == "nan" ? "n/a" : sprintf("%.0f", fx / n)), f(w, "%.0f"), (w == "nan" ? "n/a" : sprintf("%.0f", w / n)), f(i, "%.0f")
      }'
  done
}

# target_row LABEL VALUE TARGET_TEXT OP LIMIT: one row of the targets table;
# "met" is yes when VALUE OP LIMIT holds (OP being >= or <=).
target_row() {
  awk -v l="$1" -v v="$2" -v t="$3" -v op="$4" -v lim="$5" 'BEGIN {
    met = (v == "nan") ? "n/a" : ((op == ">=" ? v + 0 >= lim + 0 : v + 0 <= lim + 0) ? "yes" : "no")
    printf "  %-72s %8s  %-10s %s\n", l, (v == "nan" ? "n/a" : sprintf("%.2fx", v)), t, met
  }'
}

# bound_note NAME REFERENCE MODE: a note on a ratio whose either side was
# measured at the load generator's limit.
bound_note() {
  if [ -n "$(gen_bound "$1" "$3")$(gen_bound "$2" "$3")" ]; then echo " (load generator's limit)"; fi
}

# mean_latency_note NAME: the keep-alive mean latency of server NAME against
# nginx's p99. wrk keeps every connection busy, so the mean is the connections
# over the rate (Little's law) and no p99 can fall under it: this is the
# lowest the p99 ratio can be at the rate the server reached.
mean_latency_note() {
  awk -v c="$WRK_CONNECTIONS" -v r="$(median "$1" keepalive_rps)" -v p="$(median nginx keepalive_p99_ms)" 'BEGIN {
    if (r != "nan" && p != "nan" && r + 0 > 0 && p + 0 > 0) printf " (its mean, connections / rate, is %.2fx)", c / r * 1000 / p
  }'
}

print_targets() {
  local name=$1 held=$2 label epoll=peerlet_epoll
  label="$(server_label "$name") ($(backend_label "$name"))"
  echo "$label against the targets:"
  printf "  %-72s %8s  %-10s %s\n" figure ratio target met
  local ref mode
  for ref in "$epoll" nginx; do
    [ "$ref" != "$name" ] || continue
    for mode in close_lean close; do
      target_row "$(mode_label "$mode") requests/s, vs $(server_label "$ref")$(bound_note "$name" "$ref" "$mode")" \
        "$(summary_ratio "$name" "$ref" "${mode}_rps")" ">= 1.0x" ">=" 1.0
    done
  done
  target_row "keep-alive requests/s, vs io_uring floor$(bound_note "$name" floor_uring keepalive)" \
    "$(summary_ratio "$name" floor_uring keepalive_rps)" ">= 1.0x" ">=" 1.0
  target_row "pipelined requests/s, vs io_uring floor$(bound_note "$name" floor_uring pipelined)" \
    "$(summary_ratio "$name" floor_uring pipelined_rps)" ">= 0.9x" ">=" 0.9
  target_row "keep-alive p99, vs nginx$(mean_latency_note "$name")" "$(summary_ratio "$name" nginx keepalive_p99_ms)" \
    "<= 0.5x" "<=" 0.5
  target_row "TIME_WAIT held by the server after close mode" \
    "$(awk -v w="$(median "$name" close_server_time_waits)" 'BEGIN { print (w == "nan" ? "nan" : w / 100) }')" \
    ">= 0.9x" ">=" 0.9
  if [ "$name" != "$epoll" ]; then
    target_row "bytes per idle connection (slope), vs $(server_label "$epoll")" \
      "$(summary_ratio "$name" "$epoll" idle_slope)" "<= 1.05x" "<=" 1.05
    target_row "bytes per idle connection (all over $(median "$name" idle_held)), vs $(server_label "$epoll")" \
      "$(summary_ratio "$name" "$epoll" idle_bytes_per_conn)" "<= 1.05x" "<=" 1.05
  fi
  target_row "keep-alive with $(median "$name" held_connections) of $held idle held, vs none" \
    "$(median "$name" held_loaded_share)" ">= 0.9x" ">=" 0.9
  awk -v f="$(median "$name" held_failed)" -v m="$(median "$name" held_bytes_per_conn)" \
    -v sl="$(median "$name" held_slope)" -v fx="$(median "$name" held_fixed)" -v n="$SERVER_CPU_COUNT" \
    -v b="$(median "$name" held_rss_before)" 'BEGIN {
      printf "  held: %s failed or dropped; %s bytes per idle connection (%s a connection beside %.0f KiB fixed, %.0f KiB per server CPU), so 100,000 idle connections take %.1f MiB above the %.1f MiB base\n", \
        f, m, sl, fx / 1024, fx / 1024 / n, (sl == "nan" ? m : sl) * 100000 / 1048576, b / 1048576
    }'
}

print_report() {
  local rounds=$1 idle=$2 held=$3 name mode
  echo
  echo "All servers on CPUs $SERVER_CPUS, load on CPUs $LOAD_CPUS, one server at a time;"
  echo "medians over $rounds rounds of ${DURATION}s runs: wrk -t$WRK_THREADS -c$WRK_CONNECTIONS (pipelined $PIPELINE_DEPTH a write),"
  echo "the lean closing client (close/s lean) with $CLOSE_THREADS threads and $CLOSE_CONNECTIONS connections, and the same held to"
  echo "  $CLOSE_PACED_PER_CPU new connections a second per server CPU (close/s paced: at that rate at every width, so its CPU time per"
  echo "  request compares widths, while the other loads each run the server at what rate it reaches);"
  echo "busy: the median number of CPUs the server's processes kept busy during a run (under the number of server CPUs: other work had them, or it waited);"
  echo "stolen: the median share of the servers' CPUs' time the hypervisor gave to others during a run;"
  echo "TW srv: the share of the close-mode (wrk) runs' TIME_WAIT sockets held by the server (it closed first; target >= 90%),"
  echo "  of those the namespace's TIME_WAIT table had room for (the round lines say for how many closes it was full);"
  echo "generator k/c/l/pc/p: the load generator's own CPU time as a share of the load CPUs in keep-alive, close (wrk), close (lean),"
  echo "  close (paced), pipelined;"
  echo "\"!\" after a figure: the generator was at >= $LOAD_BOUND_PERCENT% of its CPUs, so the figure is the load generator's limit."
  echo
  print_servers_table
  echo
  echo "CPU per request: the server CPUs' busy time (not idle, not stolen: the server, its softirqs, and whatever else ran there)"
  echo "and the server's processes' own CPU time, in microseconds per request; others: the share of the server CPUs' time"
  echo "other work kept busy (over a few percent, the first figure counts it and the run was unfair to the server);"
  echo "load CPUs busy: all the load CPUs' busy share, the generator and anything else. The busy time is sampled at the"
  echo "clock tick and misses much of a mostly idle CPU's short bursts of work (the paced load), where the own time is exact."
  echo
  print_cpu_table
  echo
  echo "Idle connections: $idle to each server (no server more than it takes beside the load and its own descriptors), first $((idle / 5 < 64 * SERVER_CPU_COUNT ? idle / 5 : 64 * SERVER_CPU_COUNT)), then the rest;"
  echo "slope: the memory per connection between the two counts; fixed: what is left at none (what the first receives touch"
  echo "once per loop, beyond what the warm-up touched); warm-up: the memory the reply checks and a 1 s keep-alive load added."
  echo
  print_idle_table
  echo
  echo "A throughput or latency ratio is the median of the rounds' own ratios; descriptor limit $(ulimit -Hn)."
  for name in "${PEERLETS[@]}"; do
    echo
    print_targets "$name" "$held"
  done
  echo
  for name in "${PEERLETS[@]}"; do
    echo "summary: $(server_label "$name") ($(backend_label "$name")):" \
      "keepalive $(summary_ratio "$name" floor_uring keepalive_rps)x floor $(summary_ratio "$name" nginx keepalive_rps)x nginx," \
      "pipelined $(summary_ratio "$name" floor_uring pipelined_rps)x floor $(summary_ratio "$name" nginx pipelined_rps)x nginx," \
      "p99 $(summary_ratio "$name" nginx keepalive_p99_ms)x nginx," \
      "close (lean) $(summary_ratio "$name" nginx close_lean_rps)x nginx $(summary_ratio "$name" haproxy close_lean_rps)x HAProxy," \
      "close (wrk) $(summary_ratio "$name" nginx close_rps)x nginx," \
      "idle-mem slope $(summary_ratio "$name" peerlet_epoll idle_slope)x epoll, held-load $(median "$name" held_loaded_share)"
  done
  # One line per server and load for the summary across widths.
  for name in "${SERVERS[@]}"; do
    for mode in "${LOAD_MODES[@]}"; do
      echo "cpu-us: $SERVER_CPU_COUNT $name $mode $(median "$name" "${mode}_rps") $(median "$name" "${mode}_cpu_us") $(median "$name" "${mode}_own_us")$(gen_bound "$name" "$mode")"
    done
  done
}
