#!/usr/bin/env bash
# The installed package's checks, run by scripts/ci-package.sh inside a fresh
# Debian 12 root (chroot, with no systemd), as root, one phase per call:
#
#   package-chroot-test.sh install DEBDIR   install upload-server from DEBDIR with
#                                           apt-get (needs the network)
#   package-chroot-test.sh serve            run the service as its unit does and
#                                           upload to it (loopback only)
#   package-chroot-test.sh lifecycle DEBDIR upgrade over itself, remove, purge
#   package-chroot-test.sh boot-root DEBDIR install systemd and upload-server, for
#                                           a root that boots (systemd-nspawn)
#   package-chroot-test.sh unit             in that booted root: the service under
#                                           systemd, with every restriction of its unit,
#                                           and README.Debian's steps (TLS, moving the root,
#                                           running failed hooks again)
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive LC_ALL=C.UTF-8
user=upload-server
root=/srv/upload-server
logdir=/var/log/upload-server
statedir=/var/lib/upload-server
config=/etc/upload-server/config.ini
unit=/lib/systemd/system/upload-serverd.service

fail() {
  echo "package test: FAILED: $*" >&2
  exit 1
}
step() { echo "package test: $*"; }

# The commands of README.Debian's section titled $1, block $2 (from 1): its
# lines indented by four spaces, without them; other text between lines
# parts the blocks.
readme=/usr/share/doc/upload-server/README.Debian
readme_steps() {
  awk -v title="$1" -v want="$2" '
    $0 == title { on = 1; getline; next }
    on && /^-+$/ { exit }
    on && /^    / { if (!inside) { block++; inside = 1 }
      if (block == want) { sub(/^    /, ""); print }
      next }
    on { inside = 0 }' "$readme"
}

# "owner:group mode" of a path.
owner_mode() { stat -c '%U:%G %a' "$1"; }

# Waits up to $2 tenths of a second for the command in $1 to succeed.
wait_for() {
  local tries=$2
  until eval "$1" 2>/dev/null; do
    tries=$((tries - 1))
    [ "$tries" -gt 0 ] || return 1
    sleep 0.1
  done
}

phase_install() {
  local debs=$1
  step "apt-get install ./upload-server_*.deb"
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "$debs"/upload-server_*.deb logrotate >/dev/null
  # The window's package is not installed here (Qt and fonts), but its
  # dependencies must resolve in Debian 12.
  apt-get install -s -qq "$debs"/upload-server-window_*.deb >/dev/null ||
    fail "the dependencies of upload-server-window do not resolve"

  step "user, folders and conffile"
  local entry
  entry=$(getent passwd "$user") || fail "no user $user"
  IFS=: read -r _ _ _ _ _ home shell <<<"$entry"
  [ "$shell" = /usr/sbin/nologin ] || fail "the user's shell is $shell"
  [ ! -e "$home" ] || fail "the user has a home folder ($home)"
  getent group "$user" >/dev/null || fail "no group $user"
  [ "$(owner_mode "$root")" = "$user:$user 750" ] || fail "$root is $(owner_mode "$root")"
  [ "$(owner_mode "$logdir")" = "$user:adm 2750" ] || fail "$logdir is $(owner_mode "$logdir")"
  [ "$(owner_mode "$statedir")" = "$user:$user 750" ] || fail "$statedir is $(owner_mode "$statedir")"
  dpkg-query -W -f='${Conffiles}\n' upload-server | grep -q " $config " ||
    fail "$config is not a conffile"
  # Safe until the operator opens it: loopback, and the guards set.
  local key
  for key in UploadRoot=/srv/upload-server ListenAddress=127.0.0.1 MaxConnectionsPerAddress=32 \
    MinFreeSpace=5% UploadHookFailures=$statedir/hook-failures; do
    grep -qx "$key" "$config" || fail "$config does not set $key"
  done
  [ -f /etc/logrotate.d/upload-server ] || fail "no logrotate file"
  logrotate --debug --state /tmp/logrotate.state /etc/logrotate.d/upload-server 2>&1 |
    { ! grep -i 'error'; } || fail "logrotate rejects its file"
  [ -x /usr/sbin/upload-serverd ] && [ -x /usr/bin/upload-client ] || fail "programs missing"
  [ -f /usr/share/upload-server/alerts.yml ] && [ -f /usr/share/upload-server/grafana-dashboard.json ] ||
    fail "the alert rules or the dashboard missing from /usr/share/upload-server"
  local page
  for page in man8/upload-serverd.8 man5/upload-server.conf.5 man1/upload-client.1; do
    [ -f "/usr/share/man/$page.gz" ] || fail "man page $page missing"
  done
}

# Uploads $1 as D:\incoming\<name> and checks it landed, owned by the user.
upload_and_check() {
  local file=$1 name
  name=$(basename "$file")
  upload-client --quiet --port 60606 --dir 'D:\incoming\' "$file" || fail "upload of $name failed"
  local landed=$root/D/incoming/$name
  cmp -s "$file" "$landed" || fail "$landed differs from what was sent"
  [ "$(owner_mode "$landed")" = "$user:$user 640" ] || fail "$landed is $(owner_mode "$landed")"
}

# The transfer log's line for an upload of $2 to D:\incoming\, in file $1.
has_log_line() {
  grep -qE "^[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9:]{8} [0-9]{4} [0-9]+ 127\.0\.0\.1 [0-9]+ /D/incoming/$2 b _ i a anonymous upload 0 \* c$" "$1"
}

phase_serve() {
  # ci-package.sh leaves writable only what the unit does (ReadWritePaths=, PrivateTmp=).
  ! touch /etc/upload-server/probe 2>/dev/null || fail "the root is writable: the test is not set up"
  step "start the unit's ExecStart as $user"
  local exec_start
  exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
  [ -n "$exec_start" ] || fail "no ExecStart in $unit"
  umask 0027  # the unit's UMask
  # shellcheck disable=SC2086 # ExecStart is a command line
  setpriv --reuid="$user" --regid="$user" --init-groups --no-new-privs --inh-caps=-all \
    --bounding-set=-all -- $exec_start >/tmp/serverd.out 2>&1 &
  local pid=$!
  wait_for "grep -q '^listening on 127.0.0.1:60606' /tmp/serverd.out" 100 ||
    fail "the server did not start: $(cat /tmp/serverd.out)"
  [ "$(stat -c %U /proc/$pid)" = "$user" ] || fail "the server runs as $(stat -c %U /proc/$pid)"
  umask 0022

  step "upload with the installed client"
  head -c 1000000 /dev/urandom >/tmp/report.bin
  upload_and_check /tmp/report.bin

  step "transfer log, and a new one after SIGHUP"
  wait_for "has_log_line $logdir/xferlog report.bin" 50 || fail "no transfer-log line for report.bin"
  # The log folder's group (adm) passes to the files in it.
  [ "$(owner_mode "$logdir/xferlog")" = "$user:adm 640" ] ||
    fail "$logdir/xferlog is $(owner_mode "$logdir/xferlog")"
  mv "$logdir/xferlog" "$logdir/xferlog.moved"
  kill -HUP "$pid"
  wait_for "[ -f $logdir/xferlog ]" 50 || fail "no new transfer log after SIGHUP"
  kill -0 "$pid" || fail "the server ended on SIGHUP"
  head -c 300000 /dev/urandom >/tmp/second.bin
  upload_and_check /tmp/second.bin
  wait_for "has_log_line $logdir/xferlog second.bin" 50 || fail "no line for second.bin in the new log"
  ! grep -q second.bin "$logdir/xferlog.moved" || fail "the moved log was written after SIGHUP"

  step "logrotate with the package's file"
  logrotate --force --state /tmp/logrotate.state /etc/logrotate.d/upload-server ||
    fail "logrotate failed"
  [ -f "$logdir/xferlog.1" ] || fail "logrotate did not rotate the transfer log"
  [ "$(owner_mode "$logdir/xferlog")" = "$user:adm 640" ] ||
    fail "the new log is $(owner_mode "$logdir/xferlog")"
  kill -HUP "$pid"  # what postrotate asks systemd to do
  head -c 1000 /dev/urandom >/tmp/third.bin
  upload_and_check /tmp/third.bin
  wait_for "has_log_line $logdir/xferlog third.bin" 50 || fail "no line for third.bin after rotation"

  step "stop"
  kill -TERM "$pid"
  local status=0
  wait "$pid" || status=$?
  [ "$status" = 0 ] || fail "the server exited with $status on SIGTERM: $(cat /tmp/serverd.out)"
}

phase_lifecycle() {
  local debs=$1
  step "upgrade over itself keeps an edited conffile and the uploads"
  sed -i 's/^ServerPort=60606$/ServerPort=60607/' "$config"
  apt-get install -y -qq --reinstall "$debs"/upload-server_*.deb >/dev/null
  grep -qx 'ServerPort=60607' "$config" || fail "the upgrade replaced the edited $config"
  [ -f "$root/D/incoming/report.bin" ] || fail "the upgrade lost an upload"
  [ "$(owner_mode "$root")" = "$user:$user 750" ] || fail "$root is $(owner_mode "$root")"

  step "remove keeps settings, uploads and logs"
  apt-get remove -y -qq upload-server >/dev/null
  [ ! -e /usr/sbin/upload-serverd ] || fail "upload-serverd is still installed"
  [ -f "$config" ] || fail "remove took $config"
  [ -f "$root/D/incoming/report.bin" ] || fail "remove took an upload"
  [ -d "$logdir" ] || fail "remove took $logdir"

  step "purge takes settings and logs, keeps the uploads and the user"
  [ -d "$root/.partial" ] || fail "the service made no staging folder for hidden partials"
  echo partial >"$root/.partial/kept.part"
  apt-get purge -y -qq upload-server >/dev/null
  [ ! -e /etc/upload-server ] || fail "purge left /etc/upload-server"
  [ ! -e "$logdir" ] || fail "purge left $logdir"
  [ ! -e "$statedir" ] || fail "purge left $statedir"
  [ ! -e /etc/logrotate.d/upload-server ] || fail "purge left the logrotate file"
  [ -f "$root/D/incoming/report.bin" ] || fail "purge took an upload"
  [ -f "$root/.partial/kept.part" ] || fail "purge took a partial upload"
  getent passwd "$user" >/dev/null || fail "purge removed the user that owns the uploads"

  step "purge removes an empty upload root"
  apt-get install -y -qq "$debs"/upload-server_*.deb >/dev/null
  rm -r "${root:?}"/* "$root/.partial/kept.part"
  apt-get purge -y -qq upload-server >/dev/null
  [ ! -e "$root" ] || fail "purge left the empty $root"
}

phase_boot_root() {
  local debs=$1
  step "apt-get install systemd ./upload-server_*.deb"
  apt-get update -qq
  # openssl for README.Debian's TLS steps.
  # logrotate for the rotation of the failures file.
  apt-get install -y -qq --no-install-recommends systemd systemd-sysv openssl logrotate \
    "$debs"/upload-server_*.deb >/dev/null
}

phase_unit() {
  step "under systemd: enabled at boot, ready once it listens"
  wait_for "systemctl is-active --quiet upload-serverd.service" 600 ||
    fail "upload-serverd.service is not active: $(systemctl status upload-serverd --no-pager 2>&1)"
  [ "$(systemctl show -P StatusText upload-serverd)" = "listening on 127.0.0.1:60606" ] ||
    fail "the service's status is '$(systemctl show -P StatusText upload-serverd)'"

  [ "$(systemctl show -P Id upload-server.service)" = upload-serverd.service ] &&
    systemctl is-active --quiet upload-server.service || fail "no alias upload-server.service"

  step "under systemd: a plain and a compressed upload"
  head -c 1000000 /dev/urandom >/tmp/unit.bin
  upload_and_check /tmp/unit.bin
  upload-client --quiet --compress --port 60606 --dir 'D:\incoming\' --as unit-z.bin /tmp/unit.bin ||
    fail "the compressed upload failed"
  cmp -s /tmp/unit.bin "$root/D/incoming/unit-z.bin" || fail "the compressed upload differs"

  step "under systemd: a complete upload is an info entry of the journal with its fields"
  local entry="journalctl -u upload-serverd -p info --no-pager -o verbose UPLOAD_PATH=$root/D/incoming/unit.bin"
  wait_for "$entry | grep -qx '    UPLOAD_SIZE=1000000'" 50 ||
    fail "no journal entry with the upload's fields: $($entry 2>&1 | tail -20)"
  $entry | grep -qx '    CLIENT=127.0.0.1' && $entry | grep -qx '    UPLOAD_RELATIVE_PATH=/D/incoming/unit.bin' &&
    $entry | grep -qx '    PRIORITY=6' && $entry | grep -qx '    SYSLOG_IDENTIFIER=upload-serverd' ||
    fail "the journal entry lacks a field: $($entry 2>&1 | tail -20)"

  step "under systemd: the upload hook, the transfer log and reload"
  printf '#!/bin/sh\ncase "$1" in */fail-*) exit 3 ;; esac\necho "$1 $(id -un) $UPLOAD_SIZE" >>%s/hook.out\n' \
    "$root" >/usr/local/bin/ci-hook
  chmod 755 /usr/local/bin/ci-hook
  sed -i 's|^; UploadHook=.*|UploadHook=/usr/local/bin/ci-hook|' "$config"
  grep -qx 'UploadHook=/usr/local/bin/ci-hook' "$config" || fail "no UploadHook line to set in $config"
  systemctl restart upload-serverd ||
    fail "no start with the hook: $(timeout 10 systemctl status upload-serverd --no-pager -n 8 2>&1)"
  head -c 200000 /dev/urandom >/tmp/hooked.bin
  upload_and_check /tmp/hooked.bin
  wait_for "grep -qx '$root/D/incoming/hooked.bin $user 200000' $root/hook.out" 50 ||
    fail "the hook did not run as it should: $(cat "$root/hook.out" 2>&1)"
  wait_for "has_log_line $logdir/xferlog hooked.bin" 50 || fail "no transfer-log line for hooked.bin"
  mv "$logdir/xferlog" "$logdir/xferlog.moved"
  systemctl reload upload-serverd ||
    fail "the reload failed: $(timeout 10 systemctl status upload-serverd --no-pager -n 8 2>&1)"
  wait_for "[ -f $logdir/xferlog ]" 50 || fail "no new transfer log after reload"
  systemctl is-active --quiet upload-serverd || fail "the service ended on reload"

  step "under systemd: a reload with MaxFileSize=4GB fails, says why, and the server goes on"
  cp "$config" /tmp/config.good
  echo 'MaxFileSize=4GB' >>"$config"
  local pid
  pid=$(systemctl show -P MainPID upload-serverd)
  ! systemctl reload upload-serverd 2>/dev/null || fail "a reload with MaxFileSize=4GB succeeded"
  local status
  status=$(timeout 10 systemctl status upload-serverd --no-pager -n 20 2>&1 || true)
  grep -q MaxFileSize <<<"$status" || fail "systemctl status does not say why the reload failed: $status"
  systemctl is-active --quiet upload-serverd && [ "$(systemctl show -P MainPID upload-serverd)" = "$pid" ] ||
    fail "the server did not go on after the failed reload: $status"
  head -c 100000 /dev/urandom >/tmp/after-reload.bin
  upload_and_check /tmp/after-reload.bin

  step "under systemd: an upgrade with MaxFileSize=4GB says why, and the start is not tried again"
  rm -f /usr/sbin/policy-rc.d  # from here the package restarts the service as on any machine
  local output
  output=$(apt-get install -y -qq --reinstall /ci/debs/upload-server_*.deb 2>&1) ||
    fail "the upgrade did not finish: $output"
  grep -q MaxFileSize <<<"$output" || fail "the upgrade did not say what is wrong: $output"
  sleep 1  # Restart= would have started it again by now
  ! systemctl is-active --quiet upload-serverd || fail "the service runs with MaxFileSize=4GB"
  [ "$(systemctl show -P NRestarts upload-serverd)" = 0 ] &&
    [ "$(systemctl show -P ExecMainStatus upload-serverd)" = 1 ] ||
    fail "a start that failed on its settings was retried or did not exit with 1:" \
      "$(timeout 10 systemctl status upload-serverd --no-pager -n 20 2>&1)"
  cp /tmp/config.good "$config"
  systemctl restart upload-server || fail "no start through the alias with the settings fixed"

  step "under systemd: README.Debian's TLS steps, from nothing to a client's certificate"
  [ -f "$readme" ] || fail "no $readme, where the unit's Documentation= points"
  local tls="TLS, from nothing to a client's certificate" steps
  steps=$(readme_steps "$tls" 1)
  grep -q 'TlsClientCRL=' <<<"$steps" || fail "no TLS steps in $readme: $steps"
  (sh -ec "$steps") ||
    fail "the TLS steps failed: $(timeout 10 systemctl status upload-serverd --no-pager -n 8 2>&1)"
  [ "$(owner_mode /etc/upload-server/tls/server.key)" = "root:$user 640" ] ||
    fail "the server's key is $(owner_mode /etc/upload-server/tls/server.key)"
  [ "$(cat "$root/alice.example/hello.txt" 2>&1)" = hello ] ||
    fail "the first TLS upload is not in alice.example's folder: $(ls -lR "$root" 2>&1)"
  ! journalctl -u upload-serverd --no-pager | grep -q 'private key' ||
    fail "the server warns of the key's mode: $(journalctl -u upload-serverd --no-pager | grep 'private key')"

  step "under systemd: README.Debian's renewal of the list, and a revoked client refused by name"
  for block in 2 3; do
    steps=$(readme_steps "$tls" "$block")
    grep -q gencrl <<<"$steps" || fail "no step $block in $readme's TLS section: $steps"
    (sh -ec "$steps") || fail "step $block of the TLS section failed: $(timeout 10 systemctl status upload-serverd --no-pager -n 8 2>&1)"
  done
  local refused
  if refused=$(cd /etc/upload-server/tls && upload-client --quiet --tls --host 127.0.0.1 \
    --port 60607 --server-name upload.example --ca ca.pem --cert alice.pem --key alice.key \
    /tmp/hello.txt 2>&1); then
    fail "a revoked client uploaded"
  fi
  grep -q 'refused the client certificate: revoked' <<<"$refused" ||
    fail "the client did not say it was revoked: $refused"
  wait_for "journalctl -u upload-serverd --no-pager | grep -qF 'client certificate refused: certificate revoked (subject CN=alice.example, issuer CN=Upload CA)'" 50 ||
    fail "the journal does not name the revoked certificate: $(journalctl -u upload-serverd --no-pager -n 5)"

  step "under systemd: README.Debian's steps to move the upload root"
  steps=$(readme_steps "Moving the upload root" 1)
  grep -q 'UploadRoot=/data/uploads' <<<"$steps" || fail "no steps in $readme: $steps"
  sh -ec "$steps" || fail "the steps failed: $(timeout 10 systemctl status upload-serverd --no-pager -n 8 2>&1)"
  systemctl is-active --quiet upload-serverd || fail "not running after the steps"
  head -c 100000 /dev/urandom >/tmp/moved.bin
  root=/data/uploads upload_and_check /tmp/moved.bin

  step "under systemd: a failed hook gets its line in UploadHookFailures"
  head -c 1000 /dev/urandom >/tmp/fail-hook.bin
  root=/data/uploads upload_and_check /tmp/fail-hook.bin
  wait_for "grep -qF '\"path\": \"/data/uploads/D/incoming/fail-hook.bin\"' $statedir/hook-failures" 50 ||
    fail "no line for the failed hook in $statedir/hook-failures: $(cat "$statedir/hook-failures" 2>&1)"

  step "under systemd: README.Debian's re-run of the failed hooks, as the service's user"
  # The cause mended: the hook takes every file now.
  printf '#!/bin/sh\necho "$UPLOAD_RELATIVE_PATH $(id -un) $UPLOAD_CLIENT" >>%s/rerun.out\n' \
    "$root" >/usr/local/bin/ci-hook
  steps=$(readme_steps "The upload hook" 1)
  grep -q -- '--rerun-failed-hooks' <<<"$steps" || fail "no re-run step in $readme: $steps"
  sh -ec "$steps" || fail "the re-run failed"
  grep -qx "/D/incoming/fail-hook.bin $user 127.0.0.1" "$root/rerun.out" ||
    fail "the hook did not run again as it first ran: $(cat "$root/rerun.out" 2>&1)"
  ! grep -q fail-hook.bin "$statedir/hook-failures" ||
    fail "the line of the hook that now succeeds stayed: $(cat "$statedir/hook-failures")"
  [ "$(owner_mode "$statedir/hook-failures")" = "$user:$user 640" ] ||
    fail "the re-run left $statedir/hook-failures as $(owner_mode "$statedir/hook-failures")"

  step "under systemd: logrotate moves the failures file aside, the service starts a new one"
  printf '#!/bin/sh\nexit 3\n' >/usr/local/bin/ci-hook
  local name
  for name in fail-before fail-after; do
    head -c 1000 /dev/urandom >"/tmp/$name.bin"
    root=/data/uploads upload_and_check "/tmp/$name.bin"
    wait_for "grep -q '/$name.bin\"' $statedir/hook-failures" 50 ||
      fail "no line for $name.bin in $statedir/hook-failures: $(cat "$statedir/hook-failures" 2>&1)"
    [ "$name" = fail-before ] || break
    logrotate --force /etc/logrotate.d/upload-server || fail "logrotate failed"
    [ -f "$statedir/hook-failures.1" ] && [ ! -e "$statedir/hook-failures" ] ||
      fail "logrotate did not move the failures file aside: $(ls -l "$statedir")"
  done
  ! grep -q fail-after "$statedir/hook-failures.1" || fail "a line went to the rotated failures file"
  [ "$(owner_mode "$statedir/hook-failures")" = "$user:$user 640" ] ||
    fail "the new failures file is $(owner_mode "$statedir/hook-failures")"

  step "under systemd: a hook's mv into a ReadWritePaths= folder copies, within one folder's mount it renames"
  # README.Debian's warning, and its first way round it.
  install -d -o "$user" -g "$user" -m 0750 /data/outbox
  printf '#!/bin/sh\nino=$(stat -c %%i "$1")\nmv "$1" /data/outbox/ || exit 3\necho "$ino $(stat -c %%i "/data/outbox/${1##*/}")" >>/data/outbox/moves\n' \
    >/usr/local/bin/ci-hook
  local dropin=/etc/systemd/system/upload-serverd.service.d/zz-outbox.conf way count=0 before after
  for way in apart together; do
    if [ "$way" = apart ]; then
      printf '[Service]\nReadWritePaths=/data/outbox\n' >"$dropin"
    else
      printf '[Service]\nReadWritePaths=\nReadWritePaths=/data /var/log/upload-server\n' >"$dropin"
    fi
    systemctl daemon-reload && systemctl restart upload-serverd ||
      fail "no start with $dropin ($way): $(timeout 10 systemctl status upload-serverd --no-pager -n 8 2>&1)"
    head -c 1000000 /dev/urandom >"/tmp/$way.bin"
    upload-client --quiet --port 60606 --dir 'D:\incoming\' "/tmp/$way.bin" || fail "the upload of $way.bin failed"
    count=$((count + 1))
    wait_for "[ \$(wc -l </data/outbox/moves) -ge $count ]" 50 ||
      fail "the hook did not move $way.bin: $(journalctl -u upload-serverd --no-pager -n 5)"
    cmp -s "/tmp/$way.bin" "/data/outbox/$way.bin" || fail "/data/outbox/$way.bin differs from what was sent"
    read -r before after < <(tail -n 1 /data/outbox/moves)
    if [ "$way" = apart ]; then
      [ "$before" != "$after" ] || fail "mv into a ReadWritePaths= folder of its own renamed the file"
    else
      [ "$before" = "$after" ] || fail "mv within one ReadWritePaths= folder copied the file"
    fi
  done
  rm "$dropin"
  systemctl daemon-reload && systemctl restart upload-serverd || fail "no start without $dropin"

  step "under systemd: stop"
  systemctl stop upload-serverd
  [ "$(systemctl show -P Result upload-serverd)" = success ] &&
    [ "$(systemctl show -P ExecMainStatus upload-serverd)" = 0 ] ||
    fail "the stop was not clean: $(timeout 10 systemctl status upload-serverd --no-pager -n 5 2>&1)"
}

case "${1:-}" in
  install) phase_install "$2" ;;
  serve) phase_serve ;;
  lifecycle) phase_lifecycle "$2" ;;
  boot-root) phase_boot_root "$2" ;;
  unit) phase_unit ;;
  *)
    echo "usage: $0 install DEBDIR | serve | lifecycle DEBDIR | boot-root DEBDIR | unit" >&2
    exit 2
    ;;
esac
step "$1: passed"
