"""Uploads over long links: bench-relay between the sender and the receiver
holds every byte back by half a round trip each way and carries it at a
byte rate, so that loopback behaves like a LAN, a link across a country, or
one to a far cloud region. For each profile, in the same round and in the
order the runner moves round by round:

  plain      bench-send through the relay into bench-sink: what the link carries
  window4    upload-client --window 4, the window of earlier releases
  auto       upload-client --window auto
  fixedN     upload-client --window N for windows around what the link holds;
             the fastest of them is the best fixed window of the round
  ftp        curl -T to vsftpd, control and (passive) data connection each
             through a relay of the profile
  small      the small files with --jobs 16: many files on each connection
  small_per_file  the same with --connection-per-file: a connection per file,
             the client before many files on one connection
  small_classic  the same with --classic-pacing as well: cmdNextChunk before the
             first chunk and cmdEndFile after the last reply, the exchange of
             earlier releases (the connections opened ahead stay, so this
             baseline is faster than the earlier client was)
  small_ftp  16 curl -T at once, each with its share of the files over one
             control connection, passive data connections through relays (of
             a range of four passive ports per curl)
"""

import math

import measure
import services

CHUNK = 195000
# (name, round trip in ms, rate in Mbit/s)
PROFILES = [
    ("2 ms at 1 Gbit/s (a LAN)", 2, 1000),
    ("50 ms at 1 Gbit/s", 50, 1000),
    ("100 ms at 200 Mbit/s", 100, 200),
]


def chunks_in_flight(rtt_ms, mbit):
    """Chunks the link holds in one round trip."""
    return mbit * 1e6 / 8 * rtt_ms / 1000 / CHUNK


def fixed_windows(rtt_ms, mbit):
    """Powers of two from half to four times what the link holds, 8 to 256;
    window 4 runs anyway."""
    held = chunks_in_flight(rtt_ms, mbit)
    top = 2 ** math.ceil(math.log2(max(4 * held, 8)))
    return [w for w in (8, 16, 32, 64, 128, 256) if held / 2 <= w <= min(top, 256)] or [8]


class LinkServices:
    """The relays of one profile: in front of upload-serverd, of bench-sink, and
    of vsftpd's control and passive data ports."""

    def __init__(self, binaries, profile, server, sink, ftp_link):
        _, rtt, mbit = profile
        self.started = []
        self.server = self._relay(binaries, server.port, rtt, mbit)
        self.sink = self._relay(binaries, sink.port, rtt, mbit)
        self.ftp = None
        if ftp_link:
            ftp, _, passive_port, passive_count = ftp_link
            self.ftp = self._relay(binaries, ftp.port, rtt, mbit, target_address="127.0.0.2")
            for port in range(passive_port, passive_port + passive_count):
                self._relay(binaries, port, rtt, mbit, port=port, target_address="127.0.0.2")

    def _relay(self, binaries, target_port, rtt, mbit, **where):
        relay = services.start_relay(binaries, target_port, rtt, mbit, **where)
        self.started.append(relay)
        return relay

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        for relay in self.started:
            relay.stop()


def start_ftp(work, jobs):
    """A vsftpd of its own for the links, on 127.0.0.2 with four passive ports
    for each of jobs data connections at once (vsftpd binds one at random, and
    a session whose pick is taken ends with "500 OOPS"); returns (service,
    folder, first passive port, passive ports), or raises RuntimeError."""
    count = 4 * jobs
    passive_port = services.fixed_port(["127.0.0.1", "127.0.0.2"], count)
    ftp, folder = services.start_vsftpd(work, address="127.0.0.2", passive_port=passive_port,
                                        passive_count=count)
    return ftp, folder, passive_port, count


def contenders(binaries, profile, relays, root, sink_out, ftp_link, large, small, jobs):
    """(name, run) for every measurement of one profile."""
    _, rtt, mbit = profile
    group = [
        ("plain", lambda: measure.ceiling(binaries, relays.sink, sink_out, large)),
        ("window4", lambda: measure.upload_client(binaries, relays.server, root, large, window=4)),
        ("auto", lambda: measure.upload_client(binaries, relays.server, root, large,
                                               window="auto")),
    ]
    for window in fixed_windows(rtt, mbit):
        group.append((f"fixed{window}",
                      lambda w=window: measure.upload_client(binaries, relays.server, root, large,
                                                             window=w)))
    if relays.ftp:
        group.append(("ftp", lambda: measure.ftp_upload(relays.ftp, ftp_link[1], large,
                                                        passive=True)))
    group += [
        ("small", lambda: measure.small_files_client(binaries, relays.server, root, small, jobs)),
        ("small_per_file",
         lambda: measure.small_files_client(binaries, relays.server, root, small, jobs,
                                            ["--connection-per-file"])),
        ("small_classic",
         lambda: measure.small_files_client(binaries, relays.server, root, small, jobs,
                                            ["--connection-per-file", "--classic-pacing"])),
    ]
    if relays.ftp:
        group.append(("small_ftp", lambda: measure.small_files_ftp(relays.ftp, ftp_link[1], small,
                                                                   jobs, passive=True)))
    return group


def best_fixed(figures, rtt, mbit):
    """The fastest fixed window of a round, window 4 included: (window, result)."""
    runs = [(4, figures["window4"])] + [(w, figures[f"fixed{w}"]) for w in fixed_windows(rtt, mbit)]
    return min(runs, key=lambda run: run[1]["seconds"])


def add_rows(rows, setup, rounds):
    """The table's rows for the links, through report's rows.heading and rows.add."""
    size = setup["link_size"] / (1 << 20)
    for index, profile in enumerate(PROFILES):
        name, rtt, mbit = profile
        key = f"link{index}"
        if not all(key in r for r in rounds):
            continue
        link = lambda r: r[key]
        plain = lambda r, what: link(r)[what]["mbps"] / link(r)["plain"]["mbps"]
        rows.heading(f"A link of {name}: one upload of {size:,.0f} MiB, and "
                     f"{setup['link_small_count']} files of 4 KiB with --jobs {setup['jobs']}")
        rows.add("plain TCP stream through the link (what it carries)", "MB/s",
                 lambda r: link(r)["plain"]["mbps"])
        rows.add("upload-client --window 4", "× plain", lambda r: plain(r, "window4"))
        rows.add("upload-client --window auto", "× plain", lambda r: plain(r, "auto"),
                 ("≥ 0.9", lambda m: m >= 0.9))
        rows.add("upload-client, best fixed window of the round", "× plain",
                 lambda r: best_fixed(link(r), rtt, mbit)[1]["mbps"] / link(r)["plain"]["mbps"])
        rows.add("best fixed window", "chunks", lambda r: best_fixed(link(r), rtt, mbit)[0])
        rows.add("--window auto against the best fixed window", "× best",
                 lambda r: link(r)["auto"]["mbps"] / best_fixed(link(r), rtt, mbit)[1]["mbps"],
                 ("≥ 0.95", lambda m: m >= 0.95))
        if "ftp" in link(rounds[0]):
            rows.add("FTP: vsftpd and curl -T (passive)", "× plain", lambda r: plain(r, "ftp"))
        rows.add("small files, upload-client (many files on each connection)", "files/s",
                 lambda r: link(r)["small"]["rate"])
        rows.add("small files, upload-client --connection-per-file", "files/s",
                 lambda r: link(r)["small_per_file"]["rate"])
        rows.add("small files, many files on each connection against a connection per file", "×",
                 lambda r: link(r)["small"]["rate"] / link(r)["small_per_file"]["rate"],
                 ("≥ 5", lambda m: m >= 5) if rtt == 50 else None)
        rows.add("small files, --connection-per-file --classic-pacing", "files/s",
                 lambda r: link(r)["small_classic"]["rate"])
        rows.add("small files, --connection-per-file against --classic-pacing", "×",
                 lambda r: link(r)["small_per_file"]["rate"] / link(r)["small_classic"]["rate"],
                 ("≥ 1.9", lambda m: m >= 1.9) if rtt == 50 else None)
        if "small_ftp" in link(rounds[0]):
            rows.add(f"small files, FTP: {setup['jobs']} × curl -T (passive)", "files/s",
                     lambda r: link(r)["small_ftp"]["rate"])
            rows.add("small files, upload-client against FTP", "× reference",
                     lambda r: link(r)["small"]["rate"] / link(r)["small_ftp"]["rate"],
                     ("≥ 1", lambda m: m >= 1) if rtt == 50 else None)
