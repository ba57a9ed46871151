"""The processes a benchmark run talks to: upload-serverd, the ceiling's sink
and vsftpd, each on 127.0.0.1. Every process started here is stopped again
when the run ends, however it ends (stop_all is registered by the runner)."""

import contextlib
import os
import pwd
import random
import re
import selectors
import signal
import socket
import subprocess
import time

_live = []


def _cgroup_root():
    """Where cgroup v2 is mounted (/sys/fs/cgroup, or its unified part beside
    v1's controllers), if this process may make groups there; else None."""
    try:
        with open("/proc/mounts") as mounts:
            points = [line.split()[1] for line in mounts if line.split()[2] == "cgroup2"]
    except OSError:
        return None
    for point in points:
        probe = os.path.join(point, f"upload-bench-probe-{os.getpid()}")
        try:
            os.mkdir(probe)
            os.rmdir(probe)
            return point
        except OSError:
            continue
    return None


_CGROUPS = _cgroup_root()
_groups_made = 0
if _CGROUPS is None:
    import sys
    print("services: no cgroup v2 to make groups in: a forking peer's CPU is its main "
          "process's and its ended children's only (/proc/PID/stat), not its live "
          "children's", file=sys.stderr)


class CpuGroup:
    """A cgroup v2 of a service's own: every process it forks stays in it, so
    that its CPU time (cpu.stat's usage_usec) counts them all, those that
    ended among them; stopping kills them all, those that left the service's
    session too (sshd's). The runner owns it; used from the runner's thread."""

    def __init__(self, name):
        global _groups_made
        _groups_made += 1
        self.path = os.path.join(_CGROUPS, f"upload-bench-{os.getpid()}-{_groups_made}-{name}")
        os.mkdir(self.path)

    def join(self):
        """Moves the calling process into the group (a child before its exec)."""
        with open(os.path.join(self.path, "cgroup.procs"), "w") as procs:
            procs.write("0")

    def cpu_seconds(self):
        with open(os.path.join(self.path, "cpu.stat")) as stat:
            for line in stat:
                key, value = line.split()
                if key == "usage_usec":
                    return int(value) / 1e6
        raise RuntimeError(f"no usage_usec in {self.path}/cpu.stat")

    def remove(self):
        """Kills what is left in the group and removes it."""
        try:
            with open(os.path.join(self.path, "cgroup.kill"), "w") as kill:
                kill.write("1")
        except OSError:  # kernels before 5.14: one by one
            with open(os.path.join(self.path, "cgroup.procs")) as procs:
                for pid in procs.read().split():
                    with contextlib.suppress(ProcessLookupError):
                        os.kill(int(pid), signal.SIGKILL)
        deadline = time.monotonic() + 10
        while True:
            try:
                os.rmdir(self.path)
                return
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.02)


class Service:
    """A process that serves on a loopback port until it is stopped. It runs in
    a session of its own, so that the scheduler shares the processor between
    the server's threads as one group and its clients as another, as if the
    clients ran elsewhere: ten thousand busy server threads must not starve a
    load generator that stands in for ten thousand clients."""

    def __init__(self, argv, name, own_group=False):
        """own_group: in a cgroup of its own where there is one (a server that
        forks a process per connection), for cpu_seconds."""
        self.name = name
        self.port = None
        self.group = CpuGroup(name) if own_group and _CGROUPS else None
        self.process = subprocess.Popen(
            argv,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            stdin=subprocess.DEVNULL,
            text=True,
            start_new_session=True,
            preexec_fn=self.group.join if self.group else None,
        )
        _live.append(self)

    def cpu_seconds(self):
        """User and system time of the service so far: its group's, or
        cpu_seconds' of its process."""
        if self.group:
            return self.group.cpu_seconds()
        return cpu_seconds(self.pid)

    @property
    def pid(self):
        return self.process.pid

    def wait_for_line(self, pattern, timeout=10.0):
        """Reads standard output up to the first line matching pattern."""
        deadline = time.monotonic() + timeout
        expression = re.compile(pattern)
        with selectors.DefaultSelector() as selector:
            selector.register(self.process.stdout, selectors.EVENT_READ)
            while time.monotonic() < deadline:
                if not selector.select(timeout=max(0.0, deadline - time.monotonic())):
                    break
                line = self.process.stdout.readline()
                if not line:
                    break
                match = expression.search(line)
                if match:
                    return match
        # The message is read before stop() closes the pipes; a process that
        # still runs gets no chance to block the read.
        message = (self.process.stderr.read().strip() if self.process.poll() is not None
                   else f"no line matching {pattern!r} within {timeout:g} s")
        self.stop()
        raise RuntimeError(f"{self.name} did not start: {message}")

    def stop(self):
        """Stops the process and whatever it started (its process group)."""
        if self.process.poll() is None:
            self._signal_group(signal.SIGTERM)
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self._signal_group(signal.SIGKILL)
                self.process.wait()
        # Children that outlive their parent, such as vsftpd's connection processes.
        self._signal_group(signal.SIGKILL)
        if self.group:
            self.group.remove()
            self.group = None
        for stream in (self.process.stdout, self.process.stderr):
            if stream:
                stream.close()
        if self in _live:
            _live.remove(self)

    def _signal_group(self, number):
        try:
            os.killpg(self.process.pid, number)
        except ProcessLookupError:
            pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def stop_all():
    for service in list(_live):
        service.stop()


def memory_kb(pid, field):
    """A field of /proc/PID/status such as VmRSS or VmHWM, in kB."""
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"no {field} for process {pid}")


_TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    """User and system time of a process so far, its ended threads included,
    and that of the children it waited for (its hooks and checks), from
    /proc/PID/stat."""
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    # utime, stime, cutime and cstime are the 14th to 17th fields; fields[0]
    # here is the 3rd.
    return sum(int(field) for field in fields[11:15]) / _TICKS


def fixed_port(addresses, count=1):
    """A port free on every one of addresses and below the range the kernel
    hands out to outgoing connections, so that none of those can take it
    between now and when a listener binds it again; with count, the first of
    count such ports in a row."""
    with open("/proc/sys/net/ipv4/ip_local_port_range") as ports:
        lowest_ephemeral = int(ports.read().split()[0])
    for port in random.sample(range(10000, lowest_ephemeral - count), 200):
        probes = []
        try:
            for address in addresses:
                for each in range(port, port + count):
                    probe = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                    probes.append(probe)
                    probe.bind((address, each))
            return port
        except OSError:
            continue
        finally:
            for probe in probes:
                probe.close()
    raise RuntimeError("no free port below the ephemeral range on " + ", ".join(addresses))


# A settings file for every upload-serverd of the run (runner's
# --server-config), instead of the one each caller names: to measure the
# server with its guards switched on.
server_config = None


def start_server(binaries, root, config, as_given=False):
    """upload-serverd. as_given: config is used even with a --server-config
    (it was made from it)."""
    settings = config if as_given else server_config or config
    server = Service(
        [binaries.serverd, "--config", settings, "--root", root, "--port", "0"],
        "upload-serverd",
    )
    server.port = int(server.wait_for_line(r"listening on 0\.0\.0\.0:(\d+)").group(1))
    return server


def make_tls_files(work):
    """A test authority and the server's ECDSA P-256 certificate for 127.0.0.1,
    made with openssl in work/tls; returns (authority, certificate, key)."""
    folder = os.path.join(work, "tls")
    os.makedirs(folder, exist_ok=True)
    ca, ca_key = os.path.join(folder, "ca.pem"), os.path.join(folder, "ca.key")
    cert, key = os.path.join(folder, "server.pem"), os.path.join(folder, "server.key")
    request, extensions = os.path.join(folder, "server.csr"), os.path.join(folder, "server.ext")
    curve = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
    with open(extensions, "w") as out:
        out.write("subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n")
    for argv in (
            ["req", "-x509", *curve, "-keyout", ca_key, "-out", ca, "-days", "2",
             "-subj", "/CN=upload bench authority",
             "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign"],
            ["req", *curve, "-keyout", key, "-out", request, "-subj", "/CN=127.0.0.1"],
            ["x509", "-req", "-in", request, "-CA", ca, "-CAkey", ca_key, "-set_serial", "1",
             "-days", "2", "-extfile", extensions, "-out", cert]):
        result = subprocess.run(["openssl", *argv], capture_output=True, text=True)
        if result.returncode != 0:
            raise RuntimeError(f"openssl {argv[0]} failed: {result.stderr.strip()}")
    return ca, cert, key


def start_tls_server(binaries, root, work, tls_files):
    """upload-serverd with its plain port and a TLS port side by side (the
    certificate of tls_files, from make_tls_files); port and tls_port."""
    _, cert, key = tls_files
    config = os.path.join(work, "tls.ini")
    # Below the ephemeral range, so that no outgoing connection takes it first.
    tls_port = fixed_port(["0.0.0.0"])
    with open(config, "w") as out:
        out.write(f"[ServerConfig]\nTlsPort={tls_port}\nTlsCertificate={cert}\nTlsKey={key}\n")
    server = Service([binaries.serverd, "--config", config, "--root", root, "--port", "0"],
                     "upload-serverd")
    match = server.wait_for_line(r"listening on 0\.0\.0\.0:(\d+), TLS on 0\.0\.0\.0:(\d+)")
    server.port, server.tls_port = int(match.group(1)), int(match.group(2))
    return server


class TlsPort:
    """The TLS port of a server from start_tls_server, where a measurement
    takes a server: its port, and the server's process for its CPU time."""

    def __init__(self, server):
        self.port = server.tls_port
        self.pid = server.pid


def start_sink(binaries, out, mode="copy"):
    """bench-sink writing each connection's bytes to out: recv and write
    (copy), splice through a pipe (splice), or copy and fdatasync (sync)."""
    sink = Service([binaries.sink, "--out", out, "--mode", mode, "--idle-seconds", "1800"],
                   "bench-sink")
    sink.port = int(sink.wait_for_line(r"listening on 127\.0\.0\.1:(\d+)").group(1))
    return sink


def start_relay(binaries, target_port, rtt_ms, mbit, port=0, target_address="127.0.0.1"):
    """bench-relay on 127.0.0.1 in front of target_address:target_port: a link
    of rtt_ms round trip and mbit Mbit/s each way."""
    relay = Service([binaries.relay, "--to", str(target_port), "--to-address", target_address,
                     "--port", str(port), "--rtt-ms", str(rtt_ms), "--mbit", str(mbit)],
                    "bench-relay")
    relay.port = int(relay.wait_for_line(r"listening on [\d.]+:(\d+)").group(1))
    return relay


VSFTPD = "/usr/sbin/vsftpd"


def vsftpd_available():
    return os.access(VSFTPD, os.X_OK) and _ftp_user() is not None


def _ftp_user():
    try:
        return pwd.getpwnam("ftp")
    except KeyError:
        return None


def start_vsftpd(work, address="127.0.0.1", passive_port=None, passive_count=1, tls_files=None):
    """vsftpd on address with anonymous upload into <work>/ftp/root/up;
    returns the service and the folder that uploads land in. With
    passive_port, passive data connections use that port and the
    passive_count - 1 after it only, and replies name 127.0.0.1, where a relay
    of each port forwards to address. With tls_files (make_tls_files'), every
    login and data connection must be TLS (FTPS, in <work>/ftps)."""
    user = _ftp_user()
    base = os.path.join(work, "ftp" if passive_port is None else "ftp-link")
    if tls_files:
        base = os.path.join(work, "ftps")
    root = os.path.join(base, "root")
    upload = os.path.join(root, "up")
    empty = os.path.join(base, "empty")
    for folder in (base, root, upload, empty):
        os.makedirs(folder, exist_ok=True)
        os.chmod(folder, 0o755)
    # The anonymous root must not be writable by the ftp user; its "up" folder must.
    os.chown(upload, user.pw_uid, user.pw_gid)
    port = fixed_port([address])
    config = os.path.join(base, "vsftpd.conf")
    with open(config, "w") as out:
        out.write(
            "\n".join(
                [
                    "listen=YES",
                    "listen_ipv6=NO",
                    f"listen_address={address}",
                    f"listen_port={port}",
                    "background=NO",
                    "anonymous_enable=YES",
                    "no_anon_password=YES",
                    f"anon_root={root}",
                    "write_enable=YES",
                    "anon_upload_enable=YES",
                    "anon_mkdir_write_enable=YES",
                    "anon_umask=022",
                    "local_enable=NO",
                    "pasv_enable=YES",
                    "connect_from_port_20=NO",
                    f"secure_chroot_dir={empty}",
                    "seccomp_sandbox=NO",
                    "isolate=NO",
                    "isolate_network=NO",
                    "xferlog_enable=NO",
                    "dirmessage_enable=NO",
                    "max_clients=0",
                    "max_per_ip=0",
                ]
                + ([f"pasv_min_port={passive_port}",
                    f"pasv_max_port={passive_port + passive_count - 1}",
                    "pasv_address=127.0.0.1"] if passive_port else [])
                + (["ssl_enable=YES", "allow_anon_ssl=YES", "force_anon_logins_ssl=YES",
                    "force_anon_data_ssl=YES", "require_ssl_reuse=NO", "ssl_ciphers=HIGH",
                    f"rsa_cert_file={tls_files[1]}", f"rsa_private_key_file={tls_files[2]}"]
                   if tls_files else [])
                + [""]
            )
        )
    service = Service([VSFTPD, config], "vsftpd", own_group=True)
    service.port = port
    deadline = time.monotonic() + 10
    while True:
        if service.process.poll() is not None:
            message = service.process.stderr.read().strip()
            service.stop()
            raise RuntimeError(f"vsftpd did not start: {message}")
        try:
            with socket.create_connection((address, port), timeout=1) as probe:
                if probe.recv(64).startswith(b"220"):
                    break
        except OSError:
            pass
        if time.monotonic() > deadline:
            service.stop()
            raise RuntimeError("vsftpd did not answer on %s:%d" % (address, port))
        time.sleep(0.05)
    return service, upload
