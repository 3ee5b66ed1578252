#!/usr/bin/env bash
# Run by scripts/test-systemd in the container root where no systemd runs
# (a plain container, as in most container images): the package installs,
# makes its user and log directory, and leaves the service to be started
# by hand, as the README shows; removal stops that instance and purge
# removes the log directory. Then the maintainer scripts branch by branch
# (maintainer-scripts.sh). Prints one line per check and closes with
# "plain: N passed, M failed"; the exit status is the number of failed
# checks (at most 100). Every wait is bounded.
set -uo pipefail
source "$(dirname "$0")/helpers.sh"

answers_by_hand() { [ "$(curl -s --max-time 5 -H 'X-Real-Ip: by-hand' http://127.0.0.1:90/)" = by-hand ]; }

[ ! -d /run/systemd/system ] || {
  echo "FAILED: systemd runs here"
  exit 1
}
check "apt install ./peerlet_*.deb without systemd" install_package
check "  user peerlet and /var/log/peerlet (peerlet:adm 2750) are there" \
  eval 'id peerlet >/dev/null && owned /var/log/peerlet peerlet:adm 2750'

# The README's way, from the log directory.
started_by_hand() {
  (cd /var/log/peerlet && setpriv --reuid=peerlet --regid=peerlet --init-groups \
    --inh-caps=+net_bind_service --ambient-caps=+net_bind_service /usr/sbin/peerlet) &&
    wait_for 10 answers_by_hand
}
check "started by hand as peerlet from /var/log/peerlet, it answers" started_by_hand
check "  its log is peerlet:adm 640" owned /var/log/peerlet/peerlet.log peerlet:adm 640

check "apt purge peerlet" purged
check "  stopped it: nothing answers, nothing runs as peerlet" \
  eval '! answers_by_hand && nothing_runs_as_peerlet'
check "  removed /var/log/peerlet" gone /var/log/peerlet

source "$(dirname "$0")/maintainer-scripts.sh"

echo "plain: $passed passed, $failed failed"
exit $((failed > 100 ? 100 : failed))
