# Figures of a run: recorded one a line as "KEY METRIC VALUE" in RESULTS_FILE
# (KEY being peerlet, nginx or ratio), then reduced to medians and printed
# as the table and the closing summary line.
# Needs RESULTS_FILE set by the driver.
# shellcheck shell=bash

# record KEY METRIC VALUE
record() { echo "$1 $2 $3" >>"$RESULTS_FILE"; }

# median KEY METRIC: the median of the recorded values, or nan.
median() {
  awk -v k="$1" -v m="$2" '$1 == k && $2 == m && $3 != "nan" { print $3 }' "$RESULTS_FILE" |
    sort -g | awk '{ v[NR] = $1 } END {
      if (NR == 0) print "nan"
      else if (NR % 2) print v[(NR + 1) / 2]
      else print (v[NR / 2] + v[NR / 2 + 1]) / 2
    }'
}

# ratio A B: A / B, or nan.
ratio() {
  awk -v a="$1" -v b="$2" 'BEGIN { if (a == "nan" || b == "nan" || b + 0 == 0) print "nan"; else printf "%.2f\n", a / b }'
}

# record_round_ratios: the peerlet/nginx ratio of each figure of the round
# just measured, taken from the last recorded values.
record_round_ratios() {
  local metric p n
  for metric in keepalive_rps keepalive_p99_ms close_rps pipelined_rps; do
    p=$(awk -v m="$metric" '$1 == "peerlet" && $2 == m { v = $3 } END { print v }' "$RESULTS_FILE")
    n=$(awk -v m="$metric" '$1 == "nginx" && $2 == m { v = $3 } END { print v }' "$RESULTS_FILE")
    record ratio "$metric" "$(ratio "$p" "$n")"
  done
}

# row LABEL METRIC FORMAT TARGET [noratio]: one table row of both medians and
# their ratio. Throughput and latency ratios are medians of the rounds' ratios.
row() {
  local label=$1 metric=$2 format=$3 target=$4 p n r
  p=$(median peerlet "$metric")
  n=$(median nginx "$metric")
  r=$(summary_ratio "$metric")
  if [ "${5:-}" = noratio ]; then r=nan; fi
  awk -v l="$label" -v p="$p" -v n="$n" -v r="$r" -v f="$format" -v t="$target" 'BEGIN {
    ps = (p == "nan") ? "n/a" : sprintf(f, p)
    ns = (n == "nan") ? "n/a" : sprintf(f, n)
    rs = (r == "nan") ? "n/a" : sprintf("%.2fx", r)
    printf "%-40s %12s %12s %14s  %s\n", l, ps, ns, rs, t
  }'
}

# summary_ratio METRIC: the figure's peerlet/nginx ratio as in the table.
summary_ratio() {
  local r
  r=$(median ratio "$1")
  [ "$r" = nan ] && r=$(ratio "$(median peerlet "$1")" "$(median nginx "$1")")
  echo "$r"
}

print_report() {
  local rounds=$1 idle=$2 held=$3
  local held_rps base_rps held_ratio held_mem held_ok held_failed rss_base
  echo
  echo "peerlet against nginx, both on CPUs $SERVER_CPUS, load on CPUs $LOAD_CPUS;"
  echo "medians over $rounds rounds of ${DURATION}s wrk runs (-t$WRK_THREADS -c$WRK_CONNECTIONS);"
  echo "a throughput or latency ratio is the median of the rounds' own ratios"
  echo
  printf "%-40s %12s %12s %14s  %s\n" figure peerlet nginx peerlet/nginx target
  row "keep-alive requests/s" keepalive_rps "%.0f" ">= 1.5x"
  row "keep-alive p99 latency (ms)" keepalive_p99_ms "%.3f" "<= 1.0x"
  row "connection-per-request requests/s" close_rps "%.0f" ">= 1.2x"
  row "pipelined requests/s ($PIPELINE_DEPTH a write)" pipelined_rps "%.0f" ">= 1.5x"
  row "idle memory per connection (bytes)" idle_bytes_per_conn "%.0f" "<= 0.5x"
  row "keep-alive requests/s, $idle idle held" idle_loaded_rps "%.0f" ""
  row "  the same, share of keep-alive rate" idle_loaded_share "%.2f" "" noratio
  row "errors (all runs)" errors_total "%.0f" "0" noratio

  held_ok=$(median peerlet held_connections)
  held_failed=$(median peerlet held_failed)
  held_rps=$(median peerlet held_loaded_rps)
  base_rps=$(median peerlet held_base_rps)
  held_ratio=$(ratio "$held_rps" "$base_rps")
  held_mem=$(median peerlet held_bytes_per_conn)
  rss_base=$(median peerlet held_rss_before)
  echo
  echo "peerlet alone with $held idle connections requested (its descriptor limit is $(ulimit -Hn)):"
  awk -v ok="$held_ok" -v f="$held_failed" -v hr="$held_rps" -v br="$base_rps" -v q="$held_ratio" \
    -v m="$held_mem" -v b="$rss_base" 'BEGIN {
      printf "  held %s, failed or dropped %s\n", ok, f
      printf "  keep-alive requests/s while held: %.0f, %s of the %.0f without them (target >= 0.80)\n", hr, q, br
      printf "  memory per idle connection: %s bytes; 100,000 idle connections: %.1f MiB above the %.1f MiB base\n", \
        m, m * 100000 / 1048576, b / 1048576
    }'
  echo
  echo "summary: keepalive $(summary_ratio keepalive_rps)x, close $(summary_ratio close_rps)x," \
    "pipelined $(summary_ratio pipelined_rps)x, p99 $(summary_ratio keepalive_p99_ms)x," \
    "idle-mem $(summary_ratio idle_bytes_per_conn)x, held-load $held_ratio"
}
