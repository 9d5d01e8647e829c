#!/usr/bin/env python3
"""Starts the program N times and prints the median time (microseconds) from the start of
the process to the first 200 reply of /api/state. Expects XDG_DATA_HOME and
QUILLNET_SETTINGS to be set by the caller (bench/startup.sh).

Given a second program (bench/startup_baseline, which does nothing), runs it in turn with
the program, N times each, pairs interleaved so that a change in the machine's load
touches both alike, and prints a second median: its start to its exit.

Then the CPU time each used (all threads; the program's up to its first reply), medians in
microseconds: on a busy machine wall time is mostly waiting for a core, CPU time is not."""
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
    # Polls with short pauses: a poller spinning flat out would take a core from the
    # program it waits for (and from the yardstick, which is timed without one).
    while True:
        try:
            url = open(marker).read().strip()
        except OSError:
            url = ""
        if url and state_ok(url):
            break
        time.sleep(0.0002)
    elapsed = (time.perf_counter() - t0) * 1e6
    cpu = 0
    for task in os.listdir(f"/proc/{p.pid}/task"):
        try:
            with open(f"/proc/{p.pid}/task/{task}/schedstat") as f:
                cpu += int(f.read().split()[0])  # nanoseconds on a CPU
        except OSError:
            pass  # a thread that ended meanwhile
    p.terminate()
    p.wait()
    return elapsed, cpu / 1e3


def baseline_once():
    t0 = time.perf_counter()
    p = subprocess.Popen([baseline], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(p.pid, 0)
    elapsed = (time.perf_counter() - t0) * 1e6
    p.returncode = os.waitstatus_to_exitcode(status)
    if p.returncode != 0:
        raise SystemExit(f"{baseline} exited with {p.returncode}")
    return elapsed, (usage.ru_utime + usage.ru_stime) * 1e6


runs_p, runs_b = [], []
for _ in range(runs):
    runs_p.append(program_once())
    if baseline:
        runs_b.append(baseline_once())


def median(samples, i):
    return int(statistics.median(s[i] for s in samples))


if baseline:
    print(median(runs_p, 0), median(runs_b, 0), median(runs_p, 1), median(runs_b, 1))
else:
    print(median(runs_p, 0))
