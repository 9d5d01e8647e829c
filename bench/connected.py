#!/usr/bin/env python3
"""What the program costs while connected, driven over its control API as the page drives it.

Usage: bench/connected.py [BUILD_DIR] [--servers N] [--seconds S] [--connects K]

BUILD_DIR (default build/default) must hold the program, the stand-in core and the fake
service program (targets quillnet, quillnet-standin-core, quillnet-fake-service). The
program runs from a scratch folder with the stand-in core beside it as "sing-box"; every
service address points at the fake service on loopback, which serves a profile of N sing-box
servers (default 100). The core takes the fixed local ports 20808 and 20810, so nothing else
may hold them meanwhile.

Prints:
  - "/api/connect" time from disconnected to running (K rounds, default 10), and the same
    minus the core's 250 ms start window, during which the program waits on purpose;
  - the program's CPU time over S seconds (default 60) while connected, with "/api/state"
    polled once a second as the page does, as a share of one core;
  - "/api/state" requests per second while connected (wrk, 2 threads, 16 connections, 5 s;
    without wrk, 4 Python threads on kept-alive connections, which measures less);
  - the program's resident memory, private and shared, at rest after start and while
    connected."""
import argparse, http.client, json, os, shutil, signal, statistics, subprocess, sys, tempfile
import threading, time

START_WINDOW_MS = 250

ap = argparse.ArgumentParser()
ap.add_argument("build", nargs="?", default="build/default")
ap.add_argument("--servers", type=int, default=100)
ap.add_argument("--seconds", type=float, default=60)
ap.add_argument("--connects", type=int, default=10)
args = ap.parse_args()

program = os.path.join(args.build, "src", "quillnet")
core = os.path.join(args.build, "tests", "fixtures", "standin_core", "quillnet-standin-core")
fake = os.path.join(args.build, "tests", "fixtures", "fake_service_program",
                    "quillnet-fake-service")
for f in (program, core, fake):
    if not os.access(f, os.X_OK):
        raise SystemExit(f"missing {f}: build the targets quillnet, quillnet-standin-core "
                         "and quillnet-fake-service")


def profile(n):
    tags = [f"srv-{i:03d}" for i in range(n)]
    outbounds = [{"type": "selector", "tag": "Quillnet", "outbounds": ["auto"] + tags,
                  "default": "auto"},
                 {"type": "urltest", "tag": "auto", "outbounds": tags}]
    for i, t in enumerate(tags):
        outbounds.append({"type": "vless", "tag": t, "server": "127.0.0.1",
                          "server_port": 40000 + i,
                          "uuid": "3f1c2b7e-9a4d-4c1e-8f2a-6b5d4e3c2a10"})
    outbounds.append({"type": "direct", "tag": "direct"})
    return {"status": "active", "user_id": 42,
            "singbox_config": {"inbounds": [{"type": "mixed", "tag": "mixed-in",
                                             "listen": "127.0.0.1", "listen_port": 2080}],
                               "outbounds": outbounds, "route": {"final": "Quillnet"}}}


def cpu_ticks(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime + stime, fields 14 and 15


def memory(pid):
    """Resident memory from /proc/PID/smaps_rollup. Private dirty pages are the program's
    own (heap, stacks, written data); private clean ones are file pages no other process
    maps (mostly the program's code, since its copy here is its own); shared ones are
    mostly the libraries' code."""
    kb = {}
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            name, _, rest = line.partition(":")
            if rest.strip().endswith("kB"):
                kb[name] = int(rest.split()[0])
    shared = kb.get("Shared_Clean", 0) + kb.get("Shared_Dirty", 0)
    return (f"{kb.get('Rss', 0) / 1024:.1f} MB resident: {kb.get('Private_Dirty', 0) / 1024:.1f} MB "
            f"private dirty, {kb.get('Private_Clean', 0) / 1024:.1f} MB private clean, "
            f"{shared / 1024:.1f} MB shared")


def split_address(marker):
    """ui_url.txt holds "http://127.0.0.1:PORT/?k=KEY": the port, and the access key that
    every request presents in its header."""
    base, _, key = marker.partition("/?k=")
    return int(base.rsplit(":", 1)[1]), key


class Api:
    # A connection per request: the server closes one left idle for 5 seconds.
    def __init__(self, port, key):
        self.port = port
        self.key = key
        self.csrf = self.get("/api/state")["csrf"]

    def get(self, path):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=120)
        c.request("GET", path, headers={"X-Quillnet-Key": self.key})
        return json.loads(c.getresponse().read())

    def post(self, path, body=None):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=120)
        c.request("POST", path, body=json.dumps(body or {}),
                  headers={"X-Quillnet-Key": self.key, "X-CSRF-Token": self.csrf,
                           "Content-Type": "application/json"})
        r = c.getresponse()
        data = r.read()
        if r.status != 200:
            raise SystemExit(f"POST {path}: {r.status} {data[:200]!r}")
        return json.loads(data)


def wait_for(cond, limit=15):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        v = cond()
        if v:
            return v
        time.sleep(0.02)
    raise SystemExit("timed out")


def read_text(path):
    try:
        with open(path) as f:
            return f.read().strip()
    except OSError:
        return ""


def state_rps(port, key, seconds=5):
    url = f"http://127.0.0.1:{port}/api/state"
    headers = {"X-Quillnet-Key": key}
    c = http.client.HTTPConnection("127.0.0.1", port)
    c.request("GET", "/api/state", headers=headers)
    size = f"{len(c.getresponse().read()) / 1024:.0f} KiB replies"
    if shutil.which("wrk"):
        out = subprocess.run(["wrk", "-t2", "-c16", f"-d{seconds}s", "-H",
                              f"X-Quillnet-Key: {key}", url], capture_output=True,
                             text=True).stdout
        rps = next(l for l in out.splitlines() if l.startswith("Requests/sec"))
        lat = next(l for l in out.splitlines() if l.strip().startswith("Latency"))
        return f"{float(rps.split()[1]):,.0f} (wrk, 2 threads, 16 connections; avg latency " \
               f"{lat.split()[1]}; {size})"
    count = [0]
    stop = time.monotonic() + seconds

    def worker():
        c = http.client.HTTPConnection("127.0.0.1", port)
        while time.monotonic() < stop:
            c.request("GET", "/api/state", headers=headers)
            c.getresponse().read()
            count[0] += 1

    ts = [threading.Thread(target=worker) for _ in range(4)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    return f"{count[0] / seconds:,.0f} (4 Python threads, wrk is not installed; {size})"


with tempfile.TemporaryDirectory(prefix="quillnet-bench-") as d:
    app_dir = os.path.join(d, "app")
    svc_dir = os.path.join(d, "service")
    os.makedirs(app_dir)
    os.makedirs(svc_dir)
    shutil.copy(program, os.path.join(app_dir, "quillnet"))
    shutil.copy(core, os.path.join(app_dir, "sing-box"))
    token = "bench-token"
    with open(os.path.join(svc_dir, "profile.json"), "w") as f:
        json.dump(profile(args.servers), f)
    with open(os.path.join(svc_dir, "replies.json"), "w") as f:
        json.dump({f"/api/app/config/{token}": {"body_file": "profile.json"},
                   "/api/app/ping": {"body": "{}"}}, f)
    service = subprocess.Popen([fake, "--replies", os.path.join(svc_dir, "replies.json"),
                                "--port-file", os.path.join(svc_dir, "port")],
                               stdout=subprocess.DEVNULL)
    app = None
    try:
        svc_port = int(wait_for(lambda: read_text(os.path.join(svc_dir, "port"))))
        base = f"http://127.0.0.1:{svc_port}"
        settings = os.path.join(d, "settings.json")
        quiet = 3600 * 1000
        with open(settings, "w") as f:
            json.dump({"endpoints": [base] + [f"http://127.0.0.1:{p}" for p in (1, 2, 3, 4)],
                       "code_host_api": base, "code_host_web": base,
                       "probe_url": base + "/generate_204", "open_window": False,
                       "intervals_ms": {"profile_refresh": quiet, "auto_heal": quiet,
                                        "wifi_watch": quiet, "update_first": quiet,
                                        "update_every": quiet}}, f)
        env = {k: v for k, v in os.environ.items()
               if k.lower() not in ("http_proxy", "https_proxy", "all_proxy", "no_proxy",
                                    "localappdata")}
        env.update(XDG_DATA_HOME=os.path.join(d, "xdg"), HOME=d, QUILLNET_SETTINGS=settings,
                   PATH=os.path.join(d, "path"))
        app = subprocess.Popen([os.path.join(app_dir, "quillnet")], env=env,
                               stderr=subprocess.DEVNULL)
        marker = os.path.join(d, "xdg", "quillnet", "ui_url.txt")
        url = wait_for(lambda: read_text(marker))
        api = Api(*split_address(url))
        time.sleep(0.5)  # the start-up's own work (a first profile fetch) settles
        print(f"memory at rest after start: {memory(app.pid)}")

        times = []
        for _ in range(args.connects):
            t0 = time.perf_counter()
            snap = api.post("/api/connect", {"token": token})
            times.append((time.perf_counter() - t0) * 1000)
            if not snap["running"]:
                raise SystemExit(f"not connected: {snap['error']}")
            api.post("/api/disconnect")
        snap = api.post("/api/connect", {"token": token})
        med = statistics.median(times)
        print(f"servers in the profile: {len(snap['servers']) - 1} (+ the automatic entry)")
        print(f"/api/connect, disconnected to running (median of {len(times)}): {med:.0f} ms; "
              f"beyond the {START_WINDOW_MS} ms start window: {med - START_WINDOW_MS:.0f} ms "
              f"(min {min(times) - START_WINDOW_MS:.0f}, max {max(times) - START_WINDOW_MS:.0f})")

        poll = http.client.HTTPConnection("127.0.0.1", api.port)
        hz = os.sysconf("SC_CLK_TCK")
        before, t0 = cpu_ticks(app.pid), time.monotonic()
        polls = 0
        while time.monotonic() - t0 < args.seconds:
            poll.request("GET", "/api/state", headers={"X-Quillnet-Key": api.key})
            poll.getresponse().read()
            polls += 1
            time.sleep(max(0.0, t0 + polls - time.monotonic()))
        used = (cpu_ticks(app.pid) - before) / hz
        elapsed = time.monotonic() - t0
        print(f"program CPU while connected, /api/state once a second for {elapsed:.0f} s: "
              f"{used * 1000:.0f} ms = {100 * used / elapsed:.2f}% of one core")

        print(f"memory while connected, after the polls: {memory(app.pid)}")
        print(f"/api/state requests per second while connected: {state_rps(api.port, api.key)}")
        if not api.get("/api/state")["running"]:
            raise SystemExit("the tunnel stopped during the measurement")
        api.post("/api/quit")
        app.wait(timeout=15)
    finally:
        if app and app.poll() is None:
            app.kill()
        service.kill()
        service.wait()
