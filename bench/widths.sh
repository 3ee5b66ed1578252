#!/usr/bin/env bash
# The table across widths: reads the "cpu-us:" lines of several runs of
# bench/run.sh, each at its own number of server CPUs, and prints each
# server's requests/s and microseconds of CPU per request (the server CPUs'
# busy time, and the server's own) in every load at every width, then the CPU
# time per request of connection-per-request loads at the widest width
# against the narrowest (target for peerlet: within 15%), where the paced
# load compares like with like.
#   widths.sh RUN_OUTPUT...
# A "cpu-us:" line is "cpu-us: SERVER_CPUS SERVER MODE RPS CPU_US OWN_US",
# OWN_US followed by "!" where the load generator was the limit.
set -euo pipefail

[ $# -ge 1 ] || {
  echo "usage: widths.sh RUN_OUTPUT..." >&2
  exit 1
}

awk '
  $1 == "cpu-us:" {
    n = $2; key = $3 " " $4
    if (!(n in seen)) { seen[n] = 1; widths[++count] = n }
    if (!(key in known)) { known[key] = 1; keys[++nkeys] = key }
    bound = ($7 ~ /!$/) ? "!" : ""
    own = $7; sub(/!$/, "", own)
    rps[key, n] = $5; us[key, n] = $6; ownus[key, n] = own; mark[key, n] = bound
  }
  function cell(key, n) {
    k2 = key SUBSEP n
    if (!(k2 in rps) || rps[k2] == "nan") return "n/a"
    return sprintf("%.0f%s (%s/%s)", rps[k2], mark[k2], num(us[k2]), num(ownus[k2]))
  }
  function num(v) { return v == "nan" ? "n/a" : sprintf("%.1f", v) }
  function times(a, b) {
    return (a == "" || b == "" || a == "nan" || b == "nan" || b + 0 == 0) ? "n/a" : sprintf("%.2fx", a / b)
  }
  END {
    if (count == 0) { print "widths: no cpu-us lines in the output of the runs"; exit 1 }
    # widths in ascending order of server CPUs
    for (i = 1; i <= count; i++) for (j = i + 1; j <= count; j++) if (widths[j] + 0 < widths[i] + 0) { t = widths[i]; widths[i] = widths[j]; widths[j] = t }
    print ""
    print "Across widths: requests/s (\"!\": the load generator was the limit) and, in parentheses,"
    print "microseconds of CPU per request: the server CPUs\047 busy time / the server\047s own time."
    printf "%-28s", "server, load"
    for (i = 1; i <= count; i++) printf " %28s", widths[i] " server CPUs"
    printf "\n"
    for (k = 1; k <= nkeys; k++) {
      printf "%-28s", keys[k]
      for (i = 1; i <= count; i++) printf " %28s", cell(keys[k], widths[i])
      printf "\n"
    }
    if (count < 2) exit 0
    lo = widths[1]; hi = widths[count]
    print ""
    printf "CPU microseconds per request at %s server CPUs against %s, server CPUs\047 busy time / own time\n", hi, lo
    print "(target for peerlet: <= 1.15x). Only close_paced holds every width to one rate per server CPU; the others"
    print "run each width at what rate it reaches, and a CPU that serves fewer requests a second spends more on each."
    print "close_paced is judged by the server\047s own time, which the kernel measures exactly: the busy time comes from"
    print "per-CPU counts sampled at the clock tick, which a CPU that sleeps between short bursts of work seldom meets running."
    for (k = 1; k <= nkeys; k++) {
      if (keys[k] !~ / close/) continue
      r = times(us[keys[k], hi], us[keys[k], lo]); o = times(ownus[keys[k], hi], ownus[keys[k], lo])
      judged = (keys[k] ~ / close_paced$/) ? o : r
      met = ""
      if (keys[k] ~ /^peerlet /) met = (judged != "n/a" && judged + 0 <= 1.15) ? "  met" : "  not met"
      printf "  %-28s %6s / %-6s%s\n", keys[k], r, o, met
    }
  }' "$@"
