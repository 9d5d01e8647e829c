"use strict";
// The world a browser test of the control page runs in: the built program in a data folder
// of its own, the fake service as a program (every service address of the program points at
// it), the stand-in core beside a copy of the program, the stand-in system commands as all of
// PATH, and the system's Chromium driven by Playwright. Requests the page makes to the
// service's https addresses are answered by the same fake service.
//
// Paths come from the environment (ctest sets them): QUILLNET_BINARY, QUILLNET_STANDIN_CORE,
// QUILLNET_FAKE_SERVICE, QUILLNET_STANDINS, and CHROMIUM (default /usr/bin/chromium).

const { spawn } = require("node:child_process");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { chromium } = require("playwright-core");

const CHROMIUM = process.env.CHROMIUM || "/usr/bin/chromium";
const PROXY_PORT = 20808;

function need(name) {
  const v = process.env[name];
  if (!v) throw new Error(`${name} is not set (run the browser tests through ctest)`);
  return v;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function eventually(fn, limitMs = 15000, what = "condition") {
  const deadline = Date.now() + limitMs;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(25);
  }
}

function writeAtomic(file, text) {
  fs.writeFileSync(file + ".tmp", text);
  fs.renameSync(file + ".tmp", file);
}

function placeAs(from, to) {
  try {
    fs.linkSync(from, to);
  } catch {
    fs.copyFileSync(from, to);
    fs.chmodSync(to, 0o755);
  }
}

// Whether something accepts connections on 127.0.0.1:port.
function portOpen(port) {
  return new Promise((resolve) => {
    const s = require("node:net").connect({ host: "127.0.0.1", port });
    s.once("connect", () => {
      s.destroy();
      resolve(true);
    });
    s.once("error", () => resolve(false));
  });
}

// Cores take fixed local ports, so worlds (of any test file, or of two test runs on one
// machine) never overlap: a lock folder holding its owner's pid, taken over when that owner
// is gone.
const LOCK = path.join(os.tmpdir(), "quillnet-page-tests.lock");
function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch (e) {
    return e.code === "EPERM";
  }
}
async function takeLock() {
  await eventually(
    () => {
      try {
        fs.mkdirSync(LOCK);
        fs.writeFileSync(path.join(LOCK, "pid"), String(process.pid));
        return true;
      } catch {
        let owner = 0;
        try {
          owner = Number(fs.readFileSync(path.join(LOCK, "pid"), "utf8"));
        } catch {
          /* being written or removed */
        }
        if (owner && owner !== process.pid && !alive(owner)) fs.rmSync(LOCK, { recursive: true, force: true });
        return false;
      }
    },
    600000,
    "the page tests' lock",
  );
}
function dropLock() {
  fs.rmSync(LOCK, { recursive: true, force: true });
}

// A profile as the service sends it: sing-box servers behind the "Quillnet" selector (with
// its automatic entry first), optionally Xray servers, and any further top-level fields.
function makeProfile({ tags = ["nl-1", "de-1", "fi-1"], xrayTags = [], userId = 42, extra = {} } = {}) {
  const members = ["auto", ...tags];
  const outbounds = [
    { type: "selector", tag: "Quillnet", outbounds: members, default: "auto" },
    { type: "urltest", tag: "auto", outbounds: [...tags] },
  ];
  tags.forEach((tag, i) =>
    outbounds.push({
      type: "vless",
      tag,
      server: "127.0.0.1",
      server_port: 40001 + i,
      uuid: "3f1c2b7e-9a4d-4c1e-8f2a-6b5d4e3c2a10",
    }),
  );
  outbounds.push({ type: "direct", tag: "direct" });
  const p = {
    status: "active",
    user_id: userId,
    singbox_config: {
      inbounds: [{ type: "mixed", tag: "mixed-in", listen: "127.0.0.1", listen_port: 2080 }],
      outbounds,
      route: { final: "Quillnet" },
    },
  };
  if (xrayTags.length) {
    p.xray_outbounds = xrayTags.map((tag, i) => ({
      tag,
      protocol: "vless",
      settings: { vnext: [{ address: "127.0.0.1", port: 41001 + i, users: [{ id: "x" }] }] },
    }));
  }
  return Object.assign(p, extra);
}

// quillnet-fake-service with a reply file of the test's own. Replies: {status, body,
// content_type, delay_ms, silent}; a path ending in "*" matches a prefix.
class Service {
  constructor(dir) {
    this.dir = dir;
    this.replies = {};
    fs.mkdirSync(dir, { recursive: true });
  }
  async start() {
    this.write();
    const portFile = path.join(this.dir, "port");
    this.proc = spawn(
      need("QUILLNET_FAKE_SERVICE"),
      ["--replies", path.join(this.dir, "replies.json"), "--log", path.join(this.dir, "requests.log"), "--port-file", portFile],
      { stdio: ["ignore", "ignore", "inherit"] },
    );
    this.port = await eventually(() => {
      try {
        return Number(fs.readFileSync(portFile, "utf8").trim()) || 0;
      } catch {
        return 0;
      }
    }, 15000, "the fake service's port");
  }
  get base() {
    return `http://127.0.0.1:${this.port}`;
  }
  on(p, reply) {
    this.replies[p] = Object.assign({ status: 200 }, reply);
    this.write();
  }
  onJson(p, value, status = 200) {
    this.on(p, { status, body: JSON.stringify(value) });
  }
  write() {
    writeAtomic(path.join(this.dir, "replies.json"), JSON.stringify(this.replies));
  }
  // Every request so far, in order: {method, path, target, headers, body}.
  requests() {
    let text = "";
    try {
      text = fs.readFileSync(path.join(this.dir, "requests.log"), "utf8");
    } catch {
      return [];
    }
    // The service may be writing a line right now: only lines already ended are complete.
    return text
      .slice(0, text.lastIndexOf("\n") + 1)
      .split("\n")
      .filter(Boolean)
      .map((l) => JSON.parse(l));
  }
  requestsTo(prefix) {
    return this.requests().filter((r) => r.path.startsWith(prefix));
  }
  stop() {
    if (this.proc && this.proc.exitCode === null) this.proc.kill("SIGKILL");
  }
}

// The running program and everything around it. Start with World.start(options):
//   token     the subscription token whose profile the service serves ("page-token")
//   profile   that profile (makeProfile() by default)
//   settings  extra entries of the program's settings file, or a function of the fake
//             service's base address returning them (for settings that name its addresses)
//   state     a state.json to start from (object), written before the program starts
//   replies   further fake-service replies ({path: reply}, as Service.on takes), in place
//             before the program starts (for what it fetches only at start-up)
//   env       extra environment of the program
class World {
  static async start(options = {}) {
    const w = new World();
    try {
      await w.init(options);
    } catch (e) {
      await w.stop();
      throw e;
    }
    return w;
  }

  async init({ token = "page-token", profile = makeProfile(), settings = {}, state, replies = {}, env = {} } = {}) {
    await takeLock();
    this.locked = true;
    await eventually(async () => !(await portOpen(PROXY_PORT)), 60000, `127.0.0.1:${PROXY_PORT} to be free`);
    this.root = fs.mkdtempSync(path.join(os.tmpdir(), "quillnet-page-"));
    this.token = token;
    this.appDir = path.join(this.root, "app");
    this.dataDir = path.join(this.root, "xdg", "quillnet");
    this.pathDir = path.join(this.root, "path");
    this.standinLog = path.join(this.root, "standin.log");
    for (const d of [this.appDir, this.pathDir, path.join(this.root, "home"), path.join(this.root, "tmp")]) {
      fs.mkdirSync(d, { recursive: true });
    }
    placeAs(need("QUILLNET_BINARY"), path.join(this.appDir, "quillnet"));
    placeAs(need("QUILLNET_STANDIN_CORE"), path.join(this.appDir, "sing-box"));
    placeAs(need("QUILLNET_STANDIN_CORE"), path.join(this.appDir, "xray"));
    const standins = need("QUILLNET_STANDINS");
    for (const name of fs.readdirSync(standins)) placeAs(path.join(standins, name), path.join(this.pathDir, name));

    this.service = new Service(path.join(this.root, "service"));
    await this.service.start();
    this.serveProfile(profile);
    this.service.onJson("/api/app/ping", {});
    this.service.on("/generate_204", { status: 204, body: "" });
    for (const [p, reply] of Object.entries(replies)) this.service.on(p, reply);

    const base = this.service.base;
    const s = Object.assign(
      {
        endpoints: [base, "http://127.0.0.1:1", "http://127.0.0.1:2", "http://127.0.0.1:3", "http://127.0.0.1:4"],
        code_host_api: base,
        code_host_web: base,
        probe_url: base + "/generate_204",
        observatory_url: base + "/generate_204",
        open_window: false,
        intervals_ms: {
          profile_refresh: 3600000,
          auto_heal: 3600000,
          wifi_watch: 3600000,
          update_first: 3600000,
          update_every: 3600000,
          cache_retry: 3600000,
          traffic_sample: 1000,
        },
      },
      typeof settings === "function" ? settings(base) : settings,
    );
    this.settingsFile = path.join(this.root, "settings.json");
    writeAtomic(this.settingsFile, JSON.stringify(s));
    if (state) {
      fs.mkdirSync(this.dataDir, { recursive: true });
      fs.writeFileSync(path.join(this.dataDir, "state.json"), JSON.stringify(state));
    }

    const appEnv = {
      HOME: path.join(this.root, "home"),
      XDG_DATA_HOME: path.join(this.root, "xdg"),
      XDG_CONFIG_HOME: path.join(this.root, "home", ".config"),
      PATH: this.pathDir,
      TMPDIR: path.join(this.root, "tmp"),
      QUILLNET_SETTINGS: this.settingsFile,
      QUILLNET_STANDIN_LOG: this.standinLog,
      QUILLNET_STANDIN_REG: path.join(this.root, "reg"),
      QUILLNET_STANDIN_GSETTINGS: path.join(this.root, "gsettings"),
      ...env,
    };
    this.app = spawn(path.join(this.appDir, "quillnet"), [], { env: appEnv, stdio: ["ignore", "ignore", "pipe"] });
    this.stderr = "";
    this.app.stderr.on("data", (d) => {
      this.stderr = (this.stderr + d).slice(-16384);
    });
    // The address file holds the window's address with the run's access key,
    // "http://127.0.0.1:PORT/?k=KEY": `url` is the server's base (tests build their
    // addresses on it), `key` goes in the header of every request made here, and the
    // browser opens the whole address (`pageUrl`) to get the key's cookie.
    this.url = await eventually(
      async () => {
        if (this.app.exitCode !== null) throw new Error("the program ended:\n" + this.stderr);
        let marker = "";
        try {
          marker = fs.readFileSync(path.join(this.dataDir, "ui_url.txt"), "utf8").trim();
        } catch {
          return "";
        }
        const mark = marker.indexOf("/?k=");
        if (mark < 0) return "";
        const base = marker.slice(0, mark);
        this.key = marker.slice(mark + 4);
        this.pageUrl = marker;
        try {
          const r = await fetch(base + "/api/state", { headers: this.keyHeader() });
          if (r.status !== 200) return "";
          this.csrf = (await r.json()).csrf;
          return this.csrf ? base : "";
        } catch {
          return "";
        }
      },
      20000,
      "the program to serve its page",
    );
  }

  // The header that presents the access key, with any further headers.
  keyHeader(more = {}) {
    return { "X-Quillnet-Key": this.key, ...more };
  }

  serveProfile(profile, token = this.token) {
    this.service.onJson("/api/app/config/" + token, profile);
  }

  // The program's snapshot, read directly (not through the page).
  async state() {
    const r = await fetch(this.url + "/api/state", { cache: "no-store", headers: this.keyHeader() });
    return r.json();
  }
  async post(p, body = {}) {
    const r = await fetch(this.url + p, {
      method: "POST",
      headers: this.keyHeader({ "X-CSRF-Token": this.csrf, "Content-Type": "application/json" }),
      body: JSON.stringify(body),
    });
    return r.json();
  }
  async waitState(pred, limitMs = 15000, what = "the snapshot") {
    return eventually(async () => {
      const s = await this.state();
      return pred(s) ? s : null;
    }, limitMs, what);
  }
  savedState() {
    try {
      return JSON.parse(fs.readFileSync(path.join(this.dataDir, "state.json"), "utf8"));
    } catch {
      return {};
    }
  }
  // The stand-in commands started so far: [{name, args}].
  commands() {
    let raw;
    try {
      raw = fs.readFileSync(this.standinLog, "latin1");
    } catch {
      return [];
    }
    const fields = raw.split("\0");
    const out = [];
    for (let i = 0; i + 2 < fields.length; ) {
      const name = fields[i];
      const n = Number(fields[i + 2]);
      out.push({ name, args: fields.slice(i + 3, i + 3 + n) });
      i += 3 + n;
    }
    return out;
  }

  // A fresh Chromium profile showing the page. Requests to https addresses (the service's
  // own hosts) are answered by the fake service, path and query kept.
  // The page's button breathes for ever, which Playwright's clicks would wait out as an
  // element that never settles: tests ask for reduced motion, which the page honours.
  // `address`: where the window starts (the keyed address unless told otherwise).
  async openPage({ viewport = { width: 1100, height: 900 }, reducedMotion = "reduce", address = this.pageUrl } = {}) {
    const profileDir = fs.mkdtempSync(path.join(this.root, "chromium-"));
    this.context = await chromium.launchPersistentContext(profileDir, {
      executablePath: CHROMIUM,
      headless: true,
      viewport,
      reducedMotion,
      env: { ...process.env, TMPDIR: path.join(this.root, "tmp") },
      args: [
        "--no-sandbox",
        "--disable-gpu",
        "--disable-quic",
        "--no-first-run",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
      ],
    });
    await this.context.route(
      (u) => u.protocol === "https:",
      async (route) => {
        const req = route.request();
        const cors = {
          "access-control-allow-origin": "*",
          "access-control-allow-headers": "content-type",
          "access-control-allow-methods": "GET, POST, OPTIONS",
        };
        if (req.method() === "OPTIONS") return route.fulfill({ status: 204, headers: cors });
        const u = new URL(req.url());
        try {
          const response = await route.fetch({ url: this.service.base + u.pathname + u.search });
          await route.fulfill({ response, headers: { ...response.headers(), ...cors } });
        } catch {
          // The fetch failed, or the page asking went away meanwhile (a popup closed, the
          // test ended), in which case there is nothing left to answer.
          await route.abort().catch(() => {});
        }
      },
    );
    this.page = this.context.pages()[0] || (await this.context.newPage());
    this.pageErrors = [];
    this.page.on("pageerror", (e) => this.pageErrors.push(String(e)));
    this.dialogs = [];
    this.page.on("dialog", async (d) => {
      this.dialogs.push({ type: d.type(), message: d.message() });
      const answer = this.dialogAnswers && this.dialogAnswers.length ? this.dialogAnswers.shift() : undefined;
      if (d.type() === "prompt" && answer !== undefined) await d.accept(answer);
      else if (d.type() === "confirm" || d.type() === "alert") await d.accept();
      else await d.dismiss();
    });
    // The keyed address, as the program opens its window: the key comes back as a cookie
    // and the page forwards itself to "/".
    await this.page.goto(address);
    await this.page.waitForURL(this.url + "/");
    return this.page;
  }

  // Connects with the subscription token through the page's own field and power button, and
  // waits until both the program and the page show the connection.
  async connectFromPage(page = this.page) {
    await page.fill("#tok", this.token);
    await page.click("#powerBtn");
    await this.waitState((s) => s.running === true, 20000, "a connection");
    await page.waitForSelector("#pill.on");
  }

  // Answers the next prompt()s of the page, in order (alerts and confirms are accepted).
  answerPrompts(...answers) {
    this.dialogAnswers = answers;
  }

  async stop() {
    if (this.context) await this.context.close().catch(() => {});
    if (this.app && this.app.exitCode === null) {
      try {
        await fetch(this.url + "/api/quit", { method: "POST", headers: this.keyHeader({ "X-CSRF-Token": this.csrf }) });
      } catch {
        /* already going */
      }
      const ended = await eventually(() => this.app.exitCode !== null || this.app.signalCode !== null, 15000).catch(() => false);
      if (!ended) this.app.kill("SIGKILL");
    }
    if (this.appDir) killProcessesOf([path.join(this.appDir, "sing-box"), path.join(this.appDir, "xray")]);
    if (this.service) this.service.stop();
    if (this.root) fs.rmSync(this.root, { recursive: true, force: true });
    if (this.locked) dropLock();
  }
}

// The page's timers on Playwright's clock, paused. The page is reloaded with the clock
// installed and with its own count of the requests its script makes, then waits for `ready`
// (a selector) and the clock stops: from here on only runFor (or runTicks below) moves the
// page's time, so a stretch of ticks takes no real time and no tick lands by chance. The
// count is kept by the page as each request is made, so it is exact the moment an action or
// a runFor returns, with no wait for the browser to report requests; a snapshot poll counts
// as ended once its reply has been read (or it failed), which is when the page may poll again.
async function pausePageClock(page, ready) {
  await page.addInitScript(() => {
    const count = { made: {}, pollsEnded: 0 };
    window.__requestCount = count;
    const realFetch = window.fetch;
    window.fetch = function (input, init) {
      const url = new URL(typeof input === "string" ? input : input.url, location.href);
      const p = realFetch.call(this, input, init);
      count.made[url.pathname] = (count.made[url.pathname] || 0) + 1;
      if (url.pathname === "/api/state") {
        const ended = () => {
          count.pollsEnded++;
        };
        // Hooked before the page's own await on the same promises, so the count moves
        // before the page goes on.
        p.then((r) => {
          const json = r.json;
          r.json = function () {
            const read = json.call(this);
            read.then(ended, ended);
            return read;
          };
        }, ended);
      }
      return p;
    };
  });
  await page.clock.install();
  await page.reload();
  await page.waitForSelector(ready);
  await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 100);
  await pollsAnswered(page);
}

// What the page has asked so far: {made: {path: count}, polls, pollsEnded}.
async function requestCount(page) {
  const c = await page.evaluate(() => JSON.parse(JSON.stringify(window.__requestCount)));
  return { ...c, polls: c.made["/api/state"] || 0 };
}

// Waits until every snapshot poll the page has sent has been answered and read.
function pollsAnswered(page) {
  return eventually(async () => {
    const c = await requestCount(page);
    return c.polls === c.pollsEnded ? c : null;
  }, 10000, "the page's polls to be answered");
}

// Moves the paused clock on by `ms`, a second (one tick) at a time, each time waiting until
// the polls that tick sent have been answered: the page asks again only once its previous
// poll has ended, and a whole stretch of ticks would otherwise pass while the first is out.
async function runTicks(page, ms) {
  for (let t = 0; t < ms; t += 1000) {
    await page.clock.runFor(Math.min(1000, ms - t));
    await pollsAnswered(page);
  }
  return requestCount(page);
}

// Whatever still runs one of these executables (a core left by a failed case) ends here.
function killProcessesOf(programs) {
  for (const pid of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(pid)) continue;
    try {
      if (programs.includes(fs.readlinkSync(`/proc/${pid}/exe`))) process.kill(Number(pid), "SIGKILL");
    } catch {
      /* gone, or not ours */
    }
  }
}

module.exports = { World, makeProfile, eventually, sleep, pausePageClock, requestCount, pollsAnswered, runTicks };
