"""A client of the server's metrics listener (MetricsListen) during a run: it
fetches /metrics every 100 ms from a thread of its own, as a Prometheus with a
short scrape interval would, and, when asked to, times one GET /uploads once
the server holds most of a run's connections."""

import http.client
import os
import re
import threading
import time
import urllib.request

import services

_OPEN = re.compile(rb"^upload_connections_open (\d+)$", re.MULTILINE)
# Straight to the loopback listener, whatever proxy the environment names.
_OPENER = urllib.request.build_opener(urllib.request.ProxyHandler({}))
_TIMEOUT = 5.0


def metrics_config(work, name, config):
    """A settings file that is config (or the run's --server-config) with
    MetricsListen on a loopback port of its own: its path and the port."""
    source = services.server_config or config
    text = "[ServerConfig]\n"
    if os.path.exists(source):
        with open(source) as settings:
            text = settings.read()
    port = services.fixed_port(["127.0.0.1"])
    path = os.path.join(work, name)
    with open(path, "w") as out:
        out.write(text.rstrip("\n") + f"\nMetricsListen=127.0.0.1:{port}\n")
    return path, port


class Scraper:
    """Scrapes http://127.0.0.1:PORT/metrics every interval seconds while it
    is entered. With probe_open N, the first scrapes that see at least N
    connections open (a new most each time) are each followed by one timed
    GET /uploads. A failed scrape ends the run with an error when the block
    leaves."""

    def __init__(self, port, interval=0.1, probe_open=None):
        self.base = f"http://127.0.0.1:{port}"
        self.interval = interval
        self.probe_open = probe_open
        self.scrapes = 0
        self.most_open = 0
        self.uploads_ms = float("inf")  # none seen with probe_open connections open
        self.uploads_listed = 0
        self._probed_open = 0
        self.failure = None
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, name="scraper", daemon=True)

    def _get(self, path):
        with _OPENER.open(self.base + path, timeout=_TIMEOUT) as answer:
            return answer.read()

    def _run(self):
        due = time.monotonic()
        while not self._stop.wait(max(0.0, due - time.monotonic())):
            due += self.interval
            try:
                body = self._get("/metrics")
                self.scrapes += 1
                found = _OPEN.search(body)
                open_now = int(found.group(1)) if found else 0
                self.most_open = max(self.most_open, open_now)
                if (self.probe_open and open_now >= self.probe_open
                        and open_now > self._probed_open):
                    self._probed_open = open_now
                    started = time.perf_counter()
                    listing = self._get("/uploads")
                    self.uploads_ms = (time.perf_counter() - started) * 1000
                    self.uploads_listed = listing.count(b'"client":')
            except (OSError, http.client.HTTPException) as error:
                self.failure = f"{self.base}: {error}"
                return
            due = max(due, time.monotonic())

    def figures(self):
        return {"scrapes": self.scrapes, "scraped_most_open": self.most_open,
                "uploads_ms": self.uploads_ms, "uploads_listed": self.uploads_listed}

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, kind, *_):
        self._stop.set()
        self._thread.join(timeout=2 * _TIMEOUT + 1)
        if kind is None and self.failure:
            raise RuntimeError(f"scraping the metrics listener failed: {self.failure}")
