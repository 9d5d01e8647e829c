#!/usr/bin/env node
"use strict";
// What the control page costs in the system's Chromium, against the built program with the
// fake service and the stand-in core (the page tests' world, tests/page/harness.js).
//
// Usage: node bench/page.js [BUILD_DIR] [--seconds S] [--loads N]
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
//     running and with reduced motion.

const fs = require("node:fs");
const path = require("node:path");

const root = path.resolve(__dirname, "..");
const args = process.argv.slice(2);
let build = "build/ci";
let seconds = 30;
let loads = 10;
for (let i = 0; i < args.length; i++) {
  if (args[i] === "--seconds") seconds = Number(args[++i]);
  else if (args[i] === "--loads") loads = Number(args[++i]);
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
