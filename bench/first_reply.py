#!/usr/bin/env python3
"""Starts the program N times and prints the median time (microseconds) from the start of
the process to the first 200 reply of /api/state. Expects XDG_DATA_HOME and
QUILLNET_SETTINGS to be set by the caller (bench/startup.sh).

Given a second program (bench/startup_baseline, which does nothing), runs it in turn with
the program, N times each, pairs interleaved so that a change in the machine's load
touches both alike, and prints a second median: its start to its exit."""
import os, socket, statistics, subprocess, sys, time

binary, runs = sys.argv[1], int(sys.argv[2])
baseline = sys.argv[3] if len(sys.argv) > 3 else None
marker = os.path.join(os.environ["XDG_DATA_HOME"], "quillnet", "ui_url.txt")


def state_ok(marker_text):
    # "http://127.0.0.1:PORT/?k=KEY": the port, and the access key the request presents.
    base, _, key = marker_text.partition("/?k=")
    port = int(base.rsplit(":", 1)[1])
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1) as s:
            s.sendall(f"GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
                      f"X-Quillnet-Key: {key}\r\nConnection: close\r\n\r\n".encode())
            return s.recv(12).startswith(b"HTTP/1.1 200")
    except OSError:
        return False


def program_once():
    if os.path.exists(marker):
        os.remove(marker)
    t0 = time.perf_counter()
    p = subprocess.Popen([binary], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    while True:
        try:
            url = open(marker).read().strip()
        except OSError:
            continue
        if url and state_ok(url):
            break
    elapsed = (time.perf_counter() - t0) * 1e6
    p.terminate()
    p.wait()
    return elapsed


def baseline_once():
    t0 = time.perf_counter()
    subprocess.run([baseline], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    return (time.perf_counter() - t0) * 1e6


times, base_times = [], []
for _ in range(runs):
    times.append(program_once())
    if baseline:
        base_times.append(baseline_once())
print(int(statistics.median(times)), end="")
if baseline:
    print(f" {int(statistics.median(base_times))}", end="")
print()
