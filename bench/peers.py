"""The servers a user would pick instead, beside upload-serverd in the same
rounds: nginx taking WebDAV PUT (HTTP and HTTPS, curl as the client), a second
sshd of the benchmark's own for SFTP, the rsync daemon, and vsftpd with TLS
(services.start_vsftpd; lftp as the client). Each runs on 127.0.0.1 from Debian's package, in a
cgroup of its own where there is one (services.CpuGroup), so that its CPU time
counts every process it forks; each is started here and stopped with the
others (services.stop_all). The measurements follow measure.py's: run once,
check every copy by SHA-256, remove it, return the figures."""

import os
import shutil
import socket
import subprocess
import sys
import time

import measure
import services
import testdata

NGINX = "/usr/sbin/nginx"
SSHD = "/usr/sbin/sshd"
SFTP = "/usr/bin/sftp"
RSYNC = "/usr/bin/rsync"
LFTP = "/usr/bin/lftp"

# The suite and key exchange of the server's TLS port, for HTTPS too.
_TLS_CURL = ["--tlsv1.3", "--tls13-ciphers", "TLS_AES_128_GCM_SHA256", "--curves", "X25519"]


def available():
    """The peers whose programs are installed: a subset of nginx, sftp, rsync, ftps."""
    found = []
    for name, programs in (("nginx", [NGINX]), ("sftp", [SSHD, SFTP, "/usr/bin/ssh-keygen"]),
                           ("rsync", [RSYNC]), ("ftps", [LFTP])):
        if all(os.access(path, os.X_OK) for path in programs):
            found.append(name)
        else:
            print(f"peers: {name} is not installed: left out", file=sys.stderr)
    return found


def _wait_for_port(service, port, timeout=10.0):
    deadline = time.monotonic() + timeout
    while True:
        if service.process.poll() is not None:
            message = service.process.stderr.read().strip()
            service.stop()
            raise RuntimeError(f"{service.name} did not start: {message}")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return
        except OSError:
            if time.monotonic() > deadline:
                service.stop()
                raise RuntimeError(f"{service.name} did not listen on 127.0.0.1:{port}")
            time.sleep(0.05)


class Nginx:
    """nginx on three loopback ports: WebDAV PUT with client_body_buffer_size
    256k over HTTP (port) and HTTPS (tls_port, the upload server's certificate,
    TLS 1.3), and as shipped (shipped_port, the 16k default), each into
    <work>/nginx/root/up. Its body files wait in a folder of the same file
    system, as nginx renames them into place."""

    def __init__(self, work, tls_files):
        base = os.path.join(work, "nginx")
        self.folder = os.path.join(base, "root", "up")
        temp = os.path.join(base, "temp")
        for folder in (self.folder, temp):
            os.makedirs(folder, exist_ok=True)
        self.port, self.tls_port, self.shipped_port = (
            services.fixed_port(["127.0.0.1"]) for _ in range(3))
        _, cert, key = tls_files
        workers = len(os.sched_getaffinity(0))

        def server(port, buffer, tls=False):
            return "\n".join([
                "  server {",
                f"    listen 127.0.0.1:{port}{' ssl' if tls else ''};",
                *([f"    ssl_certificate {cert};", f"    ssl_certificate_key {key};",
                   "    ssl_protocols TLSv1.3;", "    ssl_ecdh_curve X25519;",
                   "    ssl_conf_command Ciphersuites TLS_AES_128_GCM_SHA256;"] if tls else []),
                *([f"    client_body_buffer_size {buffer};"] if buffer else []),
                f"    location /up/ {{ root {os.path.dirname(self.folder)}; dav_methods PUT; "
                "create_full_put_path on; dav_access user:rw group:r all:r; }",
                "  }"])

        config = os.path.join(base, "nginx.conf")
        with open(config, "w") as out:
            out.write("\n".join([
                "daemon off;", "master_process on;", "user root;",
                f"worker_processes {workers};", f"pid {base}/nginx.pid;",
                f"error_log {base}/error.log warn;",
                "events { worker_connections 1024; }",
                "http {",
                "  access_log off;", "  client_max_body_size 0;", "  keepalive_requests 100000;",
                f"  client_body_temp_path {temp};", f"  proxy_temp_path {temp};",
                f"  fastcgi_temp_path {temp};", f"  uwsgi_temp_path {temp};",
                f"  scgi_temp_path {temp};",
                server(self.port, "256k"), server(self.tls_port, "256k", tls=True),
                server(self.shipped_port, None),
                "}", ""]))
        self.service = services.Service([NGINX, "-c", config, "-p", base, "-e",
                                         os.path.join(base, "error.log")], "nginx",
                                        own_group=True)
        for port in (self.port, self.tls_port, self.shipped_port):
            _wait_for_port(self.service, port)
        self.ca = tls_files[0]

    def url(self, kind):
        """The upload folder's address: kind is http, https or shipped."""
        if kind == "https":
            return f"https://127.0.0.1:{self.tls_port}/up/"
        return f"http://127.0.0.1:{self.shipped_port if kind == 'shipped' else self.port}/up/"

    def curl(self, kind):
        # No "Expect: 100-continue": nginx would answer it at once, a round trip per file.
        return (["curl", "--silent", "--show-error", "--fail", "-H", "Expect:"] +
                (["--cacert", self.ca, *_TLS_CURL] if kind == "https" else []))

    def stop(self):
        self.service.stop()


class Sshd:
    """A second sshd of the benchmark's own on a free loopback port, taking
    the benchmark's key for root only, with aes128-gcm and the sftp server
    inside it (internal-sftp); uploads go to <work>/sftp/up."""

    def __init__(self, work):
        base = os.path.join(work, "sftp")
        self.folder = os.path.join(base, "up")
        os.makedirs(self.folder, exist_ok=True)
        host_key, self.key = os.path.join(base, "host_key"), os.path.join(base, "client_key")
        for path in (host_key, self.key):
            if not os.path.exists(path):
                subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", path],
                               check=True, capture_output=True)
        shutil.copyfile(self.key + ".pub", os.path.join(base, "authorized_keys"))
        # sshd's privilege separation wants this folder, as Debian's unit makes it.
        os.makedirs("/run/sshd", mode=0o755, exist_ok=True)
        self.port = services.fixed_port(["127.0.0.1"])
        config = os.path.join(base, "sshd_config")
        with open(config, "w") as out:
            out.write("\n".join([
                f"Port {self.port}", "ListenAddress 127.0.0.1", f"HostKey {host_key}",
                f"PidFile {base}/sshd.pid", f"AuthorizedKeysFile {base}/authorized_keys",
                "PermitRootLogin prohibit-password", "PasswordAuthentication no",
                "KbdInteractiveAuthentication no", "UsePAM no", "StrictModes no",
                "Ciphers aes128-gcm@openssh.com", "Compression no", "UseDNS no",
                "MaxStartups 100", "MaxSessions 100", "LogLevel ERROR",
                "Subsystem sftp internal-sftp", ""]))
        self.known_hosts = os.path.join(base, "known_hosts")
        self.service = services.Service([SSHD, "-D", "-e", "-f", config], "sshd", own_group=True)
        _wait_for_port(self.service, self.port)

    def sftp(self, batch, fsync=False):
        """sftp running the batch file's commands over one connection."""
        return [SFTP, "-q", "-F", "/dev/null", "-b", batch, "-P", str(self.port), "-i", self.key,
                "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no",
                "-o", f"UserKnownHostsFile={self.known_hosts}",
                "-o", "Ciphers=aes128-gcm@openssh.com", *(["-f"] if fsync else []),
                "root@127.0.0.1"]

    def stop(self):
        self.service.stop()


class Rsyncd:
    """The rsync daemon on a free loopback port, module "up" writable into
    <work>/rsync/up."""

    def __init__(self, work):
        base = os.path.join(work, "rsync")
        self.folder = os.path.join(base, "up")
        os.makedirs(self.folder, exist_ok=True)
        self.port = services.fixed_port(["127.0.0.1"])
        config = os.path.join(base, "rsyncd.conf")
        with open(config, "w") as out:
            out.write("\n".join([
                f"pid file = {base}/rsyncd.pid", "use chroot = no", "max connections = 0",
                "log file = /dev/null", "[up]", f"path = {self.folder}", "read only = no",
                "uid = root", "gid = root", ""]))
        self.service = services.Service(
            [RSYNC, "--daemon", "--no-detach", f"--config={config}", f"--port={self.port}",
             "--address=127.0.0.1"], "rsyncd", own_group=True)
        _wait_for_port(self.service, self.port)

    def url(self, folder=""):
        return f"rsync://127.0.0.1:{self.port}/up/{folder}"

    def stop(self):
        self.service.stop()


def _large(server, folder, source, repeat, upload):
    """upload(target) repeat times, the copy before removed outside the time;
    the figures with the server's CPU per GiB."""
    target = os.path.join(folder, os.path.basename(source))
    seconds = 0.0
    cpu = server.cpu_seconds()
    for _ in range(repeat):
        measure._remove(target)
        taken, _ = upload(target)
        seconds += taken
    cpu = server.cpu_seconds() - cpu
    measure._expect_copy(source, target, server.name)
    size = os.path.getsize(source) * repeat
    return {"seconds": seconds, "mbps": size / seconds / 1e6,
            "cpu_per_gib": cpu / (size / measure.GIB)}


def _small(server, folder, sources, argv_of_share, jobs):
    """jobs clients at once, argv_of_share(share) each sending its share of
    sources over one connection into folder (which exists)."""
    shares = [share for share in (sources[i::jobs] for i in range(jobs)) if share]
    cpu = server.cpu_seconds()
    started = time.perf_counter()
    processes = [subprocess.Popen(argv_of_share(share), stdout=subprocess.DEVNULL,
                                  stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
                 for share in shares]
    failures = []
    try:
        for process in processes:
            try:
                _, error = process.communicate(timeout=measure._TIMEOUT)
            except subprocess.TimeoutExpired:
                process.kill()
                _, error = process.communicate()
            if process.returncode != 0:
                failures.append(f"{os.path.basename(process.args[0])} ({process.returncode}): "
                                f"{error.strip()}")
    finally:
        for process in processes:
            if process.poll() is None:
                process.kill()
                process.wait()
    seconds = time.perf_counter() - started
    cpu = server.cpu_seconds() - cpu
    if failures:
        raise RuntimeError(f"{server.name}: " + failures[0])
    intact = testdata.check_copies(sources, folder)
    if intact != len(sources):
        raise measure.CheckFailed(f"{server.name}: {intact} of {len(sources)} files intact")
    return {"seconds": seconds, "rate": len(sources) / seconds,
            "cpu_us_per_file": cpu / len(sources) * 1e6}


def _fresh(folder, owner=None):
    """The small files' folder, emptied (it may be a file system's mount
    point), owned by owner (a pwd entry) if given."""
    if os.path.isdir(folder):
        for name in os.listdir(folder):
            measure._remove(os.path.join(folder, name))
    else:
        os.makedirs(folder)
    if owner:
        os.chown(folder, owner.pw_uid, owner.pw_gid)
    return folder


def nginx_upload(nginx, source, kind="http", repeat=1):
    curl = nginx.curl(kind)
    url = nginx.url(kind) + os.path.basename(source)
    return _large(nginx.service, nginx.folder, source, repeat,
                  lambda _: measure._run(curl + ["-T", source, url]))


def nginx_small(nginx, sources, jobs, kind="http"):
    """jobs curls at once, each PUTting its share over one kept-alive connection."""
    folder = _fresh(os.path.join(nginx.folder, "small"))
    curl = nginx.curl(kind)
    url = nginx.url(kind) + "small/"
    try:
        return _small(nginx.service, folder, sources,
                      lambda share: curl + ["-T", "{" + ",".join(share) + "}", url], jobs)
    finally:
        _fresh(folder)


def _batch(folder, name, commands):
    path = os.path.join(folder, name)
    with open(path, "w") as out:
        out.write("\n".join(commands) + "\n")
    return path


def sftp_upload(sshd, work, source, fsync=False, repeat=1):
    batch = _batch(work, "sftp-large.batch",
                   [f'put "{source}" "{os.path.join(sshd.folder, os.path.basename(source))}"'])
    return _large(sshd.service, sshd.folder, source, repeat,
                  lambda _: measure._run(sshd.sftp(batch, fsync)))


def sftp_small(sshd, work, sources, jobs, fsync=False):
    """jobs sftp at once, each putting its share over one connection."""
    folder = _fresh(os.path.join(sshd.folder, "small"))
    batches = {}

    def argv(share):
        batch = _batch(work, f"sftp-small-{len(batches)}.batch",
                       [f'put "{path}" "{folder}/{os.path.basename(path)}"' for path in share])
        batches[batch] = True
        return sshd.sftp(batch, fsync)

    try:
        return _small(sshd.service, folder, sources, argv, jobs)
    finally:
        _fresh(folder)


def _rsync(fsync):
    return [RSYNC, "--whole-file", "--times", *(["--fsync"] if fsync else [])]


def rsync_upload(rsyncd, source, fsync=False, repeat=1):
    return _large(rsyncd.service, rsyncd.folder, source, repeat,
                  lambda _: measure._run(_rsync(fsync) + [source, rsyncd.url()]))


def rsync_small(rsyncd, sources, jobs, fsync=False):
    """jobs rsync at once, each sending its share over one connection."""
    folder = _fresh(os.path.join(rsyncd.folder, "small"))
    try:
        return _small(rsyncd.service, folder, sources,
                      lambda share: _rsync(fsync) + share + [rsyncd.url("small/")], jobs)
    finally:
        _fresh(folder)


def _lftp(ftps, ca, commands):
    """lftp over explicit FTPS (TLS for login and data, passive mode), running
    commands over one control connection: curl 7.88 fails over TLS in active
    mode and waits about a second before each passive data connection."""
    script = (f"set ssl:ca-file {ca}; set ftp:ssl-force true; set ftp:ssl-protect-data true; "
              f"set net:max-retries 1; {commands}; quit")
    return [LFTP, "-u", "anonymous,", "-p", str(ftps.port), "-e", script, "127.0.0.1"]


def ftps_upload(ftps, ftps_folder, source, ca, repeat=1):
    """lftp's put over FTPS."""
    argv = _lftp(ftps, ca, f'put "{source}" -o up/{os.path.basename(source)}')
    return _large(ftps, ftps_folder, source, repeat, lambda _: measure._run(argv))


def ftp_small(ftp, ftp_folder, sources, jobs, ca=None):
    """jobs curl -T "{...}" at once in active mode, as
    measure.small_files_ftp, with the server's CPU; with ca, jobs lftp mput
    over FTPS."""
    folder = _fresh(os.path.join(ftp_folder, "small"), owner=services._ftp_user())
    curl = ["curl", "--silent", "--show-error", "--ftp-port", "127.0.0.1"]
    if ca:
        argv = lambda share: _lftp(ftp, ca, "mput -O up/small " + " ".join(share))
    else:
        argv = lambda share: curl + ["-T", "{" + ",".join(share) + "}",
                                     f"ftp://127.0.0.1:{ftp.port}/up/small/"]
    try:
        return _small(ftp, folder, sources, argv, jobs)
    finally:
        _fresh(folder)
