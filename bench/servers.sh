# Starting, checking and stopping the two servers under test: peerlet on
# port 90, launched as a user would, and nginx on NGINX_PORT doing the same job.
# Both run on SERVER_CPUS and log one line per request.
# Needs processes.sh, and WORK_DIR, SERVER_CPUS, PEERLET_BIN set by the driver.
# shellcheck shell=bash

PEERLET_PORT=90
NGINX_PORT=8090

PEERLET_PID=
PEERLET_DIR=
PEERLET_DIRS=()
NGINX_PID=
NGINX_DIR=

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

# start_peerlet: launches the binary from a fresh launch directory, pinned to
# SERVER_CPUS. A detaching launcher exits 0 at once and the background
# instance's PID is in peerlet.pid; a launcher that stays in the foreground is
# the server itself.
start_peerlet() {
  local launcher launcher_rc='' i pid=''
  PEERLET_DIR=$(mktemp -d "$WORK_DIR/peerlet.XXXXXX")
  PEERLET_DIRS+=("$PEERLET_DIR")
  (cd "$PEERLET_DIR" && exec taskset -c "$SERVER_CPUS" "$PEERLET_BIN") \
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
# connections never closed by nginx, 2 workers and room for the idle test.
write_nginx_conf() {
  local dir=$1 nofile
  nofile=$(ulimit -Hn)
  [ "$nofile" = unlimited ] && nofile=1048576
  cat >"$dir/nginx.conf" <<EOF
daemon off;
master_process on;
worker_processes 2;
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
  local i
  NGINX_DIR=$(mktemp -d "$WORK_DIR/nginx.XXXXXX")
  write_nginx_conf "$NGINX_DIR"
  taskset -c "$SERVER_CPUS" nginx -p "$NGINX_DIR/" -c "$NGINX_DIR/nginx.conf" \
    -e "$NGINX_DIR/error.log" >"$NGINX_DIR/stdout" 2>&1 &
  NGINX_PID=$!
  remember_pid "$NGINX_PID"
  for ((i = 0; i < 100; i++)); do
    answers "$NGINX_PORT" && break
    alive "$NGINX_PID" || die "nginx exited: $(tail -3 "$NGINX_DIR/error.log" "$NGINX_DIR/stdout" 2>/dev/null)"
    sleep 0.1
  done
  answers "$NGINX_PORT" || die "nginx does not answer on port $NGINX_PORT"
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

# Per-server dispatch, by name: port, PIDs, log file and its request lines.
server_port() { if [ "$1" = peerlet ]; then echo "$PEERLET_PORT"; else echo "$NGINX_PORT"; fi; }
server_pids() { if [ "$1" = peerlet ]; then peerlet_pids; else nginx_pids; fi; }
server_log() { if [ "$1" = peerlet ]; then echo "$PEERLET_DIR/peerlet.log"; else echo "$NGINX_DIR/access.log"; fi; }

# take_logged_requests NAME: the number of request lines logged since the last
# call, and empties the log (both servers append, so they carry on at its end).
take_logged_requests() {
  local log count
  log=$(server_log "$1")
  count=$(grep -c 'Handled request from' "$log" 2>/dev/null) || count=0
  : >"$log"
  echo "$count"
}
