#!/usr/bin/env python3
"""Holds many slow local connections against a running program and reports what they cost.

Usage: bench/slow_connections.py BINARY [CONNECTIONS]

Starts the program in a scratch data folder, opens CONNECTIONS connections that each send
one byte of a request head every 2 seconds (reopening any the server closes), and after
15 seconds prints the program's resident memory and thread count, whether /api/state
answered meanwhile, and how long /api/state takes to answer again once the slow
connections are closed. Then it measures how long a quit takes with a few idle keep-alive
connections open, as a browser holds them."""
import json, os, selectors, socket, subprocess, sys, tempfile, time

binary = sys.argv[1]
count = int(sys.argv[2]) if len(sys.argv) > 2 else 1000


def proc_figures(pid):
    rss = threads = 0
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
            elif line.startswith("Threads:"):
                threads = int(line.split()[1])
    return rss / 1024, threads


# The run's access key, from ui_url.txt ("http://127.0.0.1:PORT/?k=KEY"): every request
# presents it in its header.
key = ""


def request(port, method="GET", path="/api/state", headers="", timeout=2.0):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
            s.sendall(f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
                      f"X-Quillnet-Key: {key}\r\n{headers}"
                      "Connection: close\r\n\r\n".encode())
            data = b""
            while chunk := s.recv(65536):
                data += chunk
            return data
    except OSError:
        return b""


def start(data_dir):
    global key
    env = dict(os.environ, XDG_DATA_HOME=data_dir)
    env.pop("LOCALAPPDATA", None)
    settings = os.path.join(data_dir, "settings.json")
    with open(settings, "w") as f:
        json.dump({"open_window": False}, f)
    env["QUILLNET_SETTINGS"] = settings
    p = subprocess.Popen([binary], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    marker = os.path.join(data_dir, "quillnet", "ui_url.txt")
    for _ in range(500):
        try:
            url = open(marker).read().strip()
            if url:
                base, _, key = url.partition("/?k=")
                port = int(base.rsplit(":", 1)[1])
                if request(port).startswith(b"HTTP/1.1 200"):
                    return p, port
        except (OSError, ValueError):
            pass
        time.sleep(0.02)
    raise SystemExit("the program did not start")


with tempfile.TemporaryDirectory() as d:
    p, port = start(d)
    sel = selectors.DefaultSelector()
    conns = []

    def open_one():
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=1)
            s.setblocking(False)
            s.send(b"G")
            conns.append(s)
        except OSError:
            pass

    for _ in range(count):
        open_one()
    answered = 0
    tried = 0
    t_end = time.time() + 15
    while time.time() < t_end:
        time.sleep(2)
        alive = []
        for s in conns:
            try:
                s.send(b"E")
                alive.append(s)
            except OSError:
                s.close()
        conns = alive
        while len(conns) < count:
            before = len(conns)
            open_one()
            if len(conns) == before:
                break
        tried += 1
        answered += request(port, timeout=1).startswith(b"HTTP/1.1 200")
    rss, threads = proc_figures(p.pid)
    for s in conns:
        s.close()
    t0 = time.perf_counter()
    while not request(port).startswith(b"HTTP/1.1 200"):
        time.sleep(0.001)
    back = (time.perf_counter() - t0) * 1000
    print(f"slow connections attempted: {count}")
    print(f"resident memory while held: {rss:.1f} MB, threads: {threads}, alive: {p.poll() is None}")
    print(f"/api/state answered while held: {answered} of {tried} tries")
    print(f"/api/state answers again {back:.1f} ms after they close")

    # Quit with idle keep-alive connections open.
    state = json.loads(request(port).split(b"\r\n\r\n", 1)[1])
    idle = []
    for _ in range(6):
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(f"GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
                  f"X-Quillnet-Key: {key}\r\n\r\n".encode())
        s.recv(65536)
        idle.append(s)
    t0 = time.perf_counter()
    request(port, "POST", "/api/quit", f"X-CSRF-Token: {state['csrf']}\r\n")
    code = p.wait(timeout=30)
    print(f"quit with 6 idle keep-alive connections: process ended in "
          f"{(time.perf_counter() - t0) * 1000:.0f} ms, exit status {code}")
    for s in idle:
        s.close()
