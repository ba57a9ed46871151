"""The benchmark's table: every figure's median and range over the rounds, most
of them as ratios to the ceiling or the reference measured in the same round."""

import math
import statistics

import links
import peer_rows


def _size(n):
    for unit, scale in (("GiB", 1 << 30), ("MiB", 1 << 20), ("KiB", 1 << 10)):
        if n >= scale and n % scale == 0:
            return f"{n // scale} {unit}"
    return f"{n} B"


def _number(value):
    if math.isinf(value):
        return "none"  # nothing was measured (a probe that never fired)
    if value == int(value) and value >= 1:
        return f"{value:,.0f}"
    if value >= 100:
        return f"{value:,.0f}"
    if value >= 10:
        return f"{value:.1f}"
    return f"{value:.2f}"


class _Rows:
    def __init__(self, rounds):
        self.rounds = rounds
        self.lines = []
        self.verdicts = []
        self.group = ""

    def heading(self, text):
        self.group = text
        self.lines.append(f"| **{text}** | | | | |")

    def add(self, what, unit, value, target=None, every=False):
        """value(round) gives the round's figure; target is (text, test) or None,
        tested on the median, or with every on each round's figure."""
        values = [value(r) for r in self.rounds]
        median = statistics.median(values)
        spread = f"{_number(min(values))} – {_number(max(values))}"
        goal = ""
        if target:
            text, test = target
            if every:
                text += " in every round"
            met = all(test(v) for v in values) if every else test(median)
            goal = f"{text}: {'met' if met else 'NOT met'}"
            self.verdicts.append((f"{self.group}: {what}", unit, text, median, met))
        self.lines.append(f"| {what} | {unit} | {_number(median)} | {spread} | {goal} |")


def _loopback_rows(rows, setup, has):
    large = _size(setup["large_size"])
    repeat = setup.get("large_repeat", 1)
    rows.heading(f"One large file ({large} of random bytes" +
                 (f", sent {repeat} times in a row per measurement)" if repeat > 1 else ")"))
    rows.add("plain TCP stream into a file (the ceiling)", "MB/s", lambda r: r["ceiling"]["mbps"])
    rows.add("the ceiling: seconds per measurement", "s", lambda r: r["ceiling"]["seconds"])
    ceiling = lambda r, name: r[name]["mbps"] / r["ceiling"]["mbps"]
    rows.add("upload-client --window 1", "× ceiling", lambda r: ceiling(r, "window1"),
             ("≥ 0.58", lambda m: m >= 0.58))
    rows.add("upload-client (default window, auto)", "× ceiling", lambda r: ceiling(r, "default"),
             ("≥ 1.1", lambda m: m >= 1.1))
    rows.add("upload-client (default window, auto)", "MB/s", lambda r: r["default"]["mbps"])
    # A quick run's stream is too short for the 10 ms ticks of /proc.
    if all(r["ceiling"]["cpu_per_gib"] > 0 for r in rows.rounds):
        rows.add("CPU per GiB: the ceiling's sink", "s", lambda r: r["ceiling"]["cpu_per_gib"])
        rows.add("CPU per GiB: the server (default window)", "s",
                 lambda r: r["default"]["cpu_per_gib"])
        rows.add("CPU per GiB: the server against the sink", "× sink",
                 lambda r: r["default"]["cpu_per_gib"] / r["ceiling"]["cpu_per_gib"],
                 ("≤ 0.95", lambda m: m <= 0.95))
    fixed = [n for n in (4, 8, 16, 32) if has(f"window{n}")]
    for n in fixed:
        rows.add(f"upload-client --window {n}" + (" (the default before auto)" if n == 4 else ""),
                 "× ceiling", lambda r, n=n: ceiling(r, f"window{n}"))
    if has("window4"):
        rows.add("--window auto against --window 4", "×",
                 lambda r: r["default"]["mbps"] / r["window4"]["mbps"],
                 ("≥ 0.95", lambda m: m >= 0.95))
    if len(fixed) > 1:
        best = lambda r: max(r[f"window{n}"]["mbps"] for n in fixed)
        rows.add(f"--window auto against the round's best of {', '.join(map(str, fixed))}", "×",
                 lambda r: r["default"]["mbps"] / best(r), ("≥ 0.97", lambda m: m >= 0.97),
                 every=True)
    if all("window_mean" in r["default"] for r in rows.rounds):
        rows.add("--window auto: the window it kept (mean over its rounds)", "chunks",
                 lambda r: r["default"]["window_mean"])
        rows.add("--window auto: what it kept queued (mean)", "KiB",
                 lambda r: r["default"]["queued_bytes"] / 1024)
        for n in fixed:
            rows.add(f"--window {n}: what it kept queued (mean)", "KiB",
                     lambda r, n=n: r[f"window{n}"]["queued_bytes"] / 1024)
    if has("classic"):
        # The baseline speaks no extensions: it is held against the classic exchange.
        rows.add("upload-client with the protocol's extensions (checks) against --protocol classic",
                 "×", lambda r: r["default"]["mbps"] / r["classic"]["mbps"],
                 ("≥ 0.95", lambda m: m >= 0.95))
        if all(r["classic"]["cpu_per_gib"] > 0 for r in rows.rounds):
            rows.add("CPU per GiB: the server with checks against without", "×",
                     lambda r: r["default"]["cpu_per_gib"] / r["classic"]["cpu_per_gib"],
                     ("≤ 1.05", lambda m: m <= 1.05))
    if has("huge"):
        rows.add("a 5 GiB file (once) against the 1 GiB one, upload-client's default", "×",
                 lambda r: r["huge"]["mbps"] / r["default"]["mbps"],
                 ("≥ 0.95", lambda m: m >= 0.95))
        rows.add("a 5 GiB file: MB/s", "MB/s", lambda r: r["huge"]["mbps"])
    if has("baseline"):
        base = "classic" if has("classic") else "default"
        rows.add("upload-client against the baseline build" +
                 (" (--protocol classic, as the baseline speaks)" if base == "classic" else ""), "×",
                 lambda r: r[base]["mbps"] / r["baseline"]["mbps"])
        rows.add("CPU per GiB: the baseline build", "s", lambda r: r["baseline"]["cpu_per_gib"])
    if has("ftp"):
        rows.add("FTP: vsftpd and curl -T (never syncs)", "× ceiling", lambda r: ceiling(r, "ftp"))

    rows.heading(f"A compressed upload ({large} of text as one zlib stream)")
    rows.add("plain zlib inflate into a file", "s", lambda r: r["inflate"]["seconds"])
    rows.add("server's completion, last chunk's reply to close", "× plain inflate",
             lambda r: r["completion"]["seconds"] / r["inflate"]["seconds"],
             ("≤ 0.05", lambda m: m <= 0.05))
    if "whole_seconds" in rows.rounds[0]["completion"]:
        rows.add("the whole upload, first chunk to close", "× plain inflate",
                 lambda r: r["completion"]["whole_seconds"] / r["inflate"]["seconds"],
                 ("≤ 1.05", lambda m: m <= 1.05))
    if has("completion_zstd"):
        rows.heading(f"A zstd upload ({large} of text as one zstd frame, level 3)")
        rows.add("plain zstd decoding into a file", "s", lambda r: r["decode_zstd"]["seconds"])
        rows.add("server's completion, last chunk's reply to close", "× plain decoding",
                 lambda r: r["completion_zstd"]["seconds"] / r["decode_zstd"]["seconds"],
                 ("≤ 0.05", lambda m: m <= 0.05))
        rows.add("the whole upload, first chunk to close", "s",
                 lambda r: r["completion_zstd"]["whole_seconds"])
        rows.add("the same text uncompressed, first chunk to close", "s",
                 lambda r: r["completion_plain"]["whole_seconds"])
        rows.add("zstd against uncompressed (speed)", "×",
                 lambda r: r["completion_plain"]["whole_seconds"] /
                 r["completion_zstd"]["whole_seconds"], ("≥ 1.0", lambda m: m >= 1.0))
        rows.add("the zlib upload's whole against the zstd one's (speed)", "×",
                 lambda r: r["completion"]["whole_seconds"] /
                 r["completion_zstd"]["whole_seconds"])

    if has("default_unsynced"):
        rows.heading("What durability costs (Durability=sync, the default, against none)")
        rows.add(f"{large}: sync against none", "×",
                 lambda r: r["default"]["mbps"] / r["default_unsynced"]["mbps"],
                 ("≥ 0.9", lambda m: m >= 0.9))
        rows.add(f"{large}: Durability=none", "MB/s", lambda r: r["default_unsynced"]["mbps"])
        rows.add("compressed: the completion with sync", "× plain inflate",
                 lambda r: r["completion"]["seconds"] / r["inflate"]["seconds"],
                 ("≤ 0.1", lambda m: m <= 0.1))
        rows.add("compressed: the completion with none", "× plain inflate",
                 lambda r: r["completion_unsynced"]["seconds"] / r["inflate"]["seconds"])
        rows.add(f"{setup['small_count']:,} small files, --jobs {setup['jobs']}: sync against none",
                 "×", lambda r: r["small"]["rate"] / r["small_unsynced"]["rate"],
                 ("≥ 0.5", lambda m: m >= 0.5))
        rows.add("small files: Durability=none", "files/s", lambda r: r["small_unsynced"]["rate"])
        rows.add("small files: server CPU per file with none", "µs",
                 lambda r: r["small_unsynced"]["cpu_us_per_file"])

    if has("default_hidden"):
        rows.heading("Partial uploads out of sight (PartialUploads=hidden against in-place)")
        rows.add(f"{large}: hidden against in-place", "×",
                 lambda r: r["default_hidden"]["mbps"] / r["default"]["mbps"],
                 ("≥ 0.95", lambda m: m >= 0.95))
        rows.add(f"{setup['small_count']:,} small files, --jobs {setup['jobs']}: hidden against "
                 "in-place", "×", lambda r: r["small_hidden"]["rate"] / r["small"]["rate"],
                 ("≥ 0.95", lambda m: m >= 0.95))
        rows.add("small files: server CPU per file with hidden", "µs",
                 lambda r: r["small_hidden"]["cpu_us_per_file"])

    for connections, smallest, largest, uploading in setup["swarms"]:
        sizes = _size(smallest) if smallest == largest else f"{_size(smallest)} to {_size(largest)}"
        how = (f"at most {uploading:,} under way at once" if uploading else
               "all holding their first chunk at the same moment")
        rows.heading(f"{connections:,} uploads at once, {sizes} each ({how})")
        key = f"swarm{connections}"
        rows.add("total time", "s", lambda r: r[key]["seconds"])
        if smallest >= (1 << 20):
            rows.add("throughput", "× ceiling", lambda r: r[key]["mbps"] / r["ceiling"]["mbps"])
        rows.add("connections open at once", "count", lambda r: r[key]["most_open"],
                 ("all held", lambda m: m == connections) if connections >= 10000 else None)
        rows.add("server's peak RSS (VmHWM)", "MiB", lambda r: r[key]["peak_mb"])
        rows.add("RSS per connection", "kB (KiB)", lambda r: r[key]["kb_per_connection"],
                 ("≤ 32", lambda m: m <= 32) if connections == 1000 else None)
        rows.add("files intact (SHA-256)", "count", lambda r: r[key]["intact"],
                 ("all", lambda m: m == connections))
        if key == f"swarm{setup['swarms'][-1][0]}" and has("swarm_guarded"):
            rows.add("total time, every guard on (bench/guards.ini)", "s",
                     lambda r: r["swarm_guarded"]["seconds"])
            rows.add("guards on against off, total time", "×",
                     lambda r: r["swarm_guarded"]["seconds"] / r[key]["seconds"])
            rows.add("guards on against off, throughput", "×",
                     lambda r: r[key]["seconds"] / r["swarm_guarded"]["seconds"],
                     ("≥ 0.95", lambda m: m >= 0.95))
            rows.add("guards on: RSS per connection", "kB (KiB)",
                     lambda r: r["swarm_guarded"]["kb_per_connection"])
            rows.add("guards on: files intact (SHA-256)", "count",
                     lambda r: r["swarm_guarded"]["intact"], ("all", lambda m: m == connections))
        if key == f"swarm{setup['swarms'][-1][0]}" and has("swarm_quota"):
            rows.add("total time, client quotas on (bench/quotas.ini)", "s",
                     lambda r: r["swarm_quota"]["seconds"])
            rows.add("quotas on against off, throughput", "×",
                     lambda r: r[key]["seconds"] / r["swarm_quota"]["seconds"],
                     ("≥ 0.95", lambda m: m >= 0.95))
            rows.add("quotas on: files intact (SHA-256)", "count",
                     lambda r: r["swarm_quota"]["intact"], ("all", lambda m: m == connections))
        if key == f"swarm{setup['swarms'][-1][0]}" and has("swarm_metrics"):
            rows.add("total time, MetricsListen on and /metrics scraped every 100 ms", "s",
                     lambda r: r["swarm_metrics"]["seconds"])
            rows.add("metrics on against off, throughput", "×",
                     lambda r: r["swarm_metrics"]["mbps"] / r[key]["mbps"],
                     ("≥ 0.98", lambda m: m >= 0.98))
            rows.add("metrics on: RSS per connection", "kB (KiB)",
                     lambda r: r["swarm_metrics"]["kb_per_connection"])
            rows.add("metrics on against off, RSS per connection", "×",
                     lambda r: (r["swarm_metrics"]["kb_per_connection"]
                                / r[key]["kb_per_connection"]
                                if r[key]["kb_per_connection"] > 0 else math.inf),
                     ("≤ 1.05", lambda m: m <= 1.05))
            rows.add("metrics on: files intact (SHA-256)", "count",
                     lambda r: r["swarm_metrics"]["intact"], ("all", lambda m: m == connections))
            rows.add(f"one GET /uploads with {connections * 9 // 10:,} or more connections open",
                     "ms", lambda r: r["swarm_metrics"]["uploads_ms"],
                     ("< 100", lambda m: m < 100))
            rows.add("connections that GET /uploads listed", "count",
                     lambda r: r["swarm_metrics"]["uploads_listed"])

    rows.heading(f"{setup['small_count']:,} small files ({_size(setup['small_size'])}), "
                 f"{setup['jobs']} clients in parallel")
    rows.add("upload-client --jobs 16 (many files on each connection)", "files/s",
             lambda r: r["small"]["rate"])
    rows.add("server CPU per file", "µs", lambda r: r["small"]["cpu_us_per_file"],
             ("≤ 120", lambda m: m <= 120))
    if has("small_per_file"):
        rows.add("--connection-per-file (a connection per file, as before)", "files/s",
                 lambda r: r["small_per_file"]["rate"])
        rows.add("--connection-per-file: server CPU per file", "µs",
                 lambda r: r["small_per_file"]["cpu_us_per_file"])
        rows.add("many files on each connection against a connection per file", "×",
                 lambda r: r["small"]["rate"] / r["small_per_file"]["rate"],
                 ("≥ 1.5", lambda m: m >= 1.5))
        if all(r["small_per_file"]["cpu_us_per_file"] > 0 for r in rows.rounds):
            rows.add("server CPU per file: many files against a connection per file", "×",
                     lambda r: r["small"]["cpu_us_per_file"] /
                     r["small_per_file"]["cpu_us_per_file"])
    if has("small_classic"):
        rows.add("--protocol classic (no extensions)", "files/s",
                 lambda r: r["small_classic"]["rate"])
        rows.add("--protocol classic: server CPU per file", "µs",
                 lambda r: r["small_classic"]["cpu_us_per_file"])
        rows.add("with the extensions against --protocol classic", "×",
                 lambda r: r["small"]["rate"] / r["small_classic"]["rate"])
    if has("small_baseline"):
        small = "small_classic" if has("small_classic") else "small"
        rows.add("baseline build", "files/s", lambda r: r["small_baseline"]["rate"])
        rows.add("baseline build: server CPU per file", "µs",
                 lambda r: r["small_baseline"]["cpu_us_per_file"])
        rows.add("server CPU per file against the baseline build" +
                 (" (--protocol classic)" if small == "small_classic" else ""), "× baseline",
                 lambda r: r[small]["cpu_us_per_file"] / r["small_baseline"]["cpu_us_per_file"],
                 ("≤ 0.85", lambda m: m <= 0.85))
    if has("small_guarded"):
        rows.add("every guard on (bench/guards.ini)", "files/s",
                 lambda r: r["small_guarded"]["rate"])
        rows.add("guards on against off", "×",
                 lambda r: r["small_guarded"]["rate"] / r["small"]["rate"],
                 ("≥ 0.95", lambda m: m >= 0.95))
        rows.add("guards on: server CPU per file", "µs",
                 lambda r: r["small_guarded"]["cpu_us_per_file"])
    if has("small_quota"):
        rows.add("client quotas on (bench/quotas.ini)", "files/s",
                 lambda r: r["small_quota"]["rate"])
        rows.add("quotas on against off", "×",
                 lambda r: r["small_quota"]["rate"] / r["small"]["rate"],
                 ("≥ 0.95", lambda m: m >= 0.95))
        rows.add("quotas on: server CPU per file", "µs",
                 lambda r: r["small_quota"]["cpu_us_per_file"])
    if has("small_checked"):
        rows.add("UploadCheckHook=/bin/true before every upload", "files/s",
                 lambda r: r["small_checked"]["rate"])
        rows.add("the check: wall time per file, 16 connections", "µs",
                 lambda r: (1 / r["small_checked"]["rate"] - 1 / r["small"]["rate"]) * 1e6)
        rows.add("the check: server CPU per file, its child's included", "µs",
                 lambda r: r["small_checked"]["cpu_us_per_file"] - r["small"]["cpu_us_per_file"])
    if has("small_metrics"):
        rows.add("MetricsListen on, /metrics scraped every 100 ms", "files/s",
                 lambda r: r["small_metrics"]["rate"])
        rows.add("metrics on against off", "×",
                 lambda r: r["small_metrics"]["rate"] / r["small"]["rate"],
                 ("≥ 0.98", lambda m: m >= 0.98))
    if has("small_ftp"):
        rows.add("FTP: 16 × curl -T (never syncs)", "files/s", lambda r: r["small_ftp"]["rate"])
        rows.add("upload-client against FTP", "× reference",
                 lambda r: r["small"]["rate"] / r["small_ftp"]["rate"],
                 ("≥ 3", lambda m: m >= 3))
        if has("small_unsynced"):
            rows.add("Durability=none against FTP (neither syncs)", "× reference",
                     lambda r: r["small_unsynced"]["rate"] / r["small_ftp"]["rate"],
                     ("≥ 1.2", lambda m: m >= 1.2))
        if has("small_unsynced_per_file"):
            rows.add("Durability=none, --connection-per-file, against FTP", "× reference",
                     lambda r: r["small_unsynced_per_file"]["rate"] / r["small_ftp"]["rate"])


def _tls_rows(rows, setup, has):
    """The TLS port against the plain port of the same server, in one run."""
    large = _size(setup["large_size"])
    first = rows.rounds[0]["tls"]
    rows.heading(f"TLS against the plain port of one server ({first.get('version', '?')}, "
                 f"{first.get('cipher', '?')}, ECDSA P-256)")
    rows.add(f"{large}: the plain port", "MB/s", lambda r: r["tls_plain"]["mbps"])
    rows.add(f"{large}: the TLS port", "MB/s", lambda r: r["tls"]["mbps"])
    rows.add(f"{large}: TLS against plain", "× plain",
             lambda r: r["tls"]["mbps"] / r["tls_plain"]["mbps"], ("≥ 0.5", lambda m: m >= 0.5))
    if all(r["tls_plain"]["cpu_per_gib"] > 0 for r in rows.rounds):
        rows.add("CPU per GiB: the server, plain port", "s",
                 lambda r: r["tls_plain"]["cpu_per_gib"])
        rows.add("CPU per GiB: the server, TLS port", "s", lambda r: r["tls"]["cpu_per_gib"])
    small = f"{setup['small_count']:,} files of {_size(setup['small_size'])}, --jobs {setup['jobs']}"
    rows.add(f"{small}: the plain port", "files/s", lambda r: r["small_tls_plain"]["rate"])
    rows.add(f"{small}: the TLS port", "files/s", lambda r: r["small_tls"]["rate"])
    rows.add(f"{small}: TLS against plain", "× plain",
             lambda r: r["small_tls"]["rate"] / r["small_tls_plain"]["rate"],
             ("≥ 0.5", lambda m: m >= 0.5))
    rows.add(f"{small}: connections that resumed a session", "share",
             lambda r: r["small_tls"]["resumed"])
    rows.add(f"{small}: server CPU per file, plain port", "µs",
             lambda r: r["small_tls_plain"]["cpu_us_per_file"])
    rows.add(f"{small}: server CPU per file, TLS", "µs",
             lambda r: r["small_tls"]["cpu_us_per_file"])
    if "small_tls_per_file" in rows.rounds[0]:
        rows.add(f"{small}: TLS, --connection-per-file", "files/s",
                 lambda r: r["small_tls_per_file"]["rate"])
        rows.add(f"{small}: TLS, many files against a connection per file", "×",
                 lambda r: r["small_tls"]["rate"] / r["small_tls_per_file"]["rate"],
                 ("≥ 2", lambda m: m >= 2))
        rows.add(f"{small}: server CPU per file, TLS, --connection-per-file", "µs",
                 lambda r: r["small_tls_per_file"]["cpu_us_per_file"])
        rows.add(f"{small}: connections that resumed a session, --connection-per-file", "share",
                 lambda r: r["small_tls_per_file"]["resumed"])
    connections = setup["tls_swarm"]
    rows.add(f"{connections:,} TLS connections each holding a chunk: RSS per connection",
             "kB (KiB)", lambda r: r["swarm_tls"]["kb_per_connection"],
             ("≤ 96", lambda m: m <= 96) if connections == 1000 else None)
    if has(f"swarm{connections}"):
        rows.add(f"{connections:,} plain connections, the same: RSS per connection", "kB (KiB)",
                 lambda r: r[f"swarm{connections}"]["kb_per_connection"])
    rows.add(f"{connections:,} TLS connections: files intact (SHA-256)", "count",
             lambda r: r["swarm_tls"]["intact"], ("all", lambda m: m == connections))


def table(setup, rounds):
    rows = _Rows(rounds)
    has = lambda name: all(name in r for r in rounds)

    if has("ceiling"):
        _loopback_rows(rows, setup, has)
    if has("tls"):
        _tls_rows(rows, setup, has)
    peer_rows.add_rows(rows, setup, rounds)
    if setup.get("link_size"):
        links.add_rows(rows, setup, rounds)

    header = [
        f"| measurement | unit | median | range ({len(rounds)} rounds) | target |",
        "|---|---|---:|---:|---|",
    ]
    verdicts = [
        f"- {what} ({unit}): median {_number(median)}, target {text}: "
        f"{'met' if met else 'NOT met'}"
        for what, unit, text, median, met in rows.verdicts
    ]
    return "\n".join(header + rows.lines + ["", "Targets:"] + verdicts)
