"""One measurement of each contender. Each function runs its contender once,
checks what arrived, removes it again, and returns its figures in a dict.
Times are wall-clock seconds around the client, so that every contender is
timed the same way: from the start of the sending program to the moment it
has seen the receiver close (which comes after the receiver closed the file)."""

import json
import os
import shutil
import subprocess
import time

import scraper
import services
import testdata

# A run of one contender never takes longer than this.
_TIMEOUT = 900


class CheckFailed(RuntimeError):
    """An upload did not arrive intact."""


def _run(argv, timeout=_TIMEOUT, during=None, **options):
    """Runs argv to its end: its time and its standard output. during: a
    context entered once the program has started and left once it has ended
    (a thread started before would be in the way of preexec_fn)."""
    started = time.perf_counter()
    if during is None:
        result = subprocess.run(argv, capture_output=True, text=True, timeout=timeout, **options)
    else:
        with subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                              **options) as process, during:
            try:
                stdout, stderr = process.communicate(timeout=timeout)
            except subprocess.TimeoutExpired:
                process.kill()
                process.communicate()
                raise
        result = subprocess.CompletedProcess(argv, process.returncode, stdout, stderr)
    seconds = time.perf_counter() - started
    if result.returncode != 0:
        raise RuntimeError(f"{os.path.basename(argv[0])} failed ({result.returncode}): "
                           f"{(result.stderr or result.stdout).strip()}")
    return seconds, result.stdout


def _figures(output):
    """The key=value pairs of a benchmark program's output line."""
    pairs = (item.split("=", 1) for item in output.split() if "=" in item)
    return {key: float(value) for key, value in pairs}


def _expect_copy(source, copy, what):
    try:
        ok = testdata.sha256_file(copy) == testdata.source_digest(source)
    finally:
        _remove(copy)
    if not ok:
        raise CheckFailed(f"{what}: {copy} differs from {source}")


def _remove(path):
    if os.path.isdir(path):
        shutil.rmtree(path, ignore_errors=True)
    elif os.path.lexists(path):
        os.remove(path)


GIB = float(1 << 30)


def _repeated(run, repeat):
    """run() repeat times back to back: the seconds of all together, and the
    last run's output. Each run replaces the copy of the one before, so the
    page cache holds one copy whatever the count."""
    seconds, output = 0.0, ""
    for _ in range(repeat):
        taken, output = run()
        seconds += taken
    return seconds, output


def ceiling(binaries, sink, sink_out, source, repeat=1, sendfile=False, fresh=True):
    """bench-send to a bench-sink (services.start_sink, of any mode), with
    sendfile or read and send. fresh: the copy before is removed outside the
    time, as every contender's is (else the sink truncates it, 1 GiB, inside
    its time, as in the tables before issue 36)."""
    _remove(sink_out)
    cpu = services.cpu_seconds(sink.pid)
    argv = [binaries.send, "--port", str(sink.port), *(["--sendfile"] if sendfile else []), source]

    def send():
        if fresh:
            _remove(sink_out)
        return _run(argv)

    seconds, _ = _repeated(send, repeat)
    cpu = services.cpu_seconds(sink.pid) - cpu
    _expect_copy(source, sink_out, "plain stream")
    size = os.path.getsize(source) * repeat
    return {"seconds": seconds, "mbps": size / seconds / 1e6, "cpu_per_gib": cpu / (size / GIB)}


def upload_client(binaries, server, root, source, window=None, repeat=1, options=()):
    """upload-client with its default window, or with --window N (a number or
    auto), repeat times in a row, with options (--protocol classic, say).
    server is upload-serverd or a relay in front of it."""
    target = os.path.join(root, "bench", os.path.basename(source))
    _remove(target)
    argv = [binaries.client, "--port", str(server.port), "--dir", "bench\\", "--quiet", "--json",
            *options]
    if window is not None:
        argv += ["--window", str(window)]
    def upload():
        # The copy before goes first, outside the time, as the peers' do:
        # replacing 1 GiB inside it took 0.68 s of an upload's 0.43 here.
        _remove(target)
        return _run(argv + [source])

    cpu = services.cpu_seconds(server.pid)
    seconds, output = _repeated(upload, repeat)
    cpu = services.cpu_seconds(server.pid) - cpu
    _expect_copy(source, target, "upload-client")
    size = os.path.getsize(source) * repeat
    figures = {"seconds": seconds, "mbps": size / seconds / 1e6, "cpu_per_gib": cpu / (size / GIB)}
    # What the chunk window settled on, and what it kept queued.
    window_stats = json.loads(output)["results"][0].get("window")
    if window_stats:
        figures.update({"window_mean": window_stats["mean"], "window_last": window_stats["last"],
                        "window_peak": window_stats["peak"],
                        "queued_bytes": window_stats["queued_bytes"]})
    return figures


def tls_upload(binaries, server, root, source, ca):
    """upload-client --tls to the TLS port of a server from
    services.start_tls_server: the figures of upload_client, and the TLS
    version and cipher that the client reports."""
    port = services.TlsPort(server)
    target = os.path.join(root, "bench", os.path.basename(source))
    _remove(target)
    cpu = services.cpu_seconds(port.pid)
    seconds, output = _run([binaries.client, "--port", str(port.port), "--dir", "bench\\",
                            "--quiet", "--json", "--tls", "--ca", ca, source])
    cpu = services.cpu_seconds(port.pid) - cpu
    _expect_copy(source, target, "upload-client --tls")
    size = os.path.getsize(source)
    tls = json.loads(output).get("tls", {})
    return {"seconds": seconds, "mbps": size / seconds / 1e6, "cpu_per_gib": cpu / (size / GIB),
            "version": tls.get("version", ""), "cipher": tls.get("cipher", "")}


# curl in active mode: in passive mode curl 7.88 often waits a whole second
# before it opens a data connection on loopback, which would make the
# reference look far slower than FTP is.
_CURL = ["curl", "--silent", "--show-error", "--ftp-port", "127.0.0.1"]


def ftp_upload(ftp, ftp_folder, source, passive=False, repeat=1):
    """curl -T of one file to vsftpd, repeat times in a row; passive, the data
    connection goes to the address and port the server names (a relay's, on a
    link)."""
    target = os.path.join(ftp_folder, os.path.basename(source))
    _remove(target)
    curl = ["curl", "--silent", "--show-error", "--ftp-pasv"] if passive else _CURL

    def upload():
        # An anonymous FTP upload never replaces a file: the copy before goes
        # first, outside the time.
        _remove(target)
        return _run(curl + ["-T", source, f"ftp://127.0.0.1:{ftp.port}/up/"])

    cpu = ftp.cpu_seconds()
    seconds, _ = _repeated(upload, repeat)
    cpu = ftp.cpu_seconds() - cpu
    _expect_copy(source, target, "curl -T")
    size = os.path.getsize(source) * repeat
    return {"seconds": seconds, "mbps": size / seconds / 1e6, "cpu_per_gib": cpu / (size / GIB)}


def sync_ceiling(binaries, folder, count, size, jobs):
    """bench-syncfiles: jobs writers of count files of size bytes into folder,
    each file and the folder synced: the limit for durable small files."""
    os.makedirs(folder, exist_ok=True)
    for name in os.listdir(folder):
        _remove(os.path.join(folder, name))
    _, output = _run([binaries.syncfiles, "--dir", folder, "--count", str(count), "--size",
                      str(size), "--writers", str(jobs)])
    figures = _figures(output)
    written = [name for name in os.listdir(folder)
               if os.path.getsize(os.path.join(folder, name)) == size]
    for name in os.listdir(folder):
        _remove(os.path.join(folder, name))
    if len(written) != count:
        raise CheckFailed(f"bench-syncfiles: {len(written)} of {count} files written")
    return {"seconds": figures["seconds"], "rate": count / figures["seconds"],
            "sync_ms_median": figures["sync_ms_median"]}


def compressed_completion(binaries, server, root, text, stream, kind="zlib"):
    """The server's completion of a compressed upload: from the reply to the
    last chunk to the close, the inflation into place included. kind: zlib,
    zstd, or plain (stream is then the text itself, the same upload
    uncompressed)."""
    target = os.path.join(root, "bench", "inflated.txt")
    _remove(target)
    _, output = _run([binaries.completion, "--port", str(server.port), "--dir", "bench\\",
                      "--as", "inflated.txt", "--kind", kind, stream])
    _expect_copy(text, target, "compressed upload")
    figures = _figures(output)
    # The faster run counts by its completion; the whole upload is reported beside it.
    return {"seconds": figures["completion_seconds"],
            "whole_seconds": figures["send_seconds"] + figures["completion_seconds"]}


def plain_inflate(binaries, work, text, stream, zstd=False):
    """The plain library's decoding of stream (a zstd frame with zstd) into a file."""
    target = os.path.join(work, "inflated.txt")
    _remove(target)
    _, output = _run([binaries.inflate, *(["--zstd"] if zstd else []), stream, target])
    _expect_copy(text, target, "plain inflate")
    return {"seconds": _figures(output)["seconds"]}


def _favour_in_own_group():
    """Runs in the load generator before it starts: a session of its own whose
    scheduling group weighs as much as ten. The generator stands in for
    thousands of clients that would have processors of their own; starved by
    the server's threads it would leave connections silent for the 2 s after
    which the server ends them."""
    with open("/proc/self/autogroup", "w") as group:
        group.write("-10")


def swarm(binaries, work, connections, min_size, max_size, uploading, config=None, tls=None,
          scrape_port=None):
    """connections uploads at once into a server of their own, so that its
    peak memory is theirs: total time, peak RSS and RSS per connection. With
    uploading 0 all uploads hold their first chunk at the same moment, the
    most memory the server can need for them; otherwise at most uploading of
    them are under way at once. config: the server's settings file (default:
    none, every guard off). tls: the files of services.make_tls_files, to
    connect to the server's TLS port instead. scrape_port: config's
    MetricsListen port, scraped every 100 ms during the run, with one GET
    /uploads timed once nine in ten connections are open."""
    root = os.path.join(work, "swarm-root")
    _remove(root)
    os.makedirs(root)
    pool = os.path.join(work, "swarm.pool")
    manifest = os.path.join(work, "swarm.manifest")
    scraping = (scraper.Scraper(scrape_port, probe_open=max(1, connections * 9 // 10))
                if scrape_port else None)
    if tls:
        server = services.start_tls_server(binaries, root, work, tls)
    else:
        server = services.start_server(binaries, root, config or os.path.join(work, "none.ini"),
                                       as_given=scrape_port is not None)
    with server:
        idle_kb = services.memory_kb(server.pid, "VmRSS")
        target = ["--port", str(server.tls_port), "--tls-ca", tls[0]] if tls else [
            "--port", str(server.port)]
        _, output = _run([binaries.swarm, *target,
                          "--connections", str(connections), "--min-size", str(min_size),
                          "--max-size", str(max_size), "--dir", "bench\\swarm\\",
                          "--pool", pool, "--manifest", manifest, "--timeout", "600"]
                         + (["--uploading", str(uploading)] if uploading else ["--together"]),
                         during=scraping, start_new_session=True,
                         preexec_fn=_favour_in_own_group)
        peak_kb = services.memory_kb(server.pid, "VmHWM")
    figures = _figures(output)
    listed, intact = testdata.check_swarm(os.path.join(root, "bench", "swarm"), pool, manifest)
    _remove(root)
    if intact != connections or listed != connections:
        raise CheckFailed(f"{connections} uploads at once: only {intact} files intact")
    return {
        "seconds": figures["total_seconds"],
        "held_seconds": figures["held_seconds"],
        "most_open": figures["most_open"],
        "mbps": figures["bytes"] / figures["total_seconds"] / 1e6,
        "peak_mb": peak_kb / 1024,
        "kb_per_connection": (peak_kb - idle_kb) / connections,
        "intact": intact,
        **(scraping.figures() if scraping else {}),
    }


def small_files_client(binaries, server, root, sources, jobs, options=(), during=None):
    """during: as _run's (a Scraper of the server's metrics listener)."""
    folder = os.path.join(root, "bench", "small")
    _remove(folder)
    argv = [binaries.client, "--port", str(server.port), "--dir", "bench\\small\\", "--quiet",
            "--jobs", str(jobs), *options]
    cpu = services.cpu_seconds(server.pid)
    seconds, _ = _run(argv + sources, during=during)
    cpu = services.cpu_seconds(server.pid) - cpu
    intact = testdata.check_copies(sources, folder)
    _remove(folder)
    if intact != len(sources):
        raise CheckFailed(f"upload-client --jobs {jobs}: {intact} of {len(sources)} files intact")
    return {"seconds": seconds, "rate": len(sources) / seconds,
            "cpu_us_per_file": cpu / len(sources) * 1e6}


def small_files_tls(binaries, server, root, sources, jobs, ca, options=()):
    """small_files_client to the TLS port (the connections of a run resume
    their sessions): its figures, and how many connections resumed."""
    folder = os.path.join(root, "bench", "small")
    _remove(folder)
    port = services.TlsPort(server)
    cpu = services.cpu_seconds(port.pid)
    seconds, output = _run([binaries.client, "--port", str(port.port), "--dir", "bench\\small\\",
                            "--quiet", "--json", "--jobs", str(jobs), "--tls", "--ca", ca,
                            *options] + sources)
    cpu = services.cpu_seconds(port.pid) - cpu
    intact = testdata.check_copies(sources, folder)
    _remove(folder)
    if intact != len(sources):
        raise CheckFailed(f"upload-client --tls --jobs {jobs}: {intact} of {len(sources)} "
                          "files intact")
    tls = json.loads(output).get("tls", {})
    return {"seconds": seconds, "rate": len(sources) / seconds,
            "cpu_us_per_file": cpu / len(sources) * 1e6,
            "resumed": tls.get("resumed", 0) / max(1, tls.get("connections", 1))}


def small_files_ftp(ftp, ftp_folder, sources, jobs, passive=False):
    """jobs curl processes at once, each sending its share of the files over
    one control connection, as curl -T "{a,b,...}" does; passive, the data
    connections go to the ports the server names (relays', on a link)."""
    folder = os.path.join(ftp_folder, "small")
    _remove(folder)
    shares = [sources[i::jobs] for i in range(jobs)]
    curl = ["curl", "--silent", "--show-error", "--ftp-pasv"] if passive else _CURL
    started = time.perf_counter()
    processes = [
        subprocess.Popen(curl + ["--ftp-create-dirs", "-T", "{" + ",".join(share) + "}",
                                  f"ftp://127.0.0.1:{ftp.port}/up/small/"],
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        for share in shares if share
    ]
    failures = []
    try:
        for process in processes:
            try:
                _, error = process.communicate(timeout=_TIMEOUT)
            except subprocess.TimeoutExpired:
                process.kill()
                _, error = process.communicate()
            if process.returncode != 0:
                failures.append(error.strip())
    finally:
        for process in processes:
            if process.poll() is None:
                process.kill()
                process.wait()
    seconds = time.perf_counter() - started
    if failures:
        raise RuntimeError("curl failed: " + failures[0])
    intact = testdata.check_copies(sources, folder)
    _remove(folder)
    if intact != len(sources):
        raise CheckFailed(f"curl -T: {intact} of {len(sources)} files intact")
    return {"seconds": seconds, "rate": len(sources) / seconds}
