#!/usr/bin/env python3
"""The upload server's performance benchmark. Normally started by bench/run.sh,
which installs what it needs and builds in release mode first:

    bench/run.sh [--rounds N] [--large-size BYTES] [--quick] [--no-reference]

Measures, in one run and alternating the contenders round by round (each
twice per round, the faster run counting), a large upload against a plain TCP
stream into a file (the ceiling), and against the server built from an older
commit when --baseline REF is given, with the server's CPU time per GiB, a
compressed upload's completion against a plain inflate, many uploads at once with the server's memory, many small
files against an FTP server, and TLS against the plain port of one server; prints every figure's median and range over the
rounds, as a ratio to the ceiling or the reference of the same round, in a
Markdown table."""

import argparse
import contextlib
import functools
import json
import os
import signal
import subprocess
import sys
import time
from dataclasses import dataclass, replace

import charts
import filesystems
import links
import measure
import peers
import report
import scraper
import services
import testdata

MIB = 1 << 20


@dataclass
class Binaries:
    serverd: str
    client: str
    sink: str
    send: str
    inflate: str
    completion: str
    swarm: str
    relay: str
    syncfiles: str

    @classmethod
    def under(cls, build):
        bench = os.path.join(build, "bench")
        binaries = cls(
            serverd=os.path.join(build, "upload-serverd"),
            client=os.path.join(build, "client", "upload-client"),
            sink=os.path.join(bench, "bench-sink"),
            send=os.path.join(bench, "bench-send"),
            inflate=os.path.join(bench, "bench-inflate"),
            completion=os.path.join(bench, "bench-completion"),
            swarm=os.path.join(bench, "bench-swarm"),
            relay=os.path.join(bench, "bench-relay"),
            syncfiles=os.path.join(bench, "bench-syncfiles"),
        )
        for path in vars(binaries).values():
            if not os.access(path, os.X_OK):
                raise SystemExit(f"runner: {path} is missing: build first")
        return binaries


def parse_arguments():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", required=True, help="the build folder that holds the programs")
    parser.add_argument("--work", help="folder for test data and uploads (default: BUILD/bench-run)")
    parser.add_argument("--rounds", type=int, help="rounds (default 7; 2 with --quick)")
    parser.add_argument("--large-size", type=int, help="bytes of the large file (default 1 GiB)")
    parser.add_argument("--huge-size", type=int,
                        help="bytes of the file past 4 GiB (default 5 GiB; 0: none; --quick: none)")
    parser.add_argument("--large-repeat", type=int,
                        help="uploads of the large file in a row per measurement (default 5, "
                             "about 2 s here; 1 with --quick)")
    parser.add_argument("--quick", action="store_true",
                        help="small sizes: checks that every part runs, in seconds")
    parser.add_argument("--no-reference", action="store_true", help="leave out the FTP reference")
    parser.add_argument("--no-peers", action="store_true",
                        help="leave out nginx, SFTP, the rsync daemon and FTPS")
    parser.add_argument("--no-filesystems", action="store_true",
                        help="leave out the small files on fresh ext4 and XFS images")
    parser.add_argument("--charts",
                        help="folder for the charts (default: bench/, or the work folder with "
                             "--quick)")
    parser.add_argument("--json", help="also write every round's figures to this file")
    parser.add_argument("--links", choices=("also", "none", "only"), default="also",
                        help="the long links through bench-relay: also (default), none, or only "
                             "them")
    parser.add_argument("--link-size", type=int,
                        help="bytes of the upload over each link (default 256 MiB)")
    parser.add_argument("--baseline-build",
                        help="a build folder whose upload-serverd runs beside the one under test "
                             "(bench/run.sh --baseline REF builds one from a commit)")
    parser.add_argument("--server-config",
                        help="settings file for upload-serverd (e.g. with its guards switched on)")
    arguments = parser.parse_args()
    quick = arguments.quick
    arguments.rounds = arguments.rounds or (2 if quick else 7)
    arguments.large_size = arguments.large_size or (8 * MIB if quick else 1024 * MIB)
    if arguments.huge_size is None:
        arguments.huge_size = 0 if quick else 5 * 1024 * MIB
    # One upload of 1 GiB takes 0.35 to 0.5 s here, too short to settle: each
    # measurement sends it several times in a row and is timed as a whole.
    arguments.large_repeat = arguments.large_repeat or (1 if quick else 5)
    # Many at once: (connections, smallest file, largest file, uploads under way
    # at once, or 0 for all of them holding their first chunk together).
    # 10,000 sockets and as many open files would pass the 20,000 descriptors
    # that a process may hold here, with the server's own few: at most 9,000
    # uploads are between cmdBeginFile and their close at once.
    arguments.swarms = (
        [(8, MIB, MIB, 0), (16, MIB, MIB, 0), (100, 1024, 16 * 1024, 90)] if quick else
        [(100, MIB, MIB, 0), (1000, MIB, MIB, 0), (10000, 1024, 16 * 1024, 9000)])
    # What the guards cost: the many-at-once run with the most connections and
    # the small files, again against a server with every guard switched on.
    arguments.guards = os.path.join(os.path.dirname(os.path.abspath(__file__)), "guards.ini")
    # And what the client quotas cost: the same two runs against a server that
    # counts every byte against a quota high enough to refuse nothing.
    arguments.quotas = os.path.join(os.path.dirname(os.path.abspath(__file__)), "quotas.ini")
    arguments.small_count = 32 if quick else 2000
    arguments.small_size = 4096
    arguments.jobs = 16
    arguments.link_size = arguments.link_size or (2 * MIB if quick else 256 * MIB)
    arguments.link_small_count = 8 if quick else 200
    # TLS beside the plain port: what each TLS connection holds, at this many
    # connections each holding a chunk.
    arguments.tls_swarm = 16 if quick else 1000
    return arguments


def main():
    arguments = parse_arguments()
    if arguments.server_config:
        services.server_config = os.path.abspath(arguments.server_config)
    binaries = Binaries.under(arguments.build)
    work = os.path.abspath(arguments.work or os.path.join(arguments.build, "bench-run"))
    data = os.path.join(work, "data")
    os.makedirs(data, exist_ok=True)
    # Servers run in sessions of their own, out of reach of the terminal: a
    # runner that is told to stop stops them first.
    for number in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, lambda received, _: sys.exit(128 + received))
    reference = not arguments.no_reference and services.vsftpd_available()
    if not reference and not arguments.no_reference:
        print("runner: vsftpd is not installed: the FTP reference is left out", file=sys.stderr)
    peer_names = [] if arguments.no_peers or arguments.links == "only" else peers.available()
    kinds = (() if arguments.no_filesystems or arguments.links == "only" or
             not filesystems.available(work) else filesystems.KINDS)

    started = time.monotonic()
    print(f"runner: preparing test data in {data}", file=sys.stderr)
    large = huge = text = stream = zstd_stream = small = None
    if arguments.links != "only":
        large = testdata.random_file(os.path.join(data, "large.bin"), arguments.large_size)
        if arguments.huge_size:
            huge = testdata.random_file(os.path.join(data, "huge.bin"), arguments.huge_size)
        text, stream = testdata.compressed_pair(data, arguments.large_size)
        zstd_stream = testdata.zstd_stream(text)
        small = testdata.small_files(os.path.join(data, f"small-{arguments.small_size}"),
                                     arguments.small_count, arguments.small_size)
    if arguments.links != "none":
        link_large = testdata.random_file(os.path.join(data, "link-large.bin"),
                                          arguments.link_size)
        link_small = testdata.small_files(os.path.join(data, f"small-{arguments.small_size}"),
                                          arguments.link_small_count, arguments.small_size)

    rounds = []
    try:
        root = os.path.join(work, "root")
        os.makedirs(root, exist_ok=True)
        sink_out = os.path.join(work, "sink.out")
        splice_out = os.path.join(work, "splice-sink.out")
        sync_out = os.path.join(work, "sync-sink.out")
        config = os.path.join(work, "none.ini")
        # The same server trusting the page cache, for what durability costs.
        unsynced_config = os.path.join(work, "durability-none.ini")
        with open(unsynced_config, "w") as out:
            out.write("[ServerConfig]\nDurability=none\n")
        # A server with a TLS port beside its plain one (an ECDSA P-256
        # certificate made here with openssl); stopped with the others.
        tls_files = tls_server = None
        if arguments.links != "only":
            tls_files = services.make_tls_files(work)
            tls_server = services.start_tls_server(binaries, root, work, tls_files)
        # The same server with its metrics listener on, scraped while it serves.
        metrics_config, metrics_port = scraper.metrics_config(work, "metrics.ini", config)
        baseline_binaries = None
        if arguments.baseline_build:
            baseline_binaries = replace(
                binaries, serverd=os.path.join(arguments.baseline_build, "upload-serverd"))
        # The same server with partial uploads staged out of sight.
        hidden_config = os.path.join(work, "partials-hidden.ini")
        with open(hidden_config, "w") as out:
            out.write("[ServerConfig]\nPartialUploads=hidden\n")
        # The same server with a check before every upload that admits it
        # (/bin/true), at as many checks at once as the client has connections.
        checked_config = os.path.join(work, "upload-check.ini")
        with open(checked_config, "w") as out:
            out.write(f"[ServerConfig]\nUploadCheckHook=/bin/true\n"
                      f"UploadCheckJobs={min(64, max(4, arguments.jobs))}\n")
        with services.start_server(binaries, root, config) as server, \
                (services.start_server(baseline_binaries, root, config) if baseline_binaries
                 else contextlib.nullcontext()) as baseline, \
                services.start_server(binaries, root, unsynced_config) as unsynced, \
                services.start_server(binaries, root, hidden_config) as hidden, \
                services.start_server(binaries, root, checked_config) as checked, \
                services.start_server(binaries, root, arguments.guards) as guarded, \
                services.start_server(binaries, root, arguments.quotas) as quota, \
                services.start_server(binaries, root, metrics_config, as_given=True) as metrics, \
                services.start_sink(binaries, sink_out) as sink, \
                services.start_sink(binaries, splice_out, "splice") as splice_sink, \
                services.start_sink(binaries, sync_out, "sync") as sync_sink:
            # Picked while the other listens, so that the two ports differ.
            swarm_metrics = scraper.metrics_config(work, "swarm-metrics.ini", config)
            ftp, ftp_folder = services.start_vsftpd(work) if reference else (None, None)
            ftp_link = (links.start_ftp(work, arguments.jobs)
                        if reference and arguments.links != "none" else None)
            running = start_peers(peer_names, work, tls_files, reference)
            try:
                for number in range(arguments.rounds):
                    print(f"runner: round {number + 1} of {arguments.rounds}", file=sys.stderr)
                    figures = {}
                    if arguments.links != "only":
                        setting = RoundSetting(
                            arguments=arguments, binaries=binaries, work=work, server=server,
                            guarded=guarded, quota=quota, unsynced=unsynced,
                            baseline=baseline, hidden=hidden, checked=checked,
                            root=root, sink=sink, sink_out=sink_out, ftp=ftp,
                            ftp_folder=ftp_folder, large=large, huge=huge, text=text,
                            stream=stream, zstd_stream=zstd_stream,
                            small=small, tls=tls_server, tls_files=tls_files,
                            metrics=metrics, metrics_port=metrics_port,
                            swarm_metrics=swarm_metrics, splice_sink=splice_sink,
                            splice_out=splice_out, sync_sink=sync_sink, sync_out=sync_out,
                            peers=running, filesystems=kinds)
                        figures = run_round(number, setting)
                    if arguments.links != "none":
                        figures.update(run_link_round(number, arguments, binaries, server, root,
                                                      sink, sink_out, ftp_link, link_large,
                                                      link_small))
                    rounds.append(figures)
            finally:
                for service in (ftp, ftp_link[0] if ftp_link else None):
                    if service:
                        service.stop()
    except measure.CheckFailed as failure:
        print(f"runner: an upload arrived damaged: {failure}", file=sys.stderr)
        return 1
    except (RuntimeError, OSError, subprocess.TimeoutExpired) as failure:
        print(f"runner: {failure}", file=sys.stderr)
        return 1
    finally:
        services.stop_all()

    minutes = (time.monotonic() - started) / 60
    setup = {
        "rounds": arguments.rounds,
        "large_size": arguments.large_size,
        "large_repeat": arguments.large_repeat,
        "swarms": arguments.swarms,
        "small_count": arguments.small_count,
        "small_size": arguments.small_size,
        "jobs": arguments.jobs,
        "reference": reference,
        "link_size": arguments.link_size,
        "link_small_count": arguments.link_small_count,
        "tls_swarm": arguments.tls_swarm,
        "peers": peer_names,
        "filesystems": list(kinds),
    }
    print(report.table(setup, rounds))
    if rounds and "ceiling" in rounds[0]:
        folder = arguments.charts or (work if arguments.quick else os.path.dirname(
            os.path.abspath(__file__)))
        for path in charts.draw(setup, rounds, folder):
            print(f"runner: chart {path}", file=sys.stderr)
    print(f"\n{arguments.rounds} rounds in {minutes:.1f} minutes.")
    if arguments.json:
        with open(arguments.json, "w") as out:
            json.dump({"setup": setup, "rounds": rounds}, out, indent=1)
    return 0


@dataclass(frozen=True)
class Peers:
    """The peers that run (peers.py), each None when left out."""
    nginx: object = None
    sshd: object = None
    rsyncd: object = None
    ftps: object = None         # vsftpd with TLS
    ftps_folder: str = None


def start_peers(names, work, tls_files, reference):
    """The installed peers of names, started; stopped by services.stop_all."""
    if not tls_files:
        return Peers()
    ftps, ftps_folder = (services.start_vsftpd(work, tls_files=tls_files)
                         if reference and "ftps" in names else (None, None))
    return Peers(nginx=peers.Nginx(work, tls_files) if "nginx" in names else None,
                 sshd=peers.Sshd(work) if "sftp" in names else None,
                 rsyncd=peers.Rsyncd(work) if "rsync" in names else None,
                 ftps=ftps, ftps_folder=ftps_folder)


def rotated(contenders, number):
    """The contenders in an order that moves by one place every round."""
    shift = number % len(contenders)
    return contenders[shift:] + contenders[:shift]


def run_mirrored(group, number, figures):
    """Each contender of a group runs twice, in the order A B C ... C B A, and
    its faster run counts: other work on the machine only ever slows a run
    down, and the mirrored order gives each contender the same positions."""
    order = rotated(group, number)
    for name, run in order + order[::-1]:
        result = run()
        if name not in figures or result["seconds"] < figures[name]["seconds"]:
            figures[name] = result


def run_link_round(number, arguments, binaries, server, root, sink, sink_out, ftp_link, large,
                   small):
    """Every link profile in turn, each through relays of its own; with --quick
    only the 50 ms one, enough to show that every part runs."""
    figures = {}
    for index, profile in enumerate(links.PROFILES):
        if arguments.quick and profile[1] != 50:
            continue
        print(f"runner: link {profile[0]}", file=sys.stderr)
        with links.LinkServices(binaries, profile, server, sink, ftp_link) as relays:
            group = links.contenders(binaries, profile, relays, root, sink_out, ftp_link, large,
                                     small, arguments.jobs)
            figures[f"link{index}"] = {}
            run_mirrored(group, number, figures[f"link{index}"])
    return figures


@dataclass(frozen=True)
class RoundSetting:
    """What every round measures with: the programs, the running services and the test data."""
    arguments: argparse.Namespace
    binaries: "Binaries"
    work: str
    server: object      # the upload server under test
    guarded: object     # the server under test with every guard on (bench/guards.ini)
    quota: object       # the server under test with the client quotas on (bench/quotas.ini)
    unsynced: object    # the server under test with Durability=none
    baseline: object    # the server built from --baseline, or None
    hidden: object      # the server under test with PartialUploads=hidden
    checked: object     # the server under test with UploadCheckHook=/bin/true
    root: str           # the upload root of them all
    sink: object        # the ceiling's receiving end
    sink_out: str       # the file the sink writes
    ftp: object         # the FTP reference, or None
    ftp_folder: str
    large: str          # the large file of random bytes
    huge: str           # a file of random bytes past 4 GiB, or None
    text: str           # the text that travels compressed
    stream: str         # its zlib stream
    zstd_stream: str    # its zstd frame
    small: list         # the small files
    metrics: object     # the server under test with MetricsListen set
    metrics_port: int   # its MetricsListen port
    swarm_metrics: tuple  # the settings file and port of MetricsListen for the swarm's server
    tls: object = None        # a server with a TLS port beside its plain one
    tls_files: tuple = None   # its authority, certificate and key
    splice_sink: object = None  # the splice ceiling's receiving end
    splice_out: str = None
    sync_sink: object = None    # the synced large file's ceiling
    sync_out: str = None
    peers: Peers = Peers()
    filesystems: tuple = ()   # kinds of fresh file systems for the small files


def large_peers(s):
    """The peers' large uploads, each as (name, run)."""
    p, repeat, large = s.peers, s.arguments.large_repeat, s.large
    group = []
    if p.nginx:
        group += [(f"nginx_{kind}", functools.partial(peers.nginx_upload, p.nginx, large, kind,
                                                      repeat))
                  for kind in ("http", "https", "shipped")]
    if p.sshd:
        group += [("sftp", lambda: peers.sftp_upload(p.sshd, s.work, large, repeat=repeat)),
                  ("sftp_fsync",
                   lambda: peers.sftp_upload(p.sshd, s.work, large, fsync=True, repeat=repeat))]
    if p.rsyncd:
        group += [("rsync", lambda: peers.rsync_upload(p.rsyncd, large, repeat=repeat)),
                  ("rsync_fsync",
                   lambda: peers.rsync_upload(p.rsyncd, large, fsync=True, repeat=repeat))]
    if p.ftps:
        group.append(("ftps", lambda: peers.ftps_upload(p.ftps, p.ftps_folder, large,
                                                        s.tls_files[0], repeat=repeat)))
    return group


def small_contenders(s):
    """The small files' contenders that a fresh file system can hold, each as
    (name, the folder its files land in, run)."""
    jobs, small, p = s.arguments.jobs, s.small, s.peers
    server_folder = os.path.join(s.root, "bench", "small")
    group = [
        ("small", server_folder,
         lambda: measure.small_files_client(s.binaries, s.server, s.root, small, jobs)),
        ("small_unsynced", server_folder,
         lambda: measure.small_files_client(s.binaries, s.unsynced, s.root, small, jobs)),
        ("small_sync_ceiling", os.path.join(s.work, "syncfiles"),
         lambda: measure.sync_ceiling(s.binaries, os.path.join(s.work, "syncfiles"), len(small),
                                      s.arguments.small_size, jobs)),
    ]
    if s.ftp:
        group.append(("small_ftp", os.path.join(s.ftp_folder, "small"),
                      lambda: peers.ftp_small(s.ftp, s.ftp_folder, small, jobs)))
    if p.ftps:
        group.append(("small_ftps", os.path.join(p.ftps_folder, "small"),
                      lambda: peers.ftp_small(p.ftps, p.ftps_folder, small, jobs,
                                              s.tls_files[0])))
    if p.nginx:
        group += [(f"small_nginx_{kind}", os.path.join(p.nginx.folder, "small"),
                   functools.partial(peers.nginx_small, p.nginx, small, jobs, kind))
                  for kind in ("http", "https", "shipped")]
    if p.sshd:
        group += [(f"small_sftp{suffix}", os.path.join(p.sshd.folder, "small"),
                   functools.partial(peers.sftp_small, p.sshd, s.work, small, jobs, bool(suffix)))
                  for suffix in ("", "_fsync")]
    if p.rsyncd:
        group += [(f"small_rsync{suffix}", os.path.join(p.rsyncd.folder, "small"),
                   functools.partial(peers.rsync_small, p.rsyncd, small, jobs, bool(suffix)))
                  for suffix in ("", "_fsync")]
    return group


def on_fresh(kind, folder, work, run):
    """run, with a new file system of kind mounted over folder."""
    def fresh_run():
        with filesystems.fresh(kind, folder, work):
            return run()
    return fresh_run


def run_tls_round(number, s, figures):
    """The TLS port against the plain port of the same server, each pair
    mirrored as the other groups: the large file, the small files (resuming
    sessions), and what a TLS connection holding a chunk takes."""
    ca = s.tls_files[0]
    jobs = s.arguments.jobs
    groups = [
        [("tls_plain", lambda: measure.upload_client(s.binaries, s.tls, s.root, s.large)),
         ("tls", lambda: measure.tls_upload(s.binaries, s.tls, s.root, s.large, ca))],
        [("small_tls_plain",
          lambda: measure.small_files_client(s.binaries, s.tls, s.root, s.small, jobs)),
         ("small_tls",
          lambda: measure.small_files_tls(s.binaries, s.tls, s.root, s.small, jobs, ca)),
         ("small_tls_per_file",
          lambda: measure.small_files_tls(s.binaries, s.tls, s.root, s.small, jobs, ca,
                                          options=("--connection-per-file",)))],
    ]
    for group in groups:
        run_mirrored(group, number, figures)
    mib = 1 << 20
    figures["swarm_tls"] = measure.swarm(s.binaries, s.work, s.arguments.tls_swarm, mib, mib, 0,
                                         tls=s.tls_files)


def run_round(number, s):
    figures = {}
    repeat = s.arguments.large_repeat

    def large(server, window=None, options=()):
        return lambda: measure.upload_client(s.binaries, server, s.root, s.large, window=window,
                                             repeat=repeat, options=options)

    single = [
        ("ceiling", lambda: measure.ceiling(s.binaries, s.sink, s.sink_out, s.large, repeat)),
        ("window1", large(s.server, window=1)),
        ("default", large(s.server)),
        # The protocol's extensions (chunk and file checks among them) against
        # the exchange without them, to the same server.
        ("classic", large(s.server, options=("--protocol", "classic"))),
        ("window4", large(s.server, window=4)),
        ("window8", large(s.server, window=8)),
        ("window16", large(s.server, window=16)),
        ("window32", large(s.server, window=32)),
        ("default_unsynced", large(s.unsynced)),
        ("default_hidden", large(s.hidden)),
    ]
    if s.baseline:
        single.append(("baseline", large(s.baseline)))
    if s.huge:
        # A file past 4 GiB, once, against the default's 1 GiB five times.
        single.append(("huge", lambda: measure.upload_client(s.binaries, s.server, s.root, s.huge)))
    if s.ftp:
        single.append(("ftp", lambda: measure.ftp_upload(s.ftp, s.ftp_folder, s.large,
                                                         repeat=repeat)))
    # The machine's limits: splice into the file (from sendfile, and from read
    # and send, which was the faster here), and recv and write with an
    # fdatasync at the end.
    if s.splice_sink:
        single += [
            ("ceiling_splice", lambda: measure.ceiling(s.binaries, s.splice_sink, s.splice_out,
                                                       s.large, repeat, sendfile=True)),
            ("ceiling_splice_read", lambda: measure.ceiling(s.binaries, s.splice_sink,
                                                            s.splice_out, s.large, repeat)),
            ("ceiling_sync", lambda: measure.ceiling(s.binaries, s.sync_sink, s.sync_out, s.large,
                                                     repeat))]
    single += large_peers(s)
    compressed = [
        ("completion",
         lambda: measure.compressed_completion(s.binaries, s.server, s.root, s.text, s.stream)),
        ("inflate", lambda: measure.plain_inflate(s.binaries, s.work, s.text, s.stream)),
        ("completion_unsynced",
         lambda: measure.compressed_completion(s.binaries, s.unsynced, s.root, s.text, s.stream)),
        ("completion_zstd",
         lambda: measure.compressed_completion(s.binaries, s.server, s.root, s.text,
                                               s.zstd_stream, kind="zstd")),
        ("decode_zstd",
         lambda: measure.plain_inflate(s.binaries, s.work, s.text, s.zstd_stream, zstd=True)),
        # The same text uncompressed, timed the same way.
        ("completion_plain",
         lambda: measure.compressed_completion(s.binaries, s.server, s.root, s.text, s.text,
                                               kind="plain")),
    ]
    jobs = s.arguments.jobs
    small_files = [
        ("small", lambda: measure.small_files_client(s.binaries, s.server, s.root, s.small, jobs)),
        # The client before many files on one connection.
        ("small_per_file",
         lambda: measure.small_files_client(s.binaries, s.server, s.root, s.small, jobs,
                                            options=("--connection-per-file",))),
        ("small_unsynced_per_file",
         lambda: measure.small_files_client(s.binaries, s.unsynced, s.root, s.small, jobs,
                                            options=("--connection-per-file",))),
        ("small_classic",
         lambda: measure.small_files_client(s.binaries, s.server, s.root, s.small, jobs,
                                            options=("--protocol", "classic"))),
        ("small_guarded",
         lambda: measure.small_files_client(s.binaries, s.guarded, s.root, s.small, jobs)),
        ("small_quota",
         lambda: measure.small_files_client(s.binaries, s.quota, s.root, s.small, jobs)),
        ("small_unsynced",
         lambda: measure.small_files_client(s.binaries, s.unsynced, s.root, s.small, jobs)),
        ("small_metrics",
         lambda: measure.small_files_client(s.binaries, s.metrics, s.root, s.small, jobs,
                                            during=scraper.Scraper(s.metrics_port))),
        ("small_hidden",
         lambda: measure.small_files_client(s.binaries, s.hidden, s.root, s.small, jobs)),
        ("small_checked",
         lambda: measure.small_files_client(s.binaries, s.checked, s.root, s.small, jobs)),
    ]
    if s.baseline:
        small_files.append(
            ("small_baseline",
             lambda: measure.small_files_client(s.binaries, s.baseline, s.root, s.small, jobs)))
    # The machine's limit, FTP and the peers, as on the fresh file systems.
    contenders = small_contenders(s)
    small_files += [(name, run) for name, _, run in contenders[2:]]

    # Each contender of a group runs twice, in the order A B C ... C B A, and
    # its faster run counts: other work on the machine only ever slows a run
    # down, and the mirrored order gives each contender the same positions.
    for group in (single, compressed, small_files):
        order = rotated(group, number)
        for name, run in order + order[::-1]:
            result = run()
            if name not in figures or result["seconds"] < figures[name]["seconds"]:
                figures[name] = result
    # The small files again, each run on a file system made for it alone.
    for kind in s.filesystems:
        print(f"runner: small files on fresh {kind}", file=sys.stderr)
        figures[f"fs_{kind}"] = {}
        # --quick: the server and the limit only, enough to show that it runs
        # (a file system made and mounted takes about 0.3 s).
        chosen = contenders[:3] if s.arguments.quick else contenders
        run_mirrored([(name, on_fresh(kind, folder, s.work, run))
                      for name, folder, run in chosen], number, figures[f"fs_{kind}"])
    # The last, the most connections, runs with the guards off and on, and
    # with the metrics listener scraped, each in turn first.
    *others, (connections, smallest, largest, uploading) = s.arguments.swarms
    for each in others:
        figures[f"swarm{each[0]}"] = measure.swarm(s.binaries, s.work, *each)
    variants = [(f"swarm{connections}", None, None), ("swarm_guarded", s.arguments.guards, None),
                ("swarm_quota", s.arguments.quotas, None), ("swarm_metrics", *s.swarm_metrics)]
    for name, config, scrape_port in rotated(variants, number):
        figures[name] = measure.swarm(s.binaries, s.work, connections, smallest, largest,
                                      uploading, config=config, scrape_port=scrape_port)
    if s.tls:
        run_tls_round(number, s, figures)
    return figures


if __name__ == "__main__":
    sys.exit(main())
