"""The table's rows for the machine's limits and the peers (bench/peers.py):
the large file against the splice and the synced ceilings, and the small
files against the synced writers, on the root file system and on each fresh
one, every figure a ratio to a limit or a peer of the same round."""

# (row label, key of the large upload), the peers in the order they are listed.
LARGE_PEERS = [
    ("nginx WebDAV PUT, client_body_buffer_size 256k (curl)", "nginx_http"),
    ("nginx PUT over HTTPS, 256k (TLSv1.3, AES-128-GCM, X25519)", "nginx_https"),
    ("nginx PUT, as shipped (16k)", "nginx_shipped"),
    ("OpenSSH SFTP, aes128-gcm", "sftp"),
    ("SFTP with -f (fsync per file)", "sftp_fsync"),
    ("rsync daemon", "rsync"),
    ("rsync daemon with --fsync", "rsync_fsync"),
    ("vsftpd FTP (curl -T)", "ftp"),
    ("vsftpd FTPS (lftp, passive)", "ftps"),
]
SMALL_PEERS = [(label, "small_" + key) for label, key in LARGE_PEERS]


def add_rows(rows, setup, rounds):
    has = lambda name, part=None: all(name in (r.get(part, {}) if part else r) for r in rounds)
    if has("ceiling_splice"):
        _large_rows(rows, has)
    parts = [("the root file system", None)] + [
        (f"a fresh {kind} image", f"fs_{kind}") for kind in setup.get("filesystems", [])]
    for where, part in parts:
        if has("small_sync_ceiling", part):
            _small_rows(rows, setup, where, part, lambda name, part=part: has(name, part))


def _large_rows(rows, has):
    rows.heading("One large file against the machine's limits and the peers (none of the peers "
                 "syncs unless said)")
    # The limit is the faster of the two senders in each round.
    splice = lambda r: max(r["ceiling_splice"]["mbps"], r["ceiling_splice_read"]["mbps"])
    rows.add("the limit: splice from the socket through a pipe into the file (the faster sender)",
             "MB/s", splice)
    rows.add("the limit's sender: sendfile", "MB/s", lambda r: r["ceiling_splice"]["mbps"])
    rows.add("the limit's sender: read and send, 256 KiB", "MB/s",
             lambda r: r["ceiling_splice_read"]["mbps"])
    if all(r["ceiling_splice"]["cpu_per_gib"] > 0 for r in rows.rounds):
        rows.add("the splice sink's CPU per GiB (sendfile's run)", "s",
                 lambda r: r["ceiling_splice"]["cpu_per_gib"])
    rows.add("the limit with a sync: recv and write, fdatasync at the end", "MB/s",
             lambda r: r["ceiling_sync"]["mbps"])
    rows.add("recv and write (the ceiling above) against splice", "× splice",
             lambda r: r["ceiling"]["mbps"] / splice(r))
    rows.add("upload-client, Durability=none", "× splice",
             lambda r: r["default_unsynced"]["mbps"] / splice(r),
             ("≥ 0.85", lambda m: m >= 0.85))
    rows.add("upload-client, Durability=sync (the default)", "× synced limit",
             lambda r: r["default"]["mbps"] / r["ceiling_sync"]["mbps"],
             ("≥ 0.9", lambda m: m >= 0.9))
    for label, key in LARGE_PEERS:
        if not has(key):
            continue
        rows.add(label, "MB/s", lambda r, key=key: r[key]["mbps"])
        rows.add(f"{label}: against splice", "× splice",
                 lambda r, key=key: r[key]["mbps"] / splice(r))
        if all(r[key].get("cpu_per_gib", 0) > 0 for r in rows.rounds):
            rows.add(f"{label}: server CPU per GiB", "s",
                     lambda r, key=key: r[key]["cpu_per_gib"])
    if has("nginx_http"):
        rows.add("upload-client, Durability=none, against nginx PUT 256k", "× nginx",
                 lambda r: r["default_unsynced"]["mbps"] / r["nginx_http"]["mbps"],
                 ("≥ 1.1", lambda m: m >= 1.1))
        rows.add("server CPU per GiB, Durability=none, against nginx's", "× nginx",
                 lambda r: r["default_unsynced"]["cpu_per_gib"] / r["nginx_http"]["cpu_per_gib"],
                 ("≤ 1", lambda m: m <= 1))
    if has("nginx_https") and has("tls"):
        rows.add("upload-client over TLS against nginx over HTTPS", "× nginx",
                 lambda r: r["tls"]["mbps"] / r["nginx_https"]["mbps"],
                 ("≥ 1.1", lambda m: m >= 1.1))
        rows.add("server CPU per GiB over TLS against nginx's over HTTPS", "× nginx",
                 lambda r: r["tls"]["cpu_per_gib"] / r["nginx_https"]["cpu_per_gib"],
                 ("≤ 1", lambda m: m <= 1))


def _small_rows(rows, setup, where, part, has):
    get = (lambda r, key: r[part][key]) if part else (lambda r, key: r[key])
    rows.heading(f"{setup['small_count']:,} files of 4 KiB, {setup['jobs']} at once, on {where}: "
                 "the limit and the peers")
    limit = lambda r: get(r, "small_sync_ceiling")["rate"]
    rows.add(f"the limit: {setup['jobs']} writers, each file's fdatasync and its folder's fsync",
             "files/s", limit)
    rows.add("the limit: one file's two syncs (median)", "ms",
             lambda r: get(r, "small_sync_ceiling")["sync_ms_median"])
    for label, key in (("upload-client --jobs 16, Durability=sync", "small"),
                       ("upload-client --jobs 16, Durability=none", "small_unsynced")):
        rows.add(label, "files/s", lambda r, key=key: get(r, key)["rate"])
        rows.add(f"{label}: against the limit", "× limit",
                 lambda r, key=key: get(r, key)["rate"] / limit(r))
        rows.add(f"{label}: server CPU per file", "µs",
                 lambda r, key=key: get(r, key)["cpu_us_per_file"])
    rows.add("sync against none", "×",
             lambda r: get(r, "small")["rate"] / get(r, "small_unsynced")["rate"],
             ("≥ 0.5", lambda m: m >= 0.5))
    for label, key in SMALL_PEERS:
        if not has(key):
            continue
        rows.add(label, "files/s", lambda r, key=key: get(r, key)["rate"])
        rows.add(f"{label}: server CPU per file", "µs",
                 lambda r, key=key: get(r, key)["cpu_us_per_file"])
    for label, key in (("SFTP -f", "small_sftp_fsync"), ("rsync --fsync", "small_rsync_fsync")):
        if has(key):
            rows.add(f"Durability=sync against {label}", "×",
                     lambda r, key=key: get(r, "small")["rate"] / get(r, key)["rate"],
                     ("≥ 2", lambda m: m >= 2))
    if has("small_nginx_http"):
        rows.add("Durability=none against nginx PUT 256k", "× nginx",
                 lambda r: get(r, "small_unsynced")["rate"] / get(r, "small_nginx_http")["rate"],
                 ("≥ 1.2", lambda m: m >= 1.2))
        rows.add("server CPU per file, Durability=none, against nginx's", "× nginx",
                 lambda r: (get(r, "small_unsynced")["cpu_us_per_file"] /
                            get(r, "small_nginx_http")["cpu_us_per_file"]),
                 ("≤ 1", lambda m: m <= 1))
