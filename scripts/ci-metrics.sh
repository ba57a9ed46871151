#!/usr/bin/env bash
# CI stage: the server's /metrics measured by a real Prometheus (Debian's
# prometheus, with promtool). It runs upload-serverd with MetricsListen on
# loopback, Prometheus scraping it every second, then 1,000 uploads: some
# compressed, some whose hook fails, and connections that a guard refuses;
# then it asks Prometheus's HTTP API for the counts and checks them against
# what this script sent and the client reported, and runs promtool check
# metrics on the endpoint's text. The server has a TLS port (a certificate
# made here), so that every metric the shipped alert rules and Grafana
# dashboard name is served: deploy/monitoring/alerts.yml is loaded into the
# Prometheus, checked with promtool check rules and promtool test rules, and
# scripts/ci-monitoring.py checks that the dashboard parses, that every series
# the rules and the dashboard name is in /metrics, and that Prometheus
# evaluates every rule and query without an error. GET /healthz answers 200,
# and a scrape from an address DenyFrom refuses for uploads is served
# (MetricsAllowFrom alone decides). Everything it starts is stopped on every
# exit path.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD

scripts/deps.sh prometheus curl python3 python3-yaml openssl
UPLOAD_JOBS=${UPLOAD_JOBS:-1} scripts/build.sh test upload-serverd upload-client >/dev/null
serverd=$repo/build/test/upload-serverd
client=$repo/build/test/client/upload-client

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_for() {  # wait_for SECONDS COMMAND...: until the command succeeds, at most SECONDS
  local until=$((SECONDS + $1))
  shift
  until "$@"; do
    [ $SECONDS -lt $until ] || return 1
    sleep 0.2
  done
}

metrics_port=$(free_port)
prom_port=$(free_port)
tls_port=$(free_port)
mkdir -p "$work/root" "$work/files" "$work/prom"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 -subj /CN=localhost \
  -keyout "$work/server.key" -out "$work/server.pem" 2>/dev/null
cat >"$work/hook.sh" <<'HOOK'
#!/bin/sh
# Fails for the uploads whose name says so.
case "$1" in */fail-*) exit 3 ;; esac
exit 0
HOOK
chmod +x "$work/hook.sh"
cat >"$work/config.ini" <<INI
[ServerConfig]
ServerPort=0
UploadRoot=$work/root
UploadHook=$work/hook.sh
UploadHookJobs=4
DenyFrom=127.0.0.2
Durability=none
MetricsListen=127.0.0.1:$metrics_port
TlsPort=$tls_port
TlsCertificate=$work/server.pem
TlsKey=$work/server.key
INI
"$serverd" --config "$work/config.ini" >"$work/server.out" 2>"$work/server.err" &
pids+=($!)
wait_for 20 grep -q "listening on" "$work/server.out" || { cat "$work/server.err"; exit 1; }
port=$(sed -n 's/^listening on [^ ,]*:\([0-9]*\)[ ,].*/\1/p' "$work/server.out")

cat >"$work/prometheus.yml" <<YML
global:
  scrape_interval: 1s
  evaluation_interval: 1s
rule_files:
  - $repo/deploy/monitoring/alerts.yml
scrape_configs:
  - job_name: upload
    static_configs:
      - targets: ["127.0.0.1:$metrics_port"]
YML
prometheus --config.file="$work/prometheus.yml" --storage.tsdb.path="$work/prom" \
  --web.listen-address="127.0.0.1:$prom_port" >"$work/prometheus.log" 2>&1 &
pids+=($!)
query() {  # the value of an instant query, or nothing
  curl -sf "http://127.0.0.1:$prom_port/api/v1/query" --data-urlencode "query=$1" |
    python3 -c 'import json,sys; r=json.load(sys.stdin)["data"]["result"]; print(r[0]["value"][1] if r else "")'
}
query_is() { test "$(query "$1" 2>/dev/null)" = "$2"; }  # evaluated on each try
wait_for 60 query_is 'up{job="upload"}' 1 ||
  { echo "ci-metrics: Prometheus never scraped the server" >&2; tail -20 "$work/prometheus.log"; exit 1; }

# 1,000 uploads: 800 plain (100 of them with a failing hook), 200 compressed.
plain=800 compressed=200 failing=100 refused=25
python3 - "$work/files" "$plain" "$compressed" "$failing" <<'PY'
import os, sys
folder, plain, compressed, failing = sys.argv[1], *map(int, sys.argv[2:])
for i in range(plain):
    name = f"fail-{i}.txt" if i < failing else f"plain-{i}.txt"
    os.makedirs(f"{folder}/plain", exist_ok=True)
    open(f"{folder}/plain/{name}", "wb").write(os.urandom(64 + i * 37 % 8000))
for i in range(compressed):
    os.makedirs(f"{folder}/compressed", exist_ok=True)
    open(f"{folder}/compressed/z-{i}.txt", "wb").write(b"compressible " * (100 + i))
PY
"$client" --port "$port" --jobs 8 --quiet --json "$work"/files/plain/* >"$work/plain.json"
"$client" --port "$port" --jobs 8 --quiet --json --compress "$work"/files/compressed/* >"$work/compressed.json"
read -r sent_plain sent_compressed < <(python3 -c '
import json, sys
ok = lambda f: sum(r["result"] == "ok" for r in json.load(open(f))["results"])
print(ok(sys.argv[1]), ok(sys.argv[2]))' "$work/plain.json" "$work/compressed.json")
[ "$sent_plain" = "$plain" ] && [ "$sent_compressed" = "$compressed" ] ||
  { echo "ci-metrics: the client reported $sent_plain + $sent_compressed uploads complete" >&2; exit 1; }

# Connections from 127.0.0.2, which DenyFrom refuses before they can send.
python3 - "$port" "$refused" <<'PY'
import socket, sys
port, count = int(sys.argv[1]), int(sys.argv[2])
for _ in range(count):
    s = socket.socket()
    s.bind(("127.0.0.2", 0))
    s.connect(("127.0.0.1", port))
    s.settimeout(5)
    assert s.recv(1) == b"", "a refused connection got bytes"
    s.close()
PY

expect() {  # expect QUERY VALUE: Prometheus comes to hold VALUE within 30 s
  if ! wait_for 30 query_is "$1" "$2"; then
    echo "ci-metrics: $1 is $(query "$1"), expected $2" >&2
    exit 1
  fi
  echo "ci-metrics: $1 = $2"
}
expect 'upload_uploads_completed_total{compressed="0"}' "$plain"
expect 'upload_uploads_completed_total{compressed="1"}' "$compressed"
expect 'upload_guard_refusals_total{guard="deny"}' "$refused"
expect 'upload_connections_total{result="refused"}' "$refused"
expect 'upload_hook_runs_total{result="failed"}' "$failing"
expect 'upload_hook_runs_total{result="ok"}' "$((plain + compressed - failing))"
expect 'upload_hook_queue_length' 0
expect 'upload_connections_open' 0

curl -sf "http://127.0.0.1:$metrics_port/metrics" >"$work/metrics.txt"
promtool check metrics <"$work/metrics.txt"
echo "ci-metrics: promtool check metrics passed"

# The shipped rules and dashboard, against this server and this Prometheus.
promtool check rules deploy/monitoring/alerts.yml
promtool test rules deploy/monitoring/alerts_test.yml
scripts/ci-monitoring.py "$work/metrics.txt" --prometheus "http://127.0.0.1:$prom_port"

# /healthz, and a scrape from 127.0.0.2, which DenyFrom refuses for uploads.
test "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$metrics_port/healthz")" = 200 ||
  { echo "ci-metrics: /healthz did not answer 200" >&2; exit 1; }
curl -sf --interface 127.0.0.2 "http://127.0.0.1:$metrics_port/metrics" >/dev/null ||
  { echo "ci-metrics: a scrape from 127.0.0.2 was refused: DenyFrom applied to the metrics listener" >&2; exit 1; }
echo "ci-metrics: /healthz answers 200, and DenyFrom leaves the scrape alone"
