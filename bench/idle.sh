# Idle connections: many keep-alive clients, one request each, then held open
# by idle_clients processes while the server's memory and its answers to
# fresh requests are measured.
# Needs processes.sh, servers.sh, load.sh, and WORK_DIR, LOAD_CPUS,
# IDLE_CLIENTS_BIN set by the driver.
# shellcheck shell=bash

# Each holder process stays well inside the per-process descriptor limit.
CONNECTIONS_PER_HOLDER=5000
IDLE_SOURCES=127.0.0.2,127.0.0.3,127.0.0.4,127.0.0.5,127.0.0.6,127.0.0.7,127.0.0.8,127.0.0.9
HOLD_SECONDS_MAX=300

HOLDER_PIDS=()

# established_on PORT: server-side TCP connections in ESTABLISHED state.
established_on() {
  ss -Htn state established "( sport = :$1 )" | wc -l
}

# open_idle NAME COUNT: opens COUNT more idle connections to server NAME over
# several holder processes (beside those already held) and waits until each
# has its reply. Adds to IDLE_HELD and IDLE_FAILED.
open_idle() {
  local name=$1 count=$2 port holders i share out ready ok failed first
  port=$(server_port "$name")
  holders=$(((count + CONNECTIONS_PER_HOLDER - 1) / CONNECTIONS_PER_HOLDER))
  first=${#HOLDER_PIDS[@]}
  for ((i = 0; i < holders; i++)); do
    share=$((count / holders + (i < count % holders ? 1 : 0)))
    out="$WORK_DIR/idle-$name-$((first + i)).txt"
    taskset -c "$LOAD_CPUS" "$IDLE_CLIENTS_BIN" 127.0.0.1 "$port" "$share" "$IDLE_SOURCES" \
      "$HOLD_SECONDS_MAX" >"$out" 2>"$out.err" &
    HOLDER_PIDS+=($!)
    remember_pid "$!"
  done
  for ((i = first; i < first + holders; i++)); do
    out="$WORK_DIR/idle-$name-$i.txt"
    # idle_clients gives up on its own after 60 s of setting up.
    for ((ready = 0; ready < 900; ready++)); do
      grep -qs '^ready ' "$out" && break
      alive "${HOLDER_PIDS[$i]}" || break
      sleep 0.1
    done
    ok=
    failed=
    read -r _ ok failed < <(grep -s '^ready ' "$out") || true
    if [ -z "$ok" ]; then
      local state="still setting up after 90 s"
      alive "${HOLDER_PIDS[$i]}" || state="ended"
      die "idle_clients $((i + 1)) against $name did not get ready, $state: $(cat "$out.err" "$out" 2>/dev/null)"
    fi
    IDLE_HELD=$((IDLE_HELD + ok))
    IDLE_FAILED=$((IDLE_FAILED + failed))
  done
}

# close_idle: ends the holders and adds the connections the server closed
# while they were held to IDLE_FAILED.
close_idle() {
  local i dropped
  for ((i = 0; i < ${#HOLDER_PIDS[@]}; i++)); do
    stop_pid "${HOLDER_PIDS[$i]}"
    dropped=$(awk '/^end / { print $5 }' "$WORK_DIR/idle-$1-$i.txt")
    IDLE_FAILED=$((IDLE_FAILED + ${dropped:-0}))
  done
  HOLDER_PIDS=()
}

# idle_test NAME COUNT: memory of idle connections, from the RSS sum over the
# server's processes before any is held, with a few held (a fifth of COUNT,
# at most 64 per server CPU, enough that every loop or worker has some), and
# with all COUNT held. A server's memory grows by a fixed amount the first
# receives touch (buffers, rings, tables per loop) and by a cost per
# connection; the two counts tell them apart:
#   IDLE_BYTES_PER_CONN  the growth over COUNT, divided by the connections
#                        held (the fixed part spread over them);
#   IDLE_SLOPE           the growth per connection between the two counts;
#   IDLE_FIXED           the growth left at no connection (the intercept);
#   IDLE_RSS_BEFORE      the RSS before.
# Also the keep-alive rate while all are held (IDLE_LOADED_RPS). IDLE_HELD
# and IDLE_FAILED tell how many were held. A server is offered only what it
# can take beside the load's connections and a hundred descriptors of its
# own: what it takes at once (server_capacity), or else the descriptor limit.
# Offered more, it would leave some of the load's connections unaccepted,
# and the rate would measure the load's shortfall, not the idle connections.
idle_test() {
  local name=$1 count=$2 before middle after established capacity first held_first
  capacity=$(server_capacity "$name")
  [ -n "$capacity" ] || capacity=$(descriptor_limit)
  if [ -n "$capacity" ] && [ "$count" -gt $((capacity - WRK_CONNECTIONS - 100)) ]; then
    count=$((capacity - WRK_CONNECTIONS - 100))
  fi
  first=$((count / 5))
  [ "$first" -le $((64 * SERVER_CPU_COUNT)) ] || first=$((64 * SERVER_CPU_COUNT))
  [ "$first" -ge 1 ] || first=1
  IDLE_HELD=0
  IDLE_FAILED=0
  HOLDER_PIDS=()
  # shellcheck disable=SC2046 # PIDs are plain numbers
  before=$(rss_bytes $(server_pids "$name"))
  open_idle "$name" "$first"
  sleep 1
  held_first=$IDLE_HELD
  # shellcheck disable=SC2046
  middle=$(rss_bytes $(server_pids "$name"))
  if [ "$count" -gt "$first" ]; then
    open_idle "$name" $((count - first))
    sleep 1
  fi
  # shellcheck disable=SC2046
  after=$(rss_bytes $(server_pids "$name"))
  established=$(established_on "$(server_port "$name")")
  IDLE_RSS_BEFORE=$before
  IDLE_BYTES_PER_CONN=$(awk -v a="$after" -v b="$before" -v n="$IDLE_HELD" \
    'BEGIN { if (n > 0) printf "%.0f", (a - b) / n; else print "nan" }')
  read -r IDLE_SLOPE IDLE_FIXED < <(awk -v b="$before" -v m="$middle" -v a="$after" \
    -v n1="$held_first" -v n2="$IDLE_HELD" 'BEGIN {
      if (n2 <= n1 || n1 <= 0) { print "nan nan"; exit }
      slope = (a - m) / (n2 - n1)
      printf "%.0f %.0f\n", slope, (m - b) - slope * n1
    }')
  if [ "$established" -lt "$IDLE_HELD" ]; then
    echo "warning: $name has $established connections established, $IDLE_HELD expected" >&2
  fi
  run_load "$name" keepalive
  IDLE_LOADED_RPS=$LOAD_RPS
  IDLE_LOADED_ERRORS=$LOAD_ERRORS
  close_idle "$name"
}
