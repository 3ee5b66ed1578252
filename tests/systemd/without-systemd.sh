#!/usr/bin/env bash
# Run by scripts/test-systemd in the container root where no systemd runs
# (a plain container, as in most container images): the package installs,
# makes its user and state directory, and leaves the service to be started
# by hand, as the README shows; purge stops that instance and removes the
# state directory. Every wait is bounded.
set -euo pipefail
source "$(dirname "$0")/helpers.sh"

fail() {
  echo "FAILED: $*"
  exit 1
}
answers() { [ "$(curl -s --max-time 5 -H 'X-Real-Ip: by-hand' http://127.0.0.1:90/)" = by-hand ]; }

[ ! -d /run/systemd/system ] || fail "systemd runs here"
DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends /peerlet-test/peerlet_*.deb \
  >/tmp/apt-install.log 2>&1 || {
  tail -n 20 /tmp/apt-install.log
  fail "apt install ./peerlet_*.deb"
}
echo "ok: apt install ./peerlet_*.deb without systemd"
id peerlet >/dev/null || fail "no user peerlet"
[ "$(stat -c '%U:%G %a' /var/lib/peerlet)" = "peerlet:peerlet 750" ] ||
  fail "/var/lib/peerlet is $(stat -c '%U:%G %a' /var/lib/peerlet)"
echo "ok: user peerlet and /var/lib/peerlet (peerlet:peerlet 750) are there"

cd /var/lib/peerlet
setpriv --reuid=peerlet --regid=peerlet --init-groups --inh-caps=+net_bind_service \
  --ambient-caps=+net_bind_service /usr/sbin/peerlet || fail "starting the service by hand"
wait_for 10 answers || fail "the service started by hand does not answer"
echo "ok: started by hand as peerlet, it answers"

cd /
DEBIAN_FRONTEND=noninteractive apt-get purge -y -q peerlet >/tmp/apt-purge.log 2>&1 || {
  tail -n 20 /tmp/apt-purge.log
  fail "apt purge peerlet"
}
! answers || fail "the service still answers after the purge"
nothing_runs_as_peerlet || fail "a process of user peerlet is left"
[ ! -e /var/lib/peerlet ] || fail "/var/lib/peerlet is left"
echo "ok: apt purge stopped it and removed /var/lib/peerlet"
echo "plain: 4 passed, 0 failed"
