#!/usr/bin/env python3
"""What the program costs while connected, driven over its control API as the page drives it.

Usage: bench/connected.py [BUILD_DIR] [--servers N[,N...]] [--seconds S] [--connects K]

BUILD_DIR (default build/default) must hold the program, the stand-in core and the fake
service program (targets quillnet, quillnet-standin-core, quillnet-fake-service). The
program runs from a scratch folder with the stand-in core beside it as "sing-box"; every
service address points at the fake service on loopback, which serves a profile of N servers
as a large subscription has them (VLESS Reality for sing-box, and the same servers as Xray
outbounds; default 100). The core takes the fixed local ports 20808 and 20810, so nothing else
may hold them meanwhile. With several sizes ("--servers 1,1000") each gets a fresh program
in turn, and a last table gives every figure of the last size as a ratio to the first: on a
shared, busy machine only figures from one run compare.

Prints:
  - "/api/connect" time from disconnected to running (K rounds, default 10, after a first
    connect; each sends back the revision the page would hold), and the same minus the
    core's 250 ms start window, during which the program waits on purpose (up to the
    reply's last byte; the reply is decoded after the clock stops);
  - the program's CPU time over S seconds (default 60) while connected, with "/api/state"
    polled once a second as the page does, as a share of one core;
  - "/api/state" requests per second while connected (wrk, 2 threads, 16 connections, 5 s;
    without wrk, 4 Python threads on kept-alive connections, which measures less), asked
    plainly and as a browser asks (taking gzip), and the reply's size: plain, to a browser,
    and to a page that holds the current revision ("?since=");
  - the program's resident memory, private and shared, at rest after start and while
    connected."""
import argparse, http.client, json, os, shutil, signal, statistics, subprocess, sys, tempfile
import threading, time

START_WINDOW_MS = 250

ap = argparse.ArgumentParser()
ap.add_argument("build", nargs="?", default="build/default")
ap.add_argument("--servers", default="100")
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
    tags = [f"{('Нидерланды', 'Germany', 'Finland', 'Россия')[i % 4]} #{i:04d}" for i in range(n)]
    reality = {"enabled": True, "server_name": "www.microsoft.com",
               "utls": {"enabled": True, "fingerprint": "chrome"},
               "reality": {"enabled": True,
                           "public_key": "Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw",
                           "short_id": "6ba85179e30d4fc2"}}
    outbounds = [{"type": "selector", "tag": "Quillnet", "outbounds": ["auto"] + tags,
                  "default": "auto"},
                 {"type": "urltest", "tag": "auto", "outbounds": tags}]
    xray = []
    for i, t in enumerate(tags):
        outbounds.append({"type": "vless", "tag": t, "server": f"node{i}.example.net",
                          "server_port": 443, "uuid": "3f1c2b7e-9a4d-4c1e-8f2a-6b5d4e3c2a10",
                          "flow": "xtls-rprx-vision", "tls": reality})
        xray.append({"tag": t, "protocol": "vless",
                     "settings": {"vnext": [{"address": f"node{i}.example.net", "port": 443,
                                             "users": [{"id": "3f1c2b7e-9a4d-4c1e-8f2a-6b5d4e3c2a10",
                                                        "flow": "xtls-rprx-vision",
                                                        "encryption": "none"}]}]},
                     "streamSettings": {"network": "tcp", "security": "reality",
                                        "realitySettings": {
                                            "serverName": "www.microsoft.com",
                                            "fingerprint": "chrome",
                                            "publicKey": "Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw",
                                            "shortId": "6ba85179e30d4fc2"}}})
    outbounds.append({"type": "direct", "tag": "direct"})
    return {"status": "active", "user_id": 42,
            "singbox_config": {"inbounds": [{"type": "mixed", "tag": "mixed-in",
                                             "listen": "127.0.0.1", "listen_port": 2080}],
                               "outbounds": outbounds, "route": {"final": "Quillnet"}},
            "xray_outbounds": xray}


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

    def post_raw(self, path, body=None):
        """The reply's bytes, unparsed: decoding a large snapshot in Python takes tens of
        milliseconds, which is the benchmark's own time, not the program's."""
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=120)
        c.request("POST", path, body=json.dumps(body or {}),
                  headers={"X-Quillnet-Key": self.key, "X-CSRF-Token": self.csrf,
                           "Content-Type": "application/json"})
        r = c.getresponse()
        data = r.read()
        if r.status != 200:
            raise SystemExit(f"POST {path}: {r.status} {data[:200]!r}")
        return data

    def post(self, path, body=None):
        return json.loads(self.post_raw(path, body))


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


# What a browser says it takes; the page's first "/api/state" is asked with it.
BROWSER_ENCODINGS = "gzip, deflate, br"


def reply_size(port, key, target, encodings=None):
    """The reply's size on the wire (gzip-encoded when `encodings` lets it be)."""
    c = http.client.HTTPConnection("127.0.0.1", port)
    headers = {"X-Quillnet-Key": key}
    if encodings:
        headers["Accept-Encoding"] = encodings
    c.request("GET", target, headers=headers)
    return len(c.getresponse().read())


def state_rps(port, key, encodings=None, seconds=5):
    """Requests per second of "/api/state" without "since" (with an Accept-Encoding when
    given), and how it was measured."""
    url = f"http://127.0.0.1:{port}/api/state"
    headers = {"X-Quillnet-Key": key}
    if encodings:
        headers["Accept-Encoding"] = encodings
    if shutil.which("wrk"):
        out = subprocess.run(["wrk", "-t2", "-c16", f"-d{seconds}s"] +
                             [a for k, v in headers.items() for a in ("-H", f"{k}: {v}")] +
                             [url], capture_output=True, text=True).stdout
        rps = next(l for l in out.splitlines() if l.startswith("Requests/sec"))
        lat = next(l for l in out.splitlines() if l.strip().startswith("Latency"))
        return float(rps.split()[1]), f"wrk, 2 threads, 16 connections; avg latency " \
                                      f"{lat.split()[1]}"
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
    return count[0] / seconds, "4 Python threads, wrk is not installed"


def measure(servers):
    """Runs a fresh program with a profile of `servers` servers; prints and returns the
    figures."""
    print(f"== {servers} server(s)")
    figures = {}
    with tempfile.TemporaryDirectory(prefix="quillnet-bench-") as d:
        app_dir = os.path.join(d, "app")
        svc_dir = os.path.join(d, "service")
        os.makedirs(app_dir)
        os.makedirs(svc_dir)
        shutil.copy(program, os.path.join(app_dir, "quillnet"))
        shutil.copy(core, os.path.join(app_dir, "sing-box"))
        token = "bench-token"
        with open(os.path.join(svc_dir, "profile.json"), "w") as f:
            json.dump(profile(servers), f)
        with open(os.path.join(svc_dir, "replies.json"), "w") as f:
            json.dump({f"/api/app/config/{token}": {"body_file": "profile.json"},
                       "/api/app/ping": {"body": "{}"}}, f)
        service = subprocess.Popen([fake, "--replies", os.path.join(svc_dir, "replies.json"),
                                    "--port-file", os.path.join(svc_dir, "port"), "--fixed"],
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

            # Connected once first, as the page is once it holds the profile: the rounds
            # then send back the revision it holds, as the page does with its actions.
            api.post_raw("/api/connect", {"token": token})
            api.post("/api/disconnect")
            revision = api.get("/api/state?since=")["revision"]
            times = []
            for _ in range(args.connects):
                t0 = time.perf_counter()
                reply = api.post_raw("/api/connect?since=" + revision, {"token": token})
                times.append((time.perf_counter() - t0) * 1000)
                snap = json.loads(reply)
                if not snap["running"]:
                    raise SystemExit(f"not connected: {snap['error']}")
                api.post("/api/disconnect")
            snap = api.post("/api/connect", {"token": token})
            med = statistics.median(times)
            figures["connect"] = med - START_WINDOW_MS
            print(f"servers in the profile: {len(snap['servers']) - 1} (+ the automatic entry)")
            print(f"/api/connect, disconnected to running (median of {len(times)}): {med:.1f} ms; "
                  f"beyond the {START_WINDOW_MS} ms start window: {med - START_WINDOW_MS:.1f} ms "
                  f"(min {min(times) - START_WINDOW_MS:.1f}, max {max(times) - START_WINDOW_MS:.1f})")

            # Polled as the page polls: sending back the revision it holds (a program that
            # does not know "since" answers in full, as to any request).
            poll = http.client.HTTPConnection("127.0.0.1", api.port)
            hz = os.sysconf("SC_CLK_TCK")
            revision = ""
            before, t0 = cpu_ticks(app.pid), time.monotonic()
            polls = 0
            while time.monotonic() - t0 < args.seconds:
                poll.request("GET", "/api/state?since=" + revision,
                             headers={"X-Quillnet-Key": api.key})
                revision = json.loads(poll.getresponse().read()).get("revision", "")
                polls += 1
                time.sleep(max(0.0, t0 + polls - time.monotonic()))
            used = (cpu_ticks(app.pid) - before) / hz
            elapsed = time.monotonic() - t0
            figures["cpu"] = 100 * used / elapsed
            print(f"program CPU while connected, /api/state once a second for {elapsed:.0f} s: "
                  f"{used * 1000:.0f} ms = {figures['cpu']:.2f}% of one core")

            print(f"memory while connected, after the polls: {memory(app.pid)}")
            figures["size"] = reply_size(api.port, api.key, "/api/state")
            figures["size_since"] = reply_size(api.port, api.key,
                                               "/api/state?since=" + revision)
            figures["size_gzip"] = reply_size(api.port, api.key, "/api/state",
                                              BROWSER_ENCODINGS)
            print(f"/api/state reply: {figures['size'] / 1024:.1f} KiB plain, "
                  f"{figures['size_gzip'] / 1024:.1f} KiB to a browser (gzip), "
                  f"{figures['size_since'] / 1024:.1f} KiB to a page at the current revision")
            rps, how = state_rps(api.port, api.key)
            figures["rps"] = rps
            print(f"/api/state requests per second while connected, plain: {rps:,.0f} ({how})")
            rps, how = state_rps(api.port, api.key, BROWSER_ENCODINGS)
            figures["rps_gzip"] = rps
            print(f"/api/state requests per second while connected, asked as a browser asks "
                  f"(Accept-Encoding: {BROWSER_ENCODINGS}): {rps:,.0f} ({how})")
            if not api.get("/api/state")["running"]:
                raise SystemExit("the tunnel stopped during the measurement")
            api.post("/api/quit")
            app.wait(timeout=15)
        finally:
            if app and app.poll() is None:
                app.kill()
            service.kill()
            service.wait()
    return figures


# The core's ports are fixed: the browser tests hold this lock folder (with their pid inside)
# while theirs run, and so does this benchmark.
LOCK = os.path.join(tempfile.gettempdir(), "quillnet-page-tests.lock")


def take_lock():
    while True:
        try:
            os.mkdir(LOCK)
            with open(os.path.join(LOCK, "pid"), "w") as f:
                f.write(str(os.getpid()))
            return
        except FileExistsError:
            try:
                owner = int(read_text(os.path.join(LOCK, "pid")) or 0)
                if owner and owner != os.getpid():
                    os.kill(owner, 0)
            except ProcessLookupError:
                shutil.rmtree(LOCK, ignore_errors=True)
                continue
            except (ValueError, PermissionError):
                pass
            time.sleep(0.5)


sizes = [int(n) for n in args.servers.split(",")]
take_lock()
try:
    results = [measure(n) for n in sizes]
finally:
    shutil.rmtree(LOCK, ignore_errors=True)
if len(results) > 1:
    first, last = results[0], results[-1]
    print(f"== {sizes[-1]} against {sizes[0]} server(s), one run")
    print(f"/api/state requests per second, plain: {last['rps']:,.0f} against "
          f"{first['rps']:,.0f} = {last['rps'] / first['rps']:.2f}x")
    print(f"/api/state requests per second, as a browser asks: {last['rps_gzip']:,.0f} against "
          f"{first['rps_gzip']:,.0f} = {last['rps_gzip'] / first['rps_gzip']:.2f}x")
    print(f"program CPU polled once a second: {last['cpu']:.2f}% against {first['cpu']:.2f}% "
          f"= {last['cpu'] / max(first['cpu'], 1e-9):.2f}x")
    print(f"/api/connect beyond the start window: {last['connect']:.1f} ms against "
          f"{first['connect']:.1f} ms = {last['connect'] / max(first['connect'], 1e-9):.2f}x")
    print(f"poll reply at the current revision: {last['size_since'] / 1024:.1f} KiB "
          f"(plain {last['size'] / 1024:.1f} KiB against {first['size'] / 1024:.1f} KiB)")
