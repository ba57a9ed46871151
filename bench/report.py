"""The benchmark's table: every figure's median and range over the rounds, most
of them as ratios to the ceiling or the reference measured in the same round."""

import statistics

import links


def _size(n):
    for unit, scale in (("GiB", 1 << 30), ("MiB", 1 << 20), ("KiB", 1 << 10)):
        if n >= scale and n % scale == 0:
            return f"{n // scale} {unit}"
    return f"{n} B"


def _number(value):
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

    def add(self, what, unit, value, target=None):
        """value(round) gives the round's figure; target is (text, test) or None."""
        values = [value(r) for r in self.rounds]
        median = statistics.median(values)
        spread = f"{_number(min(values))} – {_number(max(values))}"
        goal = ""
        if target:
            text, test = target
            met = test(median)
            goal = f"{text}: {'met' if met else 'NOT met'}"
            self.verdicts.append((f"{self.group}: {what}", unit, text, median, met))
        self.lines.append(f"| {what} | {unit} | {_number(median)} | {spread} | {goal} |")


def _loopback_rows(rows, setup, has):
    large = _size(setup["large_size"])
    rows.heading(f"One large file ({large} of random bytes)")
    rows.add("plain TCP stream into a file (the ceiling)", "MB/s", lambda r: r["ceiling"]["mbps"])
    ceiling = lambda r, name: r[name]["mbps"] / r["ceiling"]["mbps"]
    rows.add("upload-client --window 1", "× ceiling", lambda r: ceiling(r, "window1"),
             ("≥ 0.58", lambda m: m >= 0.58))
    rows.add("upload-client (default window, auto)", "× ceiling", lambda r: ceiling(r, "default"),
             ("≥ 1.1", lambda m: m >= 1.1))
    rows.add("upload-client (default window, auto)", "MB/s", lambda r: r["default"]["mbps"])
    if has("previous"):
        rows.add("upload-client (default window, auto) against the previous design", "× previous",
                 lambda r: r["default"]["mbps"] / r["previous"]["mbps"],
                 ("≥ 1.1", lambda m: m >= 1.1))
    # A quick run's stream is too short for the 10 ms ticks of /proc.
    if all(r["ceiling"]["cpu_per_gib"] > 0 for r in rows.rounds):
        rows.add("CPU per GiB: the ceiling's sink", "s", lambda r: r["ceiling"]["cpu_per_gib"])
        rows.add("CPU per GiB: the server (default window)", "s",
                 lambda r: r["default"]["cpu_per_gib"])
        rows.add("CPU per GiB: the server against the sink", "× sink",
                 lambda r: r["default"]["cpu_per_gib"] / r["ceiling"]["cpu_per_gib"],
                 ("≤ 0.95", lambda m: m <= 0.95))
        if has("previous"):
            rows.add("CPU per GiB: the previous design", "s", lambda r: r["previous"]["cpu_per_gib"])
    if has("window4"):
        rows.add("upload-client --window 4 (the default before auto)", "× ceiling",
                 lambda r: ceiling(r, "window4"))
        rows.add("--window auto against --window 4", "×",
                 lambda r: r["default"]["mbps"] / r["window4"]["mbps"],
                 ("≥ 0.95", lambda m: m >= 0.95))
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
            rows.add("guards on: RSS per connection", "kB (KiB)",
                     lambda r: r["swarm_guarded"]["kb_per_connection"])
            rows.add("guards on: files intact (SHA-256)", "count",
                     lambda r: r["swarm_guarded"]["intact"], ("all", lambda m: m == connections))

    rows.heading(f"{setup['small_count']:,} small files ({_size(setup['small_size'])}), "
                 f"{setup['jobs']} clients in parallel")
    rows.add("upload-client --jobs 16", "files/s", lambda r: r["small"]["rate"])
    rows.add("server CPU per file", "µs", lambda r: r["small"]["cpu_us_per_file"],
             ("≤ 120", lambda m: m <= 120))
    if has("small_previous"):
        rows.add("previous design", "files/s", lambda r: r["small_previous"]["rate"])
        rows.add("previous design: server CPU per file", "µs",
                 lambda r: r["small_previous"]["cpu_us_per_file"])
        rows.add("upload-client against the previous design", "× previous",
                 lambda r: r["small"]["rate"] / r["small_previous"]["rate"],
                 ("≥ 1.5", lambda m: m >= 1.5))
    if has("small_guarded"):
        rows.add("every guard on (bench/guards.ini)", "files/s",
                 lambda r: r["small_guarded"]["rate"])
        rows.add("guards on against off", "×",
                 lambda r: r["small_guarded"]["rate"] / r["small"]["rate"])
        rows.add("guards on: server CPU per file", "µs",
                 lambda r: r["small_guarded"]["cpu_us_per_file"])
    if has("small_ftp"):
        rows.add("FTP: 16 × curl -T (never syncs)", "files/s", lambda r: r["small_ftp"]["rate"])
        rows.add("upload-client against FTP", "× reference",
                 lambda r: r["small"]["rate"] / r["small_ftp"]["rate"],
                 ("≥ 3", lambda m: m >= 3))


def table(setup, rounds):
    rows = _Rows(rounds)
    has = lambda name: all(name in r for r in rounds)

    if has("ceiling"):
        _loopback_rows(rows, setup, has)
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
