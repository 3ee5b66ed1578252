# Figures of a run: recorded one a line as "KEY METRIC VALUE" in RESULTS_FILE
# (KEY being a server's name, or "ratio:PEERLET:REFERENCE" for a round's
# ratio of one peerlet to a reference server), then reduced to medians and
# printed as two tables and closing "summary:" lines.
# Needs servers.sh, and RESULTS_FILE, SERVERS, PEERLETS set by the driver.
# shellcheck shell=bash

# The servers peerlet is held against in the targets.
REFERENCES=(floor_uring nginx)
ROUND_METRICS=(keepalive_rps keepalive_p99_ms close_rps pipelined_rps)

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

# load_busy NAME: the load CPUs' median busy share in each mode, as
# keep-alive/close/pipelined percentages, "!" marking those at which the
# load generator may have been the limit.
load_busy() {
  local mode busy out=()
  for mode in keepalive close pipelined; do
    busy=$(median "$1" "${mode}_load_busy")
    out+=("$(awk -v b="$busy" -v lim="$LOAD_BOUND_PERCENT" 'BEGIN {
      if (b == "nan") print "n/a"; else printf "%.0f%s", b, (b + 0 >= lim + 0 ? "!" : "")
    }')")
  done
  (
    IFS=/
    echo "${out[*]}"
  )
}

print_servers_table() {
  local name
  printf "%-22s %-9s %12s %9s %10s %12s %11s %12s %5s %7s %7s %8s %12s\n" server backend "keep-alive/s" "p99 ms" \
    "close/s" "pipelined/s" "B/idle conn" "k-a/s, idle" busy stolen errors "TW srv" "load k/c/p %"
  for name in floor_uring floor_epoll nginx "${PEERLETS[@]}"; do
    awk -v l="$(server_label "$name")" -v b="$(backend_label "$name")" \
      -v k="$(median "$name" keepalive_rps)" -v p="$(median "$name" keepalive_p99_ms)" \
      -v c="$(median "$name" close_rps)" -v q="$(median "$name" pipelined_rps)" \
      -v m="$(median "$name" idle_bytes_per_conn)" -v i="$(median "$name" idle_loaded_rps)" \
      -v u="$(median "$name" server_cpus)" -v s="$(median "$name" steal_percent)" -v e="$(median "$name" errors_total)" \
      -v w="$(median "$name" close_server_time_waits)" -v g="$(load_busy "$name")" 'function f(v, fmt) { return v == "nan" ? "n/a" : sprintf(fmt, v) }
      BEGIN {
        printf "%-22s %-9s %12s %9s %10s %12s %11s %12s %5s %7s %7s %8s %12s\n", l, b, f(k, "%.0f"), f(p, "%.3f"),
          f(c, "%.0f"), f(q, "%.0f"), f(m, "%.0f"), f(i, "%.0f"), f(u, "%.2f"), f(s, "%.0f%%"), f(e, "%.0f"),
          f(w, "%.1f%%"), g
      }'
  done
}

# target_row LABEL VALUE TARGET_TEXT OP LIMIT: one row of the targets table;
# "met" is yes when VALUE OP LIMIT holds (OP being >= or <=).
target_row() {
  awk -v l="$1" -v v="$2" -v t="$3" -v op="$4" -v lim="$5" 'BEGIN {
    met = (v == "nan") ? "n/a" : ((op == ">=" ? v + 0 >= lim + 0 : v + 0 <= lim + 0) ? "yes" : "no")
    printf "  %-50s %8s  %-10s %s\n", l, (v == "nan" ? "n/a" : sprintf("%.2fx", v)), t, met
  }'
}

print_targets() {
  local name=$1 held=$2 label
  label="$(server_label "$name") ($(backend_label "$name"))"
  echo "$label against the targets:"
  printf "  %-50s %8s  %-10s %s\n" figure ratio target met
  target_row "keep-alive requests/s, vs io_uring floor" "$(summary_ratio "$name" floor_uring keepalive_rps)" \
    ">= 0.9x" ">=" 0.9
  target_row "keep-alive requests/s, vs nginx" "$(summary_ratio "$name" nginx keepalive_rps)" ">= 1.5x" ">=" 1.5
  target_row "pipelined requests/s, vs io_uring floor" "$(summary_ratio "$name" floor_uring pipelined_rps)" \
    ">= 0.7x" ">=" 0.7
  target_row "pipelined requests/s, vs nginx" "$(summary_ratio "$name" nginx pipelined_rps)" ">= 10x" ">=" 10
  target_row "keep-alive p99, vs nginx" "$(summary_ratio "$name" nginx keepalive_p99_ms)" "<= 0.6x" "<=" 0.6
  target_row "connection-per-request requests/s, vs nginx" "$(summary_ratio "$name" nginx close_rps)" \
    ">= 1.0x" ">=" 1.0
  target_row "TIME_WAIT held by the server after close mode" \
    "$(awk -v w="$(median "$name" close_server_time_waits)" 'BEGIN { print (w == "nan" ? "nan" : w / 100) }')" \
    ">= 0.9x" ">=" 0.9
  target_row "bytes per idle connection, vs nginx" "$(summary_ratio "$name" nginx idle_bytes_per_conn)" \
    "<= 0.25x" "<=" 0.25
  target_row "keep-alive with $(median "$name" held_connections) of $held idle held, vs none" \
    "$(median "$name" held_loaded_share)" ">= 0.9x" ">=" 0.9
  awk -v f="$(median "$name" held_failed)" -v m="$(median "$name" held_bytes_per_conn)" \
    -v b="$(median "$name" held_rss_before)" 'BEGIN {
      printf "  held: %s failed or dropped; %s bytes per idle connection, so 100,000 idle connections take %.1f MiB above the %.1f MiB base\n", \
        f, m, m * 100000 / 1048576, b / 1048576
    }'
}

print_report() {
  local rounds=$1 idle=$2 held=$3 name
  echo
  echo "All servers on CPUs $SERVER_CPUS, load on CPUs $LOAD_CPUS, one server at a time;"
  echo "medians over $rounds rounds of ${DURATION}s wrk runs (-t$WRK_THREADS -c$WRK_CONNECTIONS, pipelined $PIPELINE_DEPTH a write);"
  echo "bytes per idle connection and k-a/s, idle (keep-alive with $idle idle connections held) from one run each;"
  echo "busy: the median number of CPUs the server kept busy during a run (under the number of server CPUs: other work had them, or it waited);"
  echo "stolen: the median share of the servers' CPUs' time the hypervisor gave to others during a run;"
  echo "TW srv: the share of the close-mode runs' TIME_WAIT sockets held by the server (it closed first; target >= 90%);"
  echo "load k/c/p: the load CPUs' busy share in keep-alive, close and pipelined runs; \"!\" (>= $LOAD_BOUND_PERCENT%): the load generator was the limit."
  echo
  print_servers_table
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
      "p99 $(summary_ratio "$name" nginx keepalive_p99_ms)x nginx, close $(summary_ratio "$name" nginx close_rps)x nginx," \
      "idle-mem $(summary_ratio "$name" nginx idle_bytes_per_conn)x nginx, held-load $(median "$name" held_loaded_share)"
  done
}
