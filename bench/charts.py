"""The run's main comparisons as bar charts (Debian's python3-matplotlib): the
large file's MB/s and the small files' files/s, each contender a bar at its
median with a line over its range across the rounds; the small files on each
file system side by side. Written as PNG into a folder (bench/ by default,
shown in bench/README.md)."""

import json
import os
import statistics
import subprocess
import sys
import tempfile

import report

# (label, key in a round's figures), in the order the bars stand.
LARGE = [
    ("limit: sendfile → splice", "ceiling_splice"),
    ("limit: read + send → splice", "ceiling_splice_read"),
    ("limit: write + fdatasync", "ceiling_sync"),
    ("recv + write stream", "ceiling"),
    ("this server, sync", "default"),
    ("this server, none", "default_unsynced"),
    ("this server, TLS", "tls"),
    ("nginx PUT 256k", "nginx_http"),
    ("nginx PUT HTTPS 256k", "nginx_https"),
    ("nginx PUT as shipped", "nginx_shipped"),
    ("SFTP", "sftp"),
    ("SFTP -f", "sftp_fsync"),
    ("rsync daemon", "rsync"),
    ("rsync --fsync", "rsync_fsync"),
    ("vsftpd FTP", "ftp"),
    ("vsftpd FTPS", "ftps"),
]
SMALL = [
    ("limit: fdatasync + folder fsync", "small_sync_ceiling"),
    ("this server, sync", "small"),
    ("this server, none", "small_unsynced"),
    ("this server, TLS", "small_tls"),
    ("nginx PUT 256k", "small_nginx_http"),
    ("nginx PUT HTTPS 256k", "small_nginx_https"),
    ("nginx PUT as shipped", "small_nginx_shipped"),
    ("SFTP", "small_sftp"),
    ("SFTP -f", "small_sftp_fsync"),
    ("rsync daemon", "small_rsync"),
    ("rsync --fsync", "small_rsync_fsync"),
    ("vsftpd FTP", "small_ftp"),
    ("vsftpd FTPS", "small_ftps"),
]


def _spread(rounds, key, field, part=None):
    """(median, lowest, highest) of field over the rounds, or None if a round lacks it."""
    values = []
    for figures in rounds:
        source = figures.get(part, {}) if part else figures
        if key not in source:
            return None
        values.append(source[key][field])
    return statistics.median(values), min(values), max(values)


def _bars(axes, labels, series, unit):
    """series: [(name, [spread or None per label])], drawn as grouped bars."""
    import numpy
    width = 0.8 / len(series)
    positions = numpy.arange(len(labels))
    for index, (name, spreads) in enumerate(series):
        shown = [(i, spread) for i, spread in enumerate(spreads) if spread]
        if not shown:
            continue
        x = [positions[i] + (index - (len(series) - 1) / 2) * width for i, _ in shown]
        medians = [spread[0] for _, spread in shown]
        below = [spread[0] - spread[1] for _, spread in shown]
        above = [spread[2] - spread[0] for _, spread in shown]
        axes.barh(x, medians, height=width, xerr=[below, above], capsize=2, label=name)
    axes.set_yticks(positions, labels)
    axes.invert_yaxis()
    axes.set_xlabel(unit)
    axes.grid(axis="x", alpha=0.3)
    if len(series) > 1:
        axes.legend(loc="lower right")


# Debian's interpreter, which python3-matplotlib is installed for.
_SYSTEM_PYTHON = "/usr/bin/python3"


def draw(setup, rounds, folder):
    """Writes the charts into folder; returns their paths (none without
    matplotlib). An interpreter without matplotlib (one of a Python version
    manager, say) hands the figures to Debian's python3."""
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as pyplot
    except ImportError:
        if os.path.realpath(sys.executable) != os.path.realpath(_SYSTEM_PYTHON) and \
                os.access(_SYSTEM_PYTHON, os.X_OK):
            with tempfile.NamedTemporaryFile("w", suffix=".json") as figures:
                json.dump({"setup": setup, "rounds": rounds}, figures)
                figures.flush()
                result = subprocess.run([_SYSTEM_PYTHON, os.path.abspath(__file__), figures.name,
                                         folder], capture_output=True, text=True)
            sys.stderr.write(result.stderr)
            return result.stdout.split()
        print("charts: python3-matplotlib is not installed: no charts", file=sys.stderr)
        return []
    os.makedirs(folder, exist_ok=True)
    caption = f"median and range of {len(rounds)} rounds, loopback"
    paths = []

    large = [(label, _spread(rounds, key, "mbps")) for label, key in LARGE]
    large = [(label, spread) for label, spread in large if spread]
    if large:
        figure, axes = pyplot.subplots(figsize=(9, 0.4 * len(large) + 1.5))
        _bars(axes, [label for label, _ in large], [("", [spread for _, spread in large])],
              "MB/s")
        axes.set_title(f"One large file ({report._size(setup['large_size'])} of random bytes): "
                       f"{caption}", fontsize=10)
        figure.tight_layout()
        paths.append(os.path.join(folder, "chart-large.png"))
        figure.savefig(paths[-1], dpi=110)
        pyplot.close(figure)

    parts = [("root file system", None)] + [
        (f"fresh {kind}", f"fs_{kind}") for kind in setup.get("filesystems", [])]
    series = [(name, [_spread(rounds, key, "rate", part) for _, key in SMALL])
              for name, part in parts]
    shown = [i for i in range(len(SMALL)) if any(spreads[i] for _, spreads in series)]
    if shown:
        figure, axes = pyplot.subplots(figsize=(9, 0.55 * len(shown) + 1.5))
        _bars(axes, [SMALL[i][0] for i in shown],
              [(name, [spreads[i] for i in shown]) for name, spreads in series], "files/s")
        axes.set_title(f"{setup['small_count']:,} files of {setup['small_size'] >> 10} KiB, "
                       f"{setup['jobs']} clients at once: {caption}", fontsize=10)
        figure.tight_layout()
        paths.append(os.path.join(folder, "chart-small.png"))
        figure.savefig(paths[-1], dpi=110)
        pyplot.close(figure)
    return paths


if __name__ == "__main__":
    # charts.py FIGURES.json FOLDER: the runner's --json file (setup and rounds).
    with open(sys.argv[1]) as source:
        run = json.load(source)
    print("\n".join(draw(run["setup"], run["rounds"], sys.argv[2])))
