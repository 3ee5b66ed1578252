# Starting, checking and stopping the servers under test, each on SERVER_CPUS
# and logging one line per request:
#   peerlet        port 90, launched as a user would, on the backend it picks;
#   peerlet_epoll  the same binary under WITHOUT_IO_URING_BIN, which makes
#                  io_uring unavailable to it, so it runs on epoll;
#   floor_uring    bench/floor_uring.cpp on FLOOR_URING_PORT;
#   floor_epoll    bench/floor_epoll.cpp on FLOOR_EPOLL_PORT;
#   nginx          nginx on NGINX_PORT doing the same job;
#   haproxy        HAProxy on HAPROXY_PORT answering by itself, as it would
#                  in front of peerlet, with no server behind it.
# Only one server runs at a time; the two peerlets share port 90.
# Needs processes.sh, and WORK_DIR, SERVER_CPUS, PEERLET_BIN, FLOOR_URING_BIN,
# FLOOR_EPOLL_BIN (and WITHOUT_IO_URING_BIN for peerlet_epoll) set by the driver.
# shellcheck shell=bash

PEERLET_PORT=90
NGINX_PORT=8090
FLOOR_EPOLL_PORT=8091
FLOOR_URING_PORT=8092
HAPROXY_PORT=8093

PEERLET_PID=
PEERLET_DIR=
PEERLET_DIRS=()
NGINX_PID=
NGINX_DIR=
FLOOR_PID=
FLOOR_DIR=
HAPROXY_PID=
HAPROXY_DIR=

die() {
  echo "bench: $*" >&2
  exit 1
}

# answers PORT: one request to 127.0.0.1:PORT gets an HTTP reply.
answers() {
  curl -s --max-time 1 -o /dev/null "http://127.0.0.1:$1/" 2>/dev/null
}

# check_reply NAME PORT: the reply must be status 200, plain text, with the
# body "127.0.0.1:<the client's port>\n"; a server that fails this posts no figure.
check_reply() {
  local name=$1 port=$2 meta code lport type
  meta=$(curl -s --max-time 3 -o "$WORK_DIR/reply.body" \
    -w '%{http_code} %{local_port} %{content_type}' "http://127.0.0.1:$port/") ||
    die "$name on port $port did not answer"
  read -r code lport type <<<"$meta"
  printf '127.0.0.1:%s\n' "$lport" >"$WORK_DIR/reply.expected"
  [ "$code" = 200 ] || die "$name answered status $code"
  case $type in text/plain*) ;; *) die "$name answered content type '$type'" ;; esac
  cmp -s "$WORK_DIR/reply.body" "$WORK_DIR/reply.expected" ||
    die "$name answered '$(head -c 200 "$WORK_DIR/reply.body")', expected '127.0.0.1:$lport'"
}

# raw_exchange PORT TEXT: what the server sends back to TEXT (printf %b
# escapes) on one connection, up to its closing the connection, at most 3 s;
# the Date value and the client's port are masked, so replies of two servers
# compare byte for byte. Fails when the server keeps the connection open.
raw_exchange() {
  timeout 3 bash -c 'exec 3<>"/dev/tcp/127.0.0.1/$1" && printf %b "$2" >&3 && cat <&3' _ "$1" "$2" |
    sed -E 's/^Date: [^\r]*/Date: */; s/127\.0\.0\.1:[0-9]+/127.0.0.1:*/'
}

# check_framing NAME PORT: two pipelined requests in one write, the second
# with "Connection: close", get both replies in order and then the end of the
# connection; so does one HTTP/1.0 request without keep-alive. A floor's
# replies must be byte for byte peerlet's (which is checked first).
check_framing() {
  local name=$1 port=$2 label out count
  label=$(server_label "$name")
  out="$WORK_DIR/framing-$name.txt"
  raw_exchange "$port" 'GET / HTTP/1.1\r\nHost: bench\r\n\r\nGET / HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n' >"$out" ||
    die "$label kept the connection open after a pipelined request with Connection: close"
  count=$(grep -c '^HTTP/1.1 200 OK' "$out") || true
  [ "$count" = 2 ] || die "$label answered $count of 2 pipelined requests"
  raw_exchange "$port" 'GET / HTTP/1.0\r\n\r\n' >>"$out" ||
    die "$label kept an HTTP/1.0 connection without keep-alive open"
  count=$(grep -c '^HTTP/1.1 200 OK' "$out") || true
  [ "$count" = 3 ] || die "$label did not answer an HTTP/1.0 request"
  case $name in
    floor_*)
      cmp -s "$out" "$WORK_DIR/framing-peerlet.txt" ||
        die "$label's replies differ from peerlet's: $(diff <(cat -A "$WORK_DIR/framing-peerlet.txt") <(cat -A "$out") | head -8)"
      ;;
  esac
}

# peerlet_pid_from_file: the PID in peerlet.pid when that process runs from
# this launch directory (so a stale or reused PID is never taken).
peerlet_pid_from_file() {
  local pid
  [ -r "$PEERLET_DIR/peerlet.pid" ] || return 1
  pid=$(tr -d ' \n' <"$PEERLET_DIR/peerlet.pid") || return 1
  [[ $pid =~ ^[0-9]+$ ]] || return 1
  alive "$pid" || return 1
  [ "$(readlink "/proc/$pid/cwd")" = "$PEERLET_DIR" ] || return 1
  echo "$pid"
}

# start_peerlet [WRAPPER]: launches the binary (through WRAPPER when given)
# from a fresh launch directory, pinned to SERVER_CPUS. A detaching launcher
# exits 0 at once and the background instance's PID is in peerlet.pid; a
# launcher that stays in the foreground is the server itself.
start_peerlet() {
  local launcher launcher_rc='' i pid='' command=("$PEERLET_BIN")
  if [ -n "${1:-}" ]; then command=("$1" "$PEERLET_BIN"); fi
  PEERLET_DIR=$(mktemp -d "$WORK_DIR/peerlet.XXXXXX")
  PEERLET_DIRS+=("$PEERLET_DIR")
  (cd "$PEERLET_DIR" && exec taskset -c "$SERVER_CPUS" "${command[@]}") \
    >"$PEERLET_DIR/launcher.out" 2>&1 &
  launcher=$!
  remember_pid "$launcher"
  # Sets launcher_rc once the launcher has ended; a failed launch ends the run.
  reap_launcher() {
    [ -z "$launcher_rc" ] && ! alive "$launcher" || return 0
    launcher_rc=0
    wait "$launcher" || launcher_rc=$?
    forget_pid "$launcher"
    [ "$launcher_rc" -eq 0 ] ||
      die "peerlet's launcher exited with status $launcher_rc: $(cat "$PEERLET_DIR/launcher.out")"
  }
  for ((i = 0; i < 100; i++)); do
    answers "$PEERLET_PORT" && break
    reap_launcher
    sleep 0.1
  done
  answers "$PEERLET_PORT" ||
    die "peerlet does not answer on port $PEERLET_PORT; its log: $(tail -3 "$PEERLET_DIR/peerlet.log" 2>/dev/null)"
  # A detaching launcher is on its way out and its background instance has
  # written peerlet.pid; give both a moment.
  for ((i = 0; i < 50; i++)); do
    reap_launcher
    [ -n "$launcher_rc" ] && peerlet_pid_from_file >/dev/null && break
    sleep 0.1
  done
  if pid=$(peerlet_pid_from_file) && [ "$pid" != "$launcher" ]; then
    [ -n "$launcher_rc" ] || die "peerlet's launcher is still running beside the background instance $pid"
  elif [ -z "$launcher_rc" ]; then
    pid=$launcher # no detachment: the launcher serves in the foreground
  else
    die "peerlet answers but neither peerlet.pid nor the launcher names a running process"
  fi
  PEERLET_PID=$pid
}

# stop_peerlet: the background instance is no child of ours, so its PID is
# used only while the process still runs from our launch directory.
stop_peerlet() {
  if [ -n "$PEERLET_PID" ] && [ "$(readlink "/proc/$PEERLET_PID/cwd")" = "$PEERLET_DIR" ]; then
    stop_pid "$PEERLET_PID"
  fi
  PEERLET_PID=
}

# stop_stray_peerlets: at exit, every background instance still running from
# one of our launch directories, such as one a failed start left behind.
stop_stray_peerlets() {
  local dir pid
  stop_peerlet
  for dir in "${PEERLET_DIRS[@]}"; do
    PEERLET_DIR=$dir
    if pid=$(peerlet_pid_from_file); then stop_pid "$pid"; fi
  done
}

# peerlet_pids: every process of the running peerlet (one, unless it forks).
peerlet_pids() {
  echo "$PEERLET_PID"
  children_of "$PEERLET_PID"
}

# The nginx configuration of the same job: the caller's address and a line
# feed as plain text, one unbuffered log line per request, keep-alive
# connections never closed by nginx, a worker per server CPU and room for the
# idle test.
write_nginx_conf() {
  local dir=$1 nofile workers
  workers=$(expand_cpus "$SERVER_CPUS" | wc -l)
  nofile=$(descriptor_limit)
  cat >"$dir/nginx.conf" <<EOF
daemon off;
master_process on;
worker_processes $workers;
worker_rlimit_nofile $nofile;
pid $dir/nginx.pid;
error_log $dir/error.log;

events {
  worker_connections $nofile;
}

http {
  log_format oneline '\$time_local Handled request from \$remote_addr:\$remote_port';
  access_log $dir/access.log oneline;
  keepalive_requests 1000000000;
  keepalive_timeout 3600s;
  client_body_temp_path $dir/client_body;

  server {
    listen $NGINX_PORT backlog=4096;
    location / {
      default_type text/plain;
      return 200 "\$remote_addr:\$remote_port\n";
    }
  }
}
EOF
}

start_nginx() {
  NGINX_DIR=$(mktemp -d "$WORK_DIR/nginx.XXXXXX")
  write_nginx_conf "$NGINX_DIR"
  taskset -c "$SERVER_CPUS" nginx -p "$NGINX_DIR/" -c "$NGINX_DIR/nginx.conf" \
    -e "$NGINX_DIR/error.log" >"$NGINX_DIR/stdout" 2>&1 &
  NGINX_PID=$!
  remember_pid "$NGINX_PID"
  await_answers nginx "$NGINX_PID" "$NGINX_PORT" "$NGINX_DIR/error.log" "$NGINX_DIR/stdout"
}

# await_answers LABEL PID PORT LOG...: up to 10 s for the server started as
# PID to answer on PORT; the run ends with the tail of its LOGs if it exits
# or stays silent.
await_answers() {
  local label=$1 pid=$2 port=$3 i
  shift 3
  for ((i = 0; i < 100; i++)); do
    answers "$port" && return 0
    alive "$pid" || die "$label exited: $(tail -3 "$@" 2>/dev/null)"
    sleep 0.1
  done
  die "$label does not answer on port $port"
}

stop_nginx() {
  if [ -n "$NGINX_PID" ]; then stop_pid "$NGINX_PID"; fi
  NGINX_PID=
}

# nginx_pids: the master and its workers.
nginx_pids() {
  echo "$NGINX_PID"
  children_of "$NGINX_PID"
}

# The HAProxy configuration of the same job: the caller's address and a line
# feed as plain text from an http-request return rule, a log line per request
# written to its standard output (the access log), a thread per server CPU
# pinned to it, keep-alive connections never timed out, and as many
# connections as the others may hold. HAProxy reserves two descriptors per
# connection (one for a server behind it, which it has none of here), so it
# is given twice the descriptor limit where the limit may be raised;
# otherwise it holds half as many.
haproxy_nofile() {
  local nofile
  nofile=$(descriptor_limit)
  if (ulimit -n $((2 * nofile))) 2>/dev/null; then nofile=$((2 * nofile)); fi
  echo "$nofile"
}

haproxy_maxconn() {
  echo $((($(haproxy_nofile) - 1000) / 2))
}

# server_capacity NAME: how many connections the server takes at once, or
# nothing when only the descriptor limit bounds it.
server_capacity() {
  case $1 in
    haproxy) haproxy_maxconn ;;
  esac
}

write_haproxy_conf() {
  local dir=$1 nofile cpus thread=0 cpu
  mapfile -t cpus < <(expand_cpus "$SERVER_CPUS")
  nofile=$(haproxy_nofile)
  {
    echo "global"
    echo "  nbthread ${#cpus[@]}"
    for cpu in "${cpus[@]}"; do
      thread=$((thread + 1))
      echo "  cpu-map 1/$thread $cpu"
    done
    echo "  maxconn $(haproxy_maxconn)"
    echo "  log stdout format raw daemon"
    cat <<EOF
defaults
  mode http
  log global
  timeout client 3600s
  timeout http-request 3600s
  timeout http-keep-alive 3600s
frontend bench
  bind 127.0.0.1:$HAPROXY_PORT backlog 4096
  log-format "%tr Handled request from %ci:%cp"
  http-request return status 200 content-type text/plain lf-string "%[src]:%[src_port]\\n"
EOF
  } >"$dir/haproxy.cfg"
}

start_haproxy() {
  HAPROXY_DIR=$(mktemp -d "$WORK_DIR/haproxy.XXXXXX")
  write_haproxy_conf "$HAPROXY_DIR"
  haproxy -c -q -f "$HAPROXY_DIR/haproxy.cfg" >"$HAPROXY_DIR/check.txt" 2>&1 ||
    die "HAProxy rejects its configuration: $(head -5 "$HAPROXY_DIR/check.txt")"
  # Appended, so emptying the log between runs keeps later lines at its start.
  local nofile
  nofile=$(haproxy_nofile)
  taskset -c "$SERVER_CPUS" bash -c 'ulimit -n "$1" && exec haproxy -db -f "$2"' _ "$nofile" "$HAPROXY_DIR/haproxy.cfg" \
    >>"$HAPROXY_DIR/access.log" 2>"$HAPROXY_DIR/error.log" &
  HAPROXY_PID=$!
  remember_pid "$HAPROXY_PID"
  await_answers HAProxy "$HAPROXY_PID" "$HAPROXY_PORT" "$HAPROXY_DIR/error.log"
}

stop_haproxy() {
  if [ -n "$HAPROXY_PID" ]; then stop_pid "$HAPROXY_PID"; fi
  HAPROXY_PID=
}

# start_floor BIN PORT: one floor server in the foreground, pinned to
# SERVER_CPUS, logging to floor.log in a fresh directory.
start_floor() {
  local bin=$1 port=$2
  FLOOR_DIR=$(mktemp -d "$WORK_DIR/floor.XXXXXX")
  taskset -c "$SERVER_CPUS" "$bin" "$port" "$FLOOR_DIR/floor.log" >"$FLOOR_DIR/stderr" 2>&1 &
  FLOOR_PID=$!
  remember_pid "$FLOOR_PID"
  await_answers "$(basename "$bin")" "$FLOOR_PID" "$port" "$FLOOR_DIR/stderr"
}

stop_floor() {
  if [ -n "$FLOOR_PID" ]; then stop_pid "$FLOOR_PID"; fi
  FLOOR_PID=
}

# backend_of PID: the event interface the process holds a descriptor of, as
# /proc shows it: io_uring, else epoll, else "unknown".
backend_of() {
  local links
  links=$(find "/proc/$1/fd" -mindepth 1 -maxdepth 1 -printf '%l\n' 2>/dev/null) || true
  case $links in
    *'[io_uring]'*) echo io_uring ;;
    *'[eventpoll]'*) echo epoll ;;
    *) echo unknown ;;
  esac
}

# Per-server dispatch, by name: label, port, start and stop, PIDs, log file.
server_label() {
  case $1 in
    peerlet) echo peerlet ;;
    peerlet_epoll) echo "peerlet, io_uring off" ;;
    floor_uring) echo "io_uring floor" ;;
    floor_epoll) echo "epoll floor" ;;
    nginx) echo nginx ;;
    haproxy) echo "HAProxy" ;;
  esac
}

server_port() {
  case $1 in
    peerlet | peerlet_epoll) echo "$PEERLET_PORT" ;;
    floor_uring) echo "$FLOOR_URING_PORT" ;;
    floor_epoll) echo "$FLOOR_EPOLL_PORT" ;;
    nginx) echo "$NGINX_PORT" ;;
    haproxy) echo "$HAPROXY_PORT" ;;
    *) die "unknown server $1" ;;
  esac
}

# start_server NAME: starts it and records its backend as BACKEND_<NAME>
# (the same in every start, or the run ends).
start_server() {
  local name=$1 backend var
  case $name in
    peerlet) start_peerlet ;;
    peerlet_epoll) start_peerlet "$WITHOUT_IO_URING_BIN" ;;
    floor_uring) start_floor "$FLOOR_URING_BIN" "$FLOOR_URING_PORT" ;;
    floor_epoll) start_floor "$FLOOR_EPOLL_BIN" "$FLOOR_EPOLL_PORT" ;;
    nginx) start_nginx ;;
    haproxy) start_haproxy ;;
    *) die "unknown server $name" ;;
  esac
  local pid
  pid=$(server_pids "$name" | tail -1) # nginx: a worker; the others: the server
  backend=$(backend_of "$pid")
  var="BACKEND_$name"
  if [ -z "${!var:-}" ]; then
    printf -v "$var" %s "$backend"
  elif [ "${!var}" != "$backend" ]; then
    die "$(server_label "$name") ran on $backend after ${!var} before"
  fi
  if [ "$name" = peerlet_epoll ] && [ "$backend" != epoll ]; then
    die "peerlet under $(basename "$WITHOUT_IO_URING_BIN") runs on $backend, not epoll"
  fi
}

stop_server() {
  case $1 in
    peerlet | peerlet_epoll) stop_peerlet ;;
    floor_uring | floor_epoll) stop_floor ;;
    nginx) stop_nginx ;;
    haproxy) stop_haproxy ;;
  esac
}

server_pids() {
  case $1 in
    peerlet | peerlet_epoll) peerlet_pids ;;
    floor_uring | floor_epoll) echo "$FLOOR_PID" ;;
    nginx) nginx_pids ;;
    haproxy) echo "$HAPROXY_PID" ;;
  esac
}

server_log() {
  case $1 in
    peerlet | peerlet_epoll) echo "$PEERLET_DIR/peerlet.log" ;;
    floor_uring | floor_epoll) echo "$FLOOR_DIR/floor.log" ;;
    nginx) echo "$NGINX_DIR/access.log" ;;
    haproxy) echo "$HAPROXY_DIR/access.log" ;;
  esac
}

# take_logged_requests NAME: the number of request lines logged since the last
# call, and empties the log (every server appends, so it carries on at its end).
take_logged_requests() {
  local log count
  log=$(server_log "$1")
  count=$(grep -c 'Handled request from' "$log" 2>/dev/null) || count=0
  : >"$log"
  echo "$count"
}
