#!/usr/bin/env node
"use strict";
// What the control page costs in the system's Chromium, against the built program with the
// fake service and the stand-in core (the page tests' world, tests/page/harness.js).
//
// Usage: node bench/page.js [BUILD_DIR] [--seconds S] [--loads N] [--list-only] [--poll-seconds P]
//
// BUILD_DIR (default build/ci) must hold the program, the stand-in core, the fake service
// program and the stand-in commands; tests/page/node_modules must hold playwright-core
// (scripts/install-deps.sh). The core takes the fixed local ports 20808 and 20810.
//
// Prints:
//   - the size of the document the program serves at "/";
//   - time from navigation to the first snapshot on screen (the version badge filled in from
//     "/api/state"), median and range over N fresh loads (default 10), and to the load event;
//   - while connected and visible for S seconds (default 30), polling once a second: the
//     renderer's main-thread busy time (Chromium's own TaskDuration) and the CPU time of the
//     whole browser (every process of it), as shares of one core, with the page's animations
//     running and with reduced motion;
//   - the page with a big subscription beside a small one, each in a world of its own (1 and
//     1,000 VLESS Reality servers, as a service sends them), connected, reduced motion, the
//     Servers tab open: the main thread's busy time per poll and the longest task over P
//     seconds (default 15), the bytes of a poll's reply, the time from opening the tab and
//     from a ping's reply until the list is drawn, when its last row is fully shown, and the
//     time from a click on a server far down the list until it is drawn as chosen.
//     --list-only runs just this part.

const fs = require("node:fs");
const path = require("node:path");

const root = path.resolve(__dirname, "..");
const args = process.argv.slice(2);
let build = "build/ci";
let seconds = 30;
let loads = 10;
let pollSeconds = 15;
let listOnly = false;
for (let i = 0; i < args.length; i++) {
  if (args[i] === "--seconds") seconds = Number(args[++i]);
  else if (args[i] === "--loads") loads = Number(args[++i]);
  else if (args[i] === "--poll-seconds") pollSeconds = Number(args[++i]);
  else if (args[i] === "--list-only") listOnly = true;
  else build = args[i];
}
build = path.resolve(build);
const env = {
  QUILLNET_BINARY: path.join(build, "src/quillnet"),
  QUILLNET_STANDIN_CORE: path.join(build, "tests/fixtures/standin_core/quillnet-standin-core"),
  QUILLNET_FAKE_SERVICE: path.join(build, "tests/fixtures/fake_service_program/quillnet-fake-service"),
  QUILLNET_STANDINS: path.join(build, "tests/fixtures/standin_command/bin"),
};
for (const [k, v] of Object.entries(env)) {
  if (!fs.existsSync(v)) {
    console.error(`missing ${v}: build the targets first`);
    process.exit(2);
  }
  process.env[k] = v;
}
const { World, makeProfile, sleep } = require(path.join(root, "tests/page/harness.js"));

// CPU seconds used so far by the process `pid` and all its descendants.
function treeCpu(pid) {
  const tick = 100; // USER_HZ on Linux
  const children = new Map();
  const cpu = new Map();
  for (const p of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(p)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${p}/stat`, "utf8");
      const f = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      const ppid = Number(f[1]);
      cpu.set(Number(p), (Number(f[11]) + Number(f[12])) / tick);
      if (!children.has(ppid)) children.set(ppid, []);
      children.get(ppid).push(Number(p));
    } catch {
      /* ended meanwhile */
    }
  }
  let total = 0;
  const stack = [pid];
  while (stack.length) {
    const p = stack.pop();
    total += cpu.get(p) || 0;
    stack.push(...(children.get(p) || []));
  }
  return total;
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const fmt = (ms) => ms.toFixed(0) + " ms";

// The moment the version badge first shows a version, in the page's own clock (from the
// start of the navigation). An init script is the harness's, not the page's: the page's
// policy does not apply to it.
const WATCH = () => {
  new MutationObserver((_, obs) => {
    const b = document.getElementById("verBadge");
    if (b && /^v\d/.test(b.textContent)) {
      window.__firstSnapshot = performance.now();
      obs.disconnect();
    }
  }).observe(document, { subtree: true, childList: true, characterData: true });
};

async function main() {
  if (!listOnly) await pageCosts();
  await bigList();
}

async function pageCosts() {
  const tags = Array.from({ length: 100 }, (_, i) => `srv-${i + 1}`);
  const w = await World.start({ profile: makeProfile({ tags }) });
  try {
    const doc = await fetch(w.url + "/", { headers: w.keyHeader() });
    const size = (await doc.arrayBuffer()).byteLength;
    console.log(`document: ${size} bytes (${(size / 1024).toFixed(1)} KiB)`);

    // Fresh loads: each in a new tab, so nothing of the previous one is reused but the cache.
    const page = await w.openPage({ reducedMotion: "no-preference" });
    await page.context().addInitScript(WATCH);
    const firsts = [];
    const loadsMs = [];
    for (let i = 0; i < loads; i++) {
      const p = await page.context().newPage();
      await p.goto(w.url + "/");
      await p.waitForFunction(() => window.__firstSnapshot !== undefined, null, { timeout: 15000 });
      firsts.push(await p.evaluate(() => window.__firstSnapshot));
      loadsMs.push(await p.evaluate(() => performance.getEntriesByType("navigation")[0].loadEventEnd));
      await p.close();
    }
    console.log(
      `navigation to first snapshot on screen: median ${fmt(median(firsts))} ` +
        `(${fmt(Math.min(...firsts))}–${fmt(Math.max(...firsts))}, ${loads} loads); ` +
        `load event median ${fmt(median(loadsMs))}`,
    );

    // Connected and visible.
    await w.post("/api/connect", { token: w.token, family_safe: false, adblock: false });
    await w.waitState((s) => s.running === true, 20000, "a connection");
    const chromePid = findBrowserPid(w.root);
    for (const motion of ["no-preference", "reduce"]) {
      await page.emulateMedia({ reducedMotion: motion });
      await page.bringToFront();
      await page.reload();
      await sleep(3000);
      const cdp = await page.context().newCDPSession(page);
      await cdp.send("Performance.enable");
      const metric = async (name) => (await cdp.send("Performance.getMetrics")).metrics.find((m) => m.name === name).value;
      const task0 = await metric("TaskDuration");
      const cpu0 = chromePid ? treeCpu(chromePid) : 0;
      const t0 = Date.now();
      await sleep(seconds * 1000);
      const wall = (Date.now() - t0) / 1000;
      const task = (await metric("TaskDuration")) - task0;
      const cpu = chromePid ? treeCpu(chromePid) - cpu0 : NaN;
      const state = await page.evaluate(() => document.visibilityState);
      console.log(
        `connected, ${state}, ${motion === "reduce" ? "reduced motion" : "animations running"}, ${wall.toFixed(0)} s: ` +
          `page main thread ${((task / wall) * 100).toFixed(2)} % of a core; ` +
          `whole browser ${((cpu / wall) * 100).toFixed(1)} % of a core`,
      );
      await cdp.detach();
    }
  } finally {
    await w.stop();
  }
}

// A subscription of n VLESS Reality servers as the service sends it: the sing-box outbounds
// behind the selector (with its automatic entry) and the same servers for Xray, with the
// regional loads. Every server is on the loopback with nothing listening, so a ping of all
// of them is answered at once.
const REGIONS = [["🇳🇱", "Нидерланды", "nl"], ["🇩🇪", "Германия", "eu2"], ["🇫🇮", "Финляндия", "fi"],
  ["🇸🇪", "Швеция", "se"], ["🇺🇸", "США", "us"], ["🇯🇵", "Япония", "jp"], ["🇷🇺", "Россия", "ru"]];
function realityProfile(n) {
  const tags = Array.from({ length: n }, (_, i) => {
    const [flag, name] = REGIONS[i % REGIONS.length];
    return `${flag} ${name} #${String(i + 1).padStart(4, "0")}`;
  });
  const hex = (i, len) => (i * 2654435761 >>> 0).toString(16).padStart(8, "0").repeat(4).slice(0, len);
  const uuid = (i) => { const h = hex(i + 7, 32); return `${h.slice(0, 8)}-${h.slice(8, 12)}-4${h.slice(13, 16)}-a${h.slice(17, 20)}-${h.slice(20)}`; };
  const key = (i) => Buffer.from(hex(i + 3, 32), "hex").toString("base64url").padEnd(43, "A");
  const sni = ["www.microsoft.com", "www.apple.com", "dl.google.com", "www.samsung.com"];
  const outbounds = [
    { type: "selector", tag: "Quillnet", outbounds: ["auto", ...tags], default: "auto" },
    { type: "urltest", tag: "auto", outbounds: [...tags], url: "https://www.gstatic.com/generate_204", interval: "3m" },
  ];
  tags.forEach((tag, i) => outbounds.push({
    type: "vless", tag, server: "127.0.0.1", server_port: 40000 + i, uuid: uuid(i),
    flow: "xtls-rprx-vision", packet_encoding: "xudp",
    tls: { enabled: true, server_name: sni[i % sni.length], utls: { enabled: true, fingerprint: "chrome" },
      reality: { enabled: true, public_key: key(i), short_id: hex(i, 8) } },
  }));
  outbounds.push({ type: "direct", tag: "direct" }, { type: "block", tag: "block" });
  const xray = tags.map((tag, i) => ({
    tag, protocol: "vless",
    settings: { vnext: [{ address: "127.0.0.1", port: 40000 + i, users: [{ id: uuid(i), flow: "xtls-rprx-vision", encryption: "none" }] }] },
    streamSettings: { network: "tcp", security: "reality",
      realitySettings: { serverName: sni[i % sni.length], fingerprint: "chrome", publicKey: key(i), shortId: hex(i, 8), spiderX: "/" } },
  }));
  return makeProfile({
    tags: [],
    extra: {
      status: "active", days_left: 27, expire_ts: 1767268800, devices_limit: 3,
      singbox_config: { inbounds: [{ type: "mixed", tag: "mixed-in", listen: "127.0.0.1", listen_port: 2080 }],
        outbounds, route: { final: "Quillnet" } },
      xray_outbounds: xray,
      server_loads: Object.fromEntries(REGIONS.map(([, , code], i) => [code, 20 + i * 10])),
    },
  });
}

// The longest tasks of the page's main thread, from the moment it loads.
const LONG_TASKS = () => {
  window.__longest = 0;
  window.__longCount = 0;
  new PerformanceObserver((l) => {
    for (const e of l.getEntries()) {
      window.__longest = Math.max(window.__longest, e.duration);
      window.__longCount++;
    }
  }).observe({ type: "longtask", buffered: true });
};

// In the page: a promise that settles once the next frame has been drawn.
const FRAME = "window.__frame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));";

// The list's figures for one world: n servers, connected.
async function listFigures(n) {
  const profile = realityProfile(n);
  const w = await World.start({ profile });
  const out = { servers: n };
  try {
    await w.post("/api/connect", { token: w.token, family_safe: false, adblock: false });
    await w.waitState((s) => s.running === true, 30000, "a connection");
    const page = await w.openPage({ reducedMotion: "reduce" });
    await page.context().addInitScript(LONG_TASKS);
    await page.context().addInitScript(FRAME);
    // Pings answered by the bench with figures of its own: a new set each time, so each
    // reply changes every server's colour.
    let round = 0;
    const tags = (await w.state()).servers.map((s) => s.tag);
    await page.route("**/api/ping", (route) => {
      round++;
      const reply = Object.fromEntries(tags.map((t, i) => [t, [40 + ((i + round) % 300), 180 + round, 420, -1][(i + round) % 4]]));
      route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(reply) });
    });
    await page.reload();
    await page.waitForSelector("#pill.on");
    // Opening the Servers tab: from the click until the list is drawn, and until its last
    // row is fully shown (the rows' fade-in over).
    await sleep(2000);
    out.openMs = await page.evaluate(async () => {
      const t0 = performance.now();
      document.getElementById("navSrv").click();
      await window.__frame();
      return performance.now() - t0;
    });
    const settled = () =>
      page.evaluate(() => {
        let end = performance.now();
        for (const r of document.querySelectorAll("#srvList .srv")) {
          for (const a of r.getAnimations()) {
            const t = a.effect.getComputedTiming();
            if (a.playState !== "finished") end = Math.max(end, performance.now() + (t.endTime - (a.currentTime || 0)));
          }
        }
        return { rows: document.querySelectorAll("#srvList .srv").length, shownInMs: end - performance.now() };
      });
    await page.waitForFunction(() => !document.getElementById("pingBtn").disabled);
    await sleep(1000);
    // A ping's reply: every row's colour changes.
    out.pingMs = await page.evaluate(async () => {
      const b = document.getElementById("pingBtn");
      const t0 = performance.now();
      b.click();
      await new Promise((r) => { const t = () => (b.disabled ? requestAnimationFrame(t) : r()); requestAnimationFrame(t); });
      await window.__frame();
      return performance.now() - t0;
    });
    const s = await settled();
    out.rows = s.rows;
    out.lastShownMs = s.shownInMs;

    // While connected, the tab open and nothing else happening: the main thread's busy time
    // per poll, the longest task, and the bytes of each reply.
    await sleep(Math.max(0, s.shownInMs) + 1000);
    const bytes = [];
    const onResponse = (r) => {
      if (new URL(r.url()).pathname === "/api/state") r.body().then((b) => bytes.push(b.length), () => {});
    };
    page.on("response", onResponse);
    const cdp = await page.context().newCDPSession(page);
    await cdp.send("Performance.enable");
    const metric = async (name) => (await cdp.send("Performance.getMetrics")).metrics.find((m) => m.name === name).value;
    await page.evaluate(() => { window.__longest = 0; window.__longCount = 0; });
    const task0 = await metric("TaskDuration");
    await sleep(pollSeconds * 1000);
    const task = (await metric("TaskDuration")) - task0;
    page.off("response", onResponse);
    await cdp.detach();
    out.polls = bytes.length;
    out.pollMs = bytes.length ? (task * 1000) / bytes.length : NaN;
    out.pollBytes = bytes.length ? median(bytes) : NaN;
    const lt = await page.evaluate(() => [window.__longest, window.__longCount]);
    out.longestMs = lt[0];
    out.longTasks = lt[1];

    // A click on a server far down the list (nine tenths of the way), until it is drawn as
    // the chosen one. The page is scrolled to it first, a screen at a time.
    const far = tags[Math.floor(tags.length * 0.9)];
    out.clickMs = await page.evaluate(async (tag) => {
      const find = () => [...document.querySelectorAll("#srvList .srv")].find((r) => r.dataset.key === tag);
      for (let i = 0; i < 2000 && !find(); i++) {
        window.scrollBy(0, window.innerHeight);
        await window.__frame();
      }
      find().scrollIntoView({ block: "center" });
      await window.__frame();
      const t0 = performance.now();
      find().click();
      await new Promise((r) => { const t = () => (find() && find().classList.contains("sel") ? r() : requestAnimationFrame(t)); requestAnimationFrame(t); });
      await window.__frame();
      return performance.now() - t0;
    }, far);
    await w.waitState((st) => st.selected_server === far, 15000, "the far server chosen");
    out.longestAfterMs = await page.evaluate(() => window.__longest);
    assertNoErrors(w);
  } finally {
    await w.stop();
  }
  return out;
}

function assertNoErrors(w) {
  if (w.pageErrors.length) throw new Error("page errors: " + w.pageErrors.join("; "));
}

async function bigList() {
  const small = await listFigures(1);
  const big = await listFigures(1000);
  const rows = [
    ["main thread per poll (connected, Servers tab)", "pollMs", (v) => v.toFixed(2) + " ms"],
    ["longest task while connected (≥ 50 ms counted)", "longestMs", (v) => (v ? v.toFixed(0) + " ms" : "none")],
    ["reply bytes per poll", "pollBytes", (v) => (v / 1024).toFixed(1) + " KiB"],
    ["opening the Servers tab until drawn", "openMs", (v) => v.toFixed(1) + " ms"],
    ["a ping's reply (every colour changes) until drawn", "pingMs", (v) => v.toFixed(1) + " ms"],
    ["  then the last row fully shown after", "lastShownMs", (v) => Math.max(0, v).toFixed(0) + " ms"],
    ["rows in the page", "rows", (v) => String(v)],
    ["click on a server far down until drawn chosen", "clickMs", (v) => v.toFixed(1) + " ms"],
    ["longest task including the click", "longestAfterMs", (v) => (v ? v.toFixed(0) + " ms" : "none")],
  ];
  console.log(`\npage with 1 and 1,000 VLESS Reality servers (reduced motion; ${pollSeconds} s connected, ${small.polls} and ${big.polls} polls):`);
  console.log(`${"figure".padEnd(52)} ${"1 server".padStart(12)} ${"1,000".padStart(12)}  ratio`);
  for (const [name, k, f] of rows) {
    const ratio = small[k] > 0 && big[k] > 0 ? (big[k] / small[k]).toFixed(1) + "×" : "";
    console.log(`${name.padEnd(52)} ${f(small[k]).padStart(12)} ${f(big[k]).padStart(12)}  ${ratio}`);
  }
}

// The browser's main process: the Chromium whose command line names this world's profile.
function findBrowserPid(worldRoot) {
  for (const p of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(p)) continue;
    try {
      const cmd = fs.readFileSync(`/proc/${p}/cmdline`, "utf8").split("\0");
      if (cmd.some((a) => a.startsWith("--user-data-dir=" + worldRoot)) && !cmd.some((a) => a.startsWith("--type="))) {
        return Number(p);
      }
    } catch {
      /* ended meanwhile */
    }
  }
  return 0;
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
