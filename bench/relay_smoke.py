#!/usr/bin/env python3
"""bench-relay's smoke run: a round trip and a rate set on the command line
are what a client on loopback meets, bytes arrive whole and in order, and the
end of each direction is passed on. Everything runs on 127.0.0.1, every wait is
bounded, and the relay is stopped at the end.

    relay_smoke.py --relay PATH"""

import argparse
import hashlib
import os
import socket
import subprocess
import sys
import threading
import time

RTT_MS = 40
MBIT = 80  # 10 MB/s
PAYLOAD = 3 * 1000 * 1000
TIMEOUT = 20


def serve(listener, results):
    """One connection: echoes single bytes until it reads b"S", then counts
    and hashes the rest up to the FIN, answers with the digest, and closes."""
    listener.settimeout(TIMEOUT)
    connection, _ = listener.accept()
    connection.settimeout(TIMEOUT)
    with connection:
        while True:
            byte = connection.recv(1)
            if not byte or byte == b"S":
                break
            connection.sendall(byte)
        digest = hashlib.sha256()
        count = 0
        while True:
            block = connection.recv(1 << 16)
            if not block:
                break
            digest.update(block)
            count += len(block)
        results["count"] = count
        connection.sendall(digest.hexdigest().encode())


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--relay", required=True)
    relay_path = parser.parse_args().relay

    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    results = {}
    server = threading.Thread(target=serve, args=(listener, results), daemon=True)
    server.start()
    relay = subprocess.Popen([relay_path, "--to", str(listener.getsockname()[1]),
                              "--rtt-ms", str(RTT_MS), "--mbit", str(MBIT)],
                             stdout=subprocess.PIPE, text=True)
    failures = []
    try:
        line = relay.stdout.readline()
        port = int(line.rsplit(":", 1)[1])
        with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as client:
            client.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            # The first byte waits for the handshake's round trip as well.
            trips = []
            for _ in range(6):
                started = time.perf_counter()
                client.sendall(b"e")
                if client.recv(1) != b"e":
                    failures.append("an echo came back wrong")
                trips.append((time.perf_counter() - started) * 1000)
            first, rest = trips[0], sorted(trips[1:])
            print(f"round trips: first {first:.1f} ms, then {rest[0]:.1f} to {rest[-1]:.1f} ms")
            # Only what the relay must enforce is checked: a busy machine can
            # make a trip longer or the rate lower, never a trip shorter than
            # the delay or a rate above the link. How close it comes is the
            # benchmark's business.
            if first < 2 * RTT_MS - 2:
                failures.append(f"the first round trip took {first:.1f} ms, under {2 * RTT_MS}")
            if rest[0] < RTT_MS - 1:
                failures.append(f"a round trip of {rest[0]:.1f} ms, under {RTT_MS}")

            data = os.urandom(PAYLOAD)
            started = time.perf_counter()
            client.sendall(b"S" + data)
            client.shutdown(socket.SHUT_WR)
            answer = b""
            while True:
                block = client.recv(256)
                if not block:
                    break
                answer += block
            seconds = time.perf_counter() - started
            # The bytes leave at the rate, then travel one round trip (there and
            # back again) before the answer is read.
            rate = PAYLOAD / max(seconds - RTT_MS / 1000, 1e-6) / 1e6
            print(f"{PAYLOAD} bytes in {seconds:.3f} s: {rate:.2f} MB/s, link {MBIT / 8:.2f} MB/s")
            if rate > 1.08 * MBIT / 8:
                failures.append(f"a rate of {rate:.2f} MB/s, above the link's {MBIT / 8:.2f}")
            if answer.decode() != hashlib.sha256(data).hexdigest() or results.get("count") != PAYLOAD:
                failures.append("the bytes did not arrive whole and in order")
        server.join(TIMEOUT)
    except (OSError, ValueError, IndexError) as error:
        failures.append(f"{type(error).__name__}: {error}")
    finally:
        relay.terminate()
        try:
            relay.wait(timeout=5)
        except subprocess.TimeoutExpired:
            relay.kill()
            relay.wait()
        listener.close()
    if relay.returncode not in (0, -15):
        failures.append(f"bench-relay ended with {relay.returncode}")
    for failure in failures:
        print("relay_smoke:", failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
