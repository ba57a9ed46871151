#!/usr/bin/env python3
"""The shipped alert rules and Grafana dashboard against a real server.

    ci-monitoring.py METRICS_TEXT [--prometheus URL]

Reads deploy/monitoring/alerts.yml and grafana-dashboard.json (the dashboard
must parse as JSON, with unique panel ids and a query in every panel), takes
every series selector their expressions name (upload_..., process_...), and
checks that METRICS_TEXT, a scrape of upload-serverd's /metrics, holds a
series of that name that its label matchers match (=, !=, =~, !~; the labels
Prometheus adds, job and instance, and Grafana's $variables are passed
over). With --prometheus, the Prometheus at URL that scrapes the server and
loaded the rules must have evaluated every rule without an error, and must
run every dashboard query (Grafana's variables put in) without one. Prints
each fault and exits 1 when there is any. Part of scripts/ci-metrics.sh.
"""
import json
import pathlib
import re
import sys
import time
import urllib.parse
import urllib.request

import yaml

ROOT = pathlib.Path(__file__).resolve().parent.parent
RULES = ROOT / "deploy/monitoring/alerts.yml"
DASHBOARD = ROOT / "deploy/monitoring/grafana-dashboard.json"

# A metric name of the server and the braces after it, if any.
SELECTOR = re.compile(r"\b((?:upload|process)_[a-z0-9_]+)\b(\s*\{[^}]*\})?")
MATCHER = re.compile(r'([a-zA-Z_][a-zA-Z0-9_]*)\s*(=~|!~|!=|=)\s*"((?:[^"\\]|\\.)*)"')
SAMPLE = re.compile(r"^([a-zA-Z_:][a-zA-Z0-9_:]*)(\{(.*)\})? \S+$")
LABEL = re.compile(r'([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)"')
ADDED_BY_PROMETHEUS = {"job", "instance"}
GRAFANA = {"$__rate_interval": "1m", "$__interval": "15s", "$__range": "5m", "$instance": ".*"}


def unescape(value):
    """A label value as the text format escapes it (\\, \", \n)."""
    return re.sub(r'\\(.)', lambda m: "\n" if m.group(1) == "n" else m.group(1), value)


def series_of(text):
    """Every sample of a /metrics text as (name, labels)."""
    found = []
    for line in text.splitlines():
        if not line or line.startswith("#"):
            continue
        match = SAMPLE.match(line)
        if not match:
            raise SystemExit(f"ci-monitoring: not a sample line of /metrics: {line}")
        labels = {k: unescape(v) for k, v in LABEL.findall(match.group(3) or "")}
        found.append((match.group(1), labels))
    return found


def matches(labels, matchers):
    for key, op, value in matchers:
        if key in ADDED_BY_PROMETHEUS or "$" in value:
            continue
        have = labels.get(key, "")
        ok = {"=": have == value, "!=": have != value,
              "=~": re.fullmatch(value, have) is not None,
              "!~": re.fullmatch(value, have) is None}[op]
        if not ok:
            return False
    return True


def expressions():
    """(where, expression) of every rule and every dashboard query."""
    out = []
    rules = yaml.safe_load(RULES.read_text())
    for group in rules["groups"]:
        for rule in group["rules"]:
            out.append((f"alerts.yml {rule.get('alert') or rule.get('record')}", rule["expr"]))
    dashboard = json.loads(DASHBOARD.read_text())
    ids = set()
    panels = list(dashboard["panels"])
    while panels:
        panel = panels.pop()
        panels.extend(panel.get("panels", []))  # rows hold panels
        if panel["type"] == "row":
            continue
        if panel["id"] in ids:
            raise SystemExit(f"ci-monitoring: panel id {panel['id']} twice in the dashboard")
        ids.add(panel["id"])
        if not panel.get("targets"):
            raise SystemExit(f"ci-monitoring: dashboard panel '{panel['title']}' has no query")
        for target in panel["targets"]:
            out.append((f"dashboard '{panel['title']}' {target['refId']}", target["expr"]))
    for variable in dashboard.get("templating", {}).get("list", []):
        query = variable.get("query")
        if isinstance(query, dict):
            query = query.get("query")
        if variable.get("type") == "query" and query:
            out.append((f"dashboard variable {variable['name']}", query))
    return out


def check_names(text):
    samples = series_of(text)
    faults = []
    checked = 0
    for where, expression in expressions():
        for name, braces in SELECTOR.findall(expression):
            matchers = MATCHER.findall(braces or "")
            checked += 1
            if not any(n == name and matches(labels, matchers) for n, labels in samples):
                faults.append(f"{where}: no series {name}{braces.strip() if braces else ''} in /metrics")
    return faults, checked


def ask(url, path, params=None):
    query = "?" + urllib.parse.urlencode(params) if params else ""
    with urllib.request.urlopen(url + path + query, timeout=10) as answer:
        return json.load(answer)


def check_prometheus(url):
    faults = []
    # Every rule evaluated at least once, and without an error.
    deadline = time.monotonic() + 60
    while True:
        rules = [r for g in ask(url, "/api/v1/rules")["data"]["groups"] for r in g["rules"]]
        pending = [r["name"] for r in rules if r.get("health") == "unknown"]
        if rules and not pending:
            break
        if time.monotonic() > deadline:
            return [f"Prometheus has not evaluated the rules: {', '.join(pending) or 'none loaded'}"]
        time.sleep(1)
    faults += [f"alerts.yml {r['name']}: {r.get('lastError')}" for r in rules if r["health"] != "ok"]
    for where, expression in expressions():
        for variable, value in GRAFANA.items():
            expression = expression.replace(variable, value)
        if expression.startswith("label_values("):
            continue  # Grafana's own function, not PromQL
        try:
            answer = ask(url, "/api/v1/query", {"query": expression})
            if answer.get("status") != "success":
                faults.append(f"{where}: {answer.get('error')}")
        except urllib.error.HTTPError as error:
            faults.append(f"{where}: {json.load(error).get('error')}")
    return faults


def main():
    args = sys.argv[1:]
    if len(args) not in (1, 3) or (len(args) == 3 and args[1] != "--prometheus"):
        raise SystemExit(__doc__)
    faults, checked = check_names(pathlib.Path(args[0]).read_text())
    if len(args) == 3:
        faults += check_prometheus(args[2].rstrip("/"))
    for fault in faults:
        print(f"ci-monitoring: {fault}", file=sys.stderr)
    if faults:
        sys.exit(1)
    print(f"ci-monitoring: {checked} selectors of the rules and the dashboard are in /metrics"
          + (", and Prometheus runs every rule and query" if len(args) == 3 else ""))


if __name__ == "__main__":
    main()
