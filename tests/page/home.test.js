"use strict";
// Home and Servers in the browser: connecting and disconnecting, the server and core
// choices, pinging, pausing, scenarios and the exit-IP rotation, each reaching the program.

const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const net = require("node:net");
const path = require("node:path");
const { fileURLToPath } = require("node:url");
const { World, makeProfile, eventually, pausePageClock, requestCount } = require("./harness");

test("connect and disconnect from Home", async (t) => {
  const w = await World.start();
  t.after(() => w.stop());
  const page = await w.openPage();
  await page.fill("#tok", "page-token");
  await page.click("#powerBtn");
  await w.waitState((s) => s.running === true, 20000, "a connection");
  await page.waitForFunction(() => document.querySelector("#statusLine").textContent.trim() !== "");
  await page.click("#powerBtn");
  await w.waitState((s) => s.running === false, 20000, "the disconnect");
  assert.deepEqual(w.pageErrors, []);
});

test("the window gets the key once, keeps it as a cookie its script cannot read, and nothing is served without it", async (t) => {
  const w = await World.start();
  t.after(() => w.stop());
  const page = await w.openPage();
  // The key has left the address bar; the page's own polls carry the cookie.
  assert.equal(page.url(), w.url + "/");
  await page.waitForFunction(() => document.querySelector("#verBadge").textContent.startsWith("v"));
  assert.equal(await page.evaluate(() => document.cookie), "");
  const cookies = await w.context.cookies(w.url);
  assert.deepEqual(
    cookies.map((c) => [c.name, c.value, c.path, c.httpOnly, c.sameSite]),
    [["quillnet_key", w.key, "/", true, "Strict"]],
  );

  // A browser without the cookie, or with a wrong key, is refused on every path.
  await w.context.clearCookies();
  for (const address of [w.url + "/", w.url + "/api/state", w.url + "/?k=" + "0".repeat(32)]) {
    const r = await page.goto(address);
    assert.equal(r.status(), 403, address);
  }
  const logo = await page.goto(w.url + "/logo.png");
  assert.equal(logo.status(), 200);

  // The keyed address lets it in again.
  const back = await page.goto(w.pageUrl);
  assert.equal(back.status(), 200);
  await page.waitForURL(w.url + "/");
  await page.waitForFunction(() => document.querySelector("#verBadge").textContent.startsWith("v"));
  assert.deepEqual(w.pageErrors, []);
});

test("the window the program opens starts from its private launch page and gets in with the key's cookie", async (t) => {
  const w = await World.start({ settings: { open_window: true } });
  t.after(() => w.stop());
  // The browser (a stand-in on the program's PATH) is given the launch page, never the key:
  // any account of the machine can read a command line.
  const started = await eventually(() => w.commands().find((c) => c.name === "chromium"), 10000, "the window to be opened");
  assert.equal(started.args.length, 1, JSON.stringify(started.args));
  const launch = fileURLToPath(started.args[0].replace(/^--app=/, ""));
  assert.equal(launch, path.join(w.dataDir, "open.html"));
  assert.equal(fs.statSync(launch).mode & 0o777, 0o600);
  for (const c of w.commands()) assert.ok(!c.args.some((a) => a.includes(w.key)), JSON.stringify(c));

  // The real browser, started where the program starts it: a navigation out of a local
  // file counts as cross-site, and the window must still end up on "/" with the cookie.
  const page = await w.openPage({ address: started.args[0].replace(/^--app=/, "") });
  assert.equal(page.url(), w.url + "/");
  await page.waitForFunction(() => document.querySelector("#verBadge").textContent.startsWith("v"));
  const state = await page.evaluate(async () => {
    const r = await fetch("/api/state");
    return { status: r.status, csrf: r.status === 200 ? (await r.json()).csrf : "" };
  });
  assert.deepEqual(state, { status: 200, csrf: w.csrf });
  // Neither the address bar nor the referrer keeps the key.
  assert.ok(!(await page.evaluate(() => location.href + document.referrer)).includes(w.key));
  assert.deepEqual(w.pageErrors, []);
});

// The stand-in core's clash API, where the program switches the selector live.
const CORE_API = "http://127.0.0.1:20810";
async function coreSelection() {
  const r = await fetch(CORE_API + "/proxies/Quillnet");
  return (await r.json()).now;
}

// A page connected through its own power button.
async function connectedPage(w) {
  const page = await w.openPage();
  await w.connectFromPage(page);
  return page;
}

// The page's requests to the control API, as they leave the browser.
function recordApi(page) {
  const seen = [];
  page.on("request", (r) => {
    const u = new URL(r.url());
    if (u.pathname.startsWith("/api/")) {
      seen.push({ method: r.method(), path: u.pathname, body: r.postData(), csrf: r.headers()["x-csrf-token"] });
    }
  });
  return seen;
}

const rows = (page) =>
  page.$$eval("#srvList .srv", (list) =>
    list.map((r) => ({
      tag: r.querySelector("b").textContent,
      pressed: r.getAttribute("aria-pressed"),
      selected: r.classList.contains("sel"),
      width: Math.round(r.getBoundingClientRect().width),
      ping: r.querySelector(".ping").textContent,
      pingClass: r.querySelector(".ping").className,
    })),
  );

test("the empty token field refuses to connect and sends nothing", async (t) => {
  const w = await World.start();
  t.after(() => w.stop());
  const page = await w.openPage();
  const api = recordApi(page);
  await page.click("#powerBtn");
  await page.waitForFunction(() => document.querySelector("#errLine").textContent.trim() !== "");
  assert.equal(await page.evaluate(() => document.activeElement.id), "tok");
  assert.deepEqual(api.filter((r) => r.path === "/api/connect"), []);
  assert.deepEqual(w.pageErrors, []);
});

test("a server chosen on the Servers tab is saved, switched in the core and marked", async (t) => {
  const w = await World.start();
  t.after(() => w.stop());
  const page = await connectedPage(w);
  assert.equal(await page.textContent("#chipTag"), "auto");
  await page.click("#srvChip");
  assert.equal(await page.isVisible("#tab-servers"), true);
  assert.equal(await page.isVisible("#tab-home"), false);
  await page.waitForFunction(() => document.querySelectorAll("#srvList .srv").length === 4);

  await page.click("#srvList .srv:has-text('de-1')");
  await w.waitState((s) => s.selected_server === "de-1", 15000, "the chosen server");
  assert.equal(await eventually(async () => (await coreSelection()) === "de-1", 10000, "the core's selector"), true);
  await page.waitForFunction(() => document.querySelector("#chipTag").textContent === "de-1");
  const list = await rows(page);
  assert.deepEqual(list.map((r) => r.tag), ["auto", "nl-1", "de-1", "fi-1"]);
  assert.deepEqual(list.map((r) => r.pressed), ["false", "false", "true", "false"]);
  assert.deepEqual(list.map((r) => r.selected), [false, false, true, false]);
  // The selected row is drawn like the others, only outlined: as wide as every other row.
  assert.equal(new Set(list.map((r) => r.width)).size, 1, JSON.stringify(list));
  assert.equal(w.savedState().selected_server, "de-1");
  // Not left busy: the look follows the connection and polling goes on.
  await page.waitForSelector("#pill.on");
  assert.deepEqual(w.pageErrors, []);
});

test("the core segment switches to Xray and back, with the list and marks of each", async (t) => {
  const profile = makeProfile({ xrayTags: ["x-nl", "x-de"] });
  profile.xray_outbounds[0].label = "Reality NL";
  const w = await World.start({ profile });
  t.after(() => w.stop());
  const page = await connectedPage(w);
  const api = recordApi(page);
  await page.click("#navSrv");
  await page.click("#coreXr");
  await w.waitState((s) => s.core === "xray" && s.active_core === "xray" && s.running === true, 20000, "Xray running");
  await page.waitForFunction(() => [...document.querySelectorAll("#srvList .srv b")].map((b) => b.textContent).join() === "x-nl,x-de");
  assert.equal(await page.getAttribute("#coreXr", "aria-pressed"), "true");
  assert.equal(await page.getAttribute("#coreSb", "aria-pressed"), "false");
  assert.match(await page.textContent("#coreHint"), /^Xray: /);
  assert.equal(await page.textContent("#msCore"), "Xray");
  await page.waitForFunction(() => document.querySelector("#chipSub").textContent === "Reality NL · Xray");
  assert.match(await page.textContent("#verLine"), / Xray$/);
  // A core change that yields servers runs a ping.
  await eventually(() => api.some((r) => r.path === "/api/ping"), 10000, "the ping after the core change");

  await page.click("#coreSb");
  await w.waitState((s) => s.core === "singbox" && s.active_core === "singbox" && s.running === true, 20000, "sing-box running");
  await page.waitForFunction(() => [...document.querySelectorAll("#srvList .srv b")].map((b) => b.textContent).join() === "auto,nl-1,de-1,fi-1");
  assert.equal(await page.getAttribute("#coreSb", "aria-pressed"), "true");
  assert.match(await page.textContent("#coreHint"), /^sing-box: /);
  assert.deepEqual(api.filter((r) => r.path === "/api/core").map((r) => JSON.parse(r.body)), [{ core: "xray" }, { core: "singbox" }]);
  assert.deepEqual(w.pageErrors, []);
});

test("Xray chosen for a profile without Xray servers says it falls back to sing-box", async (t) => {
  const w = await World.start();
  t.after(() => w.stop());
  const page = await connectedPage(w);
  await page.click("#navSrv");
  await page.click("#coreXr");
  await w.waitState((s) => s.core === "xray" && s.running === true, 20000, "the fallback");
  await page.waitForFunction(() => document.querySelector("#coreHint").textContent === "Xray -> sing-box fallback");
  assert.equal((await w.state()).active_core, "singbox");
  assert.deepEqual(w.pageErrors, []);
});

// The profile with one more server of the given outbound (in the selector too).
function withServer(profile, outbound) {
  const outs = profile.singbox_config.outbounds;
  outs[0].outbounds.push(outbound.tag);
  outs.splice(outs.length - 1, 0, outbound);
  return profile;
}

test("pinging colours each server by its answer", async (t) => {
  // nl-1 answers on its port; de-1 and fi-1 have nothing listening; hy-1 is a UDP protocol.
  const listener = net.createServer((s) => s.destroy());
  await new Promise((resolve, reject) => listener.once("error", reject).listen(40001, "127.0.0.1", resolve));
  t.after(() => listener.close());
  const profile = withServer(makeProfile(), { type: "hysteria2", tag: "hy-1", server: "127.0.0.1", server_port: 40101, password: "p" });
  const w = await World.start({ profile });
  t.after(() => w.stop());
  const page = await connectedPage(w);
  const api = recordApi(page);
  // Opening the tab with no pings yet runs one by itself.
  await page.click("#navSrv");
  await page.waitForFunction(() => /\d+ ms/.test(document.querySelector("#srvList .srv:nth-child(2) .ping").textContent));
  let list = await rows(page);
  assert.match(list[0].pingClass, /neutral/);
  assert.notEqual(list[0].ping, "");
  assert.match(list[1].ping, /^\d+ ms$/);
  assert.match(list[1].pingClass, /good/);
  for (const r of list.slice(2, 4)) {
    assert.match(r.pingClass, /bad/);
    assert.notEqual(r.ping, "");
    assert.doesNotMatch(r.ping, /ms/);
  }
  assert.equal(list[4].tag, "hy-1");
  assert.equal(list[4].ping, "UDP");
  assert.match(list[4].pingClass, /neutral/);
  const auto = api.filter((r) => r.path === "/api/ping");
  assert.equal(auto.length, 1);
  assert.equal(auto[0].csrf, w.csrf);

  // The button pings again, showing "…" while it waits.
  await page.click("#pingBtn");
  await eventually(() => api.filter((r) => r.path === "/api/ping").length === 2, 10000, "the second ping");
  await page.waitForFunction(() => !document.querySelector("#pingBtn").disabled && document.querySelector("#pingBtn").textContent !== "…");
  list = await rows(page);
  assert.match(list[1].pingClass, /good/);
  assert.deepEqual(w.pageErrors, []);
});

test("server rows carry their label and the load the profile reports, by tag or by region", async (t) => {
  const profile = makeProfile({
    tags: ["Нидерланды-1", "Germany-2", "fi-1", "jp-1"],
    extra: { server_loads: { nl: 44, eu2: 75, "fi-1": 45 } },
  });
  const w = await World.start({ profile });
  t.after(() => w.stop());
  const page = await connectedPage(w);
  await page.click("#navSrv");
  await page.waitForFunction(() => document.querySelectorAll("#srvList .srv").length === 5);
  const badges = await page.$$eval("#srvList .srv", (l) => l.map((r) => [r.querySelector("b").textContent, r.querySelector(".tagb")?.textContent]));
  const label = (await w.state()).servers[1].label;
  assert.deepEqual(badges.slice(1), [
    ["Нидерланды-1", label + " · 🟢 44%"],
    ["Germany-2", label + " · 🔴 75%"],
    ["fi-1", label + " · 🟡 45%"],
    ["jp-1", label],
  ]);
  // The automatic entry never shows a load.
  assert.doesNotMatch(badges[0][1], /%/);
  assert.deepEqual(w.pageErrors, []);
});

test("refreshing the Servers tab shows the service's new server list", async (t) => {
  const w = await World.start();
  t.after(() => w.stop());
  const page = await connectedPage(w);
  await page.click("#navSrv");
  await page.waitForFunction(() => document.querySelectorAll("#srvList .srv").length === 4);
  w.serveProfile(makeProfile({ tags: ["se-1", "us-1"] }));
  await page.click("#refBtn");
  await page.waitForFunction(() => [...document.querySelectorAll("#srvList .srv b")].map((b) => b.textContent).join() === "auto,se-1,us-1");
  await page.waitForFunction(() => !document.querySelector("#refBtn").disabled && document.querySelector("#refBtn").textContent !== "…");
  assert.deepEqual((await w.state()).servers.map((s) => s.tag), ["auto", "se-1", "us-1"]);
  assert.deepEqual(w.pageErrors, []);
});

test("a pause stops the tunnel and shows resume; resuming connects again", async (t) => {
  const w = await World.start();
  t.after(() => w.stop());
  const page = await connectedPage(w);
  assert.equal(await page.isVisible("#pauseRow"), true);
  assert.equal(await page.isVisible("#resumeRow"), false);
  await page.click("[data-pause='15']");
  const paused = await w.waitState((s) => s.running === false && s.paused_until > 0, 15000, "the pause");
  const left = paused.paused_until - Date.now() / 1000;
  assert.ok(left > 14 * 60 && left <= 15 * 60 + 5, `paused for ${left} s`);
  await page.waitForSelector("#resumeRow", { state: "visible" });
  assert.equal(await page.isVisible("#pauseRow"), false);
  assert.equal(await page.isVisible("#trafficBlock"), false);
  // A pause is told apart from a plain disconnection (its end is status.test.js's).
  await page.waitForSelector("#pill.paused");

  await page.click("[data-pause='0']");
  await w.waitState((s) => s.running === true && s.paused_until === 0, 20000, "the resumed connection");
  await page.waitForSelector("#pauseRow", { state: "visible" });
  assert.equal(await page.isVisible("#resumeRow"), false);
  await page.waitForSelector("#pill.on");
  assert.deepEqual(w.pageErrors, []);
});

test("scenarios change the settings, reconnect and say what they did", async (t) => {
  const w = await World.start();
  t.after(() => w.stop());
  const page = await connectedPage(w);
  await page.click("[data-scenario='dpi']");
  await w.waitState((s) => s.stealth_mode && s.traffic_padding && s.fake_dns && s.running, 20000, "the DPI scenario");
  await page.waitForFunction(() => document.querySelector("#srvNote").textContent.includes("Жёсткий DPI"));
  await page.waitForSelector("#pill.on");
  assert.equal(await page.isChecked("#stealthChk"), true);
  assert.equal(await page.isChecked("#padChk"), true);
  assert.equal(await page.isChecked("#fdnsChk"), true);

  await page.click("[data-scenario='ai']");
  await w.waitState((s) => s.split_mode === "include" && JSON.stringify(s.split_presets) === '["ai"]' && s.running, 20000, "the AI scenario");
  await page.waitForFunction(() => document.querySelector("#splitInclBtn").getAttribute("aria-pressed") === "true");
  await page.waitForFunction(() => document.querySelector("#presetTags .tag.active") !== null);

  await page.click("[data-scenario='balance']");
  await w.waitState((s) => s.split_mode === "exclude" && !s.stealth_mode && s.running, 20000, "the balance scenario");
  await page.waitForFunction(() => document.querySelector("#srvNote").textContent.includes("Баланс"));
  await page.waitForSelector("#pill.on");
  assert.deepEqual(w.pageErrors, []);
});

test("another exit IP steps through the servers, live in the core", async (t) => {
  const w = await World.start();
  t.after(() => w.stop());
  const page = await connectedPage(w);
  assert.equal(await page.isVisible("#rotateBtn"), true);
  for (const tag of ["nl-1", "de-1", "fi-1", "nl-1"]) {
    await page.click("#rotateBtn");
    await w.waitState((s) => s.selected_server === tag, 15000, "the exit " + tag);
    assert.equal(await eventually(async () => (await coreSelection()) === tag, 10000, "the core on " + tag), true);
    await page.waitForFunction((t) => document.querySelector("#chipTag").textContent === t, tag);
  }
  await page.click("#navSrv");
  await page.waitForFunction(() => document.querySelector("#srvNote").textContent.includes("Выходной IP изменён"));
  assert.equal((await w.state()).running, true);
  assert.deepEqual(w.pageErrors, []);
});

test("one server: the chip shows it selected and there is no other exit IP to take", async (t) => {
  const profile = makeProfile({ tags: ["solo-1"] });
  const outbounds = profile.singbox_config.outbounds.filter((o) => o.type !== "urltest");
  Object.assign(outbounds[0], { outbounds: ["solo-1"], default: "solo-1" });
  profile.singbox_config.outbounds = outbounds;
  const w = await World.start({ profile });
  t.after(() => w.stop());
  const page = await connectedPage(w);
  await page.waitForFunction(() => !document.querySelector("#srvChip").hidden);
  assert.deepEqual((await w.state()).servers.map((s) => s.tag), ["solo-1"]);
  assert.equal(await page.textContent("#chipTag"), "solo-1");
  assert.equal(await page.isVisible("#rotateBtn"), false);
  await page.click("#srvChip");
  await page.waitForFunction(() => document.querySelectorAll("#srvList .srv").length === 1);
  assert.equal(await page.getAttribute("#srvList .srv", "aria-pressed"), "true");
  assert.deepEqual(w.pageErrors, []);
});

test("the address fragment #servers opens the Servers tab and pings", async (t) => {
  const w = await World.start();
  t.after(() => w.stop());
  const page = await connectedPage(w);
  const api = recordApi(page);
  // A fresh load (a fragment change alone keeps the document).
  await page.goto("about:blank");
  await page.goto(w.url + "/#servers");
  await page.waitForSelector("#tab-servers", { state: "visible" });
  assert.equal(await page.getAttribute("#navSrv", "aria-current"), "page");
  await eventually(() => api.some((r) => r.path === "/api/ping"), 10000, "the ping");
  assert.deepEqual(w.pageErrors, []);
});

test("a failed connect shows the program's error and leaves the page idle", async (t) => {
  const w = await World.start();
  t.after(() => w.stop());
  w.service.on("/api/app/config/broken-token", { status: 500, body: "{}" });
  const page = await w.openPage();
  await page.fill("#tok", "broken-token");
  await page.click("#powerBtn");
  await page.waitForFunction(() => document.querySelector("#errLine").textContent.trim() !== "");
  const s = await w.state();
  assert.equal(s.running, false);
  assert.equal(await page.textContent("#errLine"), s.error);
  await page.waitForSelector("#pill.off");
  assert.equal(await page.isVisible("#pauseRow"), false);
  assert.deepEqual(w.pageErrors, []);
});

test("a server request that fails while connected does not leave the page busy", async (t) => {
  const w = await World.start();
  t.after(() => w.stop());
  const page = await connectedPage(w);
  await page.route(/\/api\/server(\?.*)?$/, (route) => route.abort());
  await page.click("#navSrv");
  await page.waitForFunction(() => document.querySelectorAll("#srvList .srv").length === 4);
  await page.click("#srvList .srv:has-text('fi-1')");
  await page.waitForSelector("#pill.on");
  // Polling goes on after the failure.
  await page.waitForRequest((r) => new URL(r.url()).pathname === "/api/state", { timeout: 5000 });
  assert.equal((await w.state()).selected_server, "");
  assert.equal(await page.getAttribute("#srvList .srv:has-text('fi-1')", "aria-pressed"), "false");
  assert.deepEqual(w.pageErrors, []);
});

test("identical snapshots leave the server list as it is", async (t) => {
  const w = await World.start();
  t.after(() => w.stop());
  const page = await connectedPage(w);
  await page.click("#navSrv");
  // The automatic ping redraws once; after it the rows stay the same elements.
  await page.waitForFunction(() => document.querySelector("#srvList .srv:nth-child(2) .ping").textContent !== "");
  await page.evaluate(() => document.querySelectorAll("#srvList .srv").forEach((r) => (r.dataset.mark = "kept")));
  for (let i = 0; i < 3; i++) await page.waitForResponse((r) => new URL(r.url()).pathname === "/api/state");
  assert.deepEqual(await page.$$eval("#srvList .srv", (l) => l.map((r) => r.dataset.mark)), ["kept", "kept", "kept", "kept"]);
  assert.deepEqual(w.pageErrors, []);
});

test("the traffic block shows what the core relays, its blocked requests and the uptime", async (t) => {
  const blocked = [{ id: "b1", rule: "adblock", chains: ["block"] }, { id: "b2", chains: ["dns-out"] }];
  const w = await World.start({ env: { QUILLNET_STANDIN_CONNECTIONS: JSON.stringify(blocked) } });
  t.after(() => w.stop());
  w.service.on("/big", { body: "x".repeat(200 * 1024), content_type: "text/plain" });
  const page = await connectedPage(w);
  assert.equal(await page.isVisible("#trafficBlock"), true);
  await page.waitForFunction(() => /\d\d:\d\d:\d\d$/.test(document.querySelector("#subStatus").textContent));

  // Relay a few bodies through the core's proxy, as the system's programs would.
  const http = require("node:http");
  const through = () =>
    new Promise((resolve, reject) => {
      const req = http.request({ host: "127.0.0.1", port: 20808, path: w.service.base + "/big" }, (res) => {
        res.resume();
        res.on("end", resolve);
      });
      req.on("error", reject);
      req.end();
    });
  // Bodies go through one after another until the page has shown them: the total in
  // kilobytes, and the sparkline risen above its floor by a sample taken while they flowed.
  const shown = () =>
    page.evaluate(() => {
      const ys = document.querySelector("#sparkLine").getAttribute("points").trim().split(/\s+/).map((p) => Number(p.split(",")[1]));
      return ys.length > 1 && Math.min(...ys) < 31 && /\b(KB|MB)\b/.test(document.querySelector("#downTot").textContent);
    });
  await eventually(async () => {
    await through();
    return shown();
  }, 30000, "the relayed bodies on the page");
  assert.match(await page.textContent("#downSpd"), /\/s$/);
  assert.equal(await page.getAttribute("#liveDot", "class"), "dot alive");
  assert.equal(await page.textContent("#blockedBadge"), "🛡 2");
  assert.deepEqual(w.pageErrors, []);
});

test("while a connect is in flight the page is busy: its look, no polls, further clicks ignored", async (t) => {
  const w = await World.start();
  t.after(() => w.stop());
  const page = await w.openPage();
  await pausePageClock(page, "#pill.off");
  let release;
  const held = new Promise((r) => (release = r));
  await page.route(/\/api\/connect(\?.*)?$/, async (route) => {
    await held;
    await route.continue();
  });
  await page.fill("#tok", w.token);
  await page.click("#powerBtn");
  await page.waitForSelector("#pill.busy");
  assert.match(await page.getAttribute("#power", "class"), /\bbusy\b/);
  const before = await requestCount(page);
  await page.click("#powerBtn");
  await page.click("#powerBtn");
  // Ten seconds of ticks, more than three times the slow poll rhythm.
  await page.clock.runFor(10000);
  const during = await requestCount(page);
  assert.equal(during.polls, before.polls, "polls while busy");
  assert.equal(during.made["/api/connect"], 1);
  assert.equal(during.made["/api/disconnect"], undefined);
  release();
  await page.waitForSelector("#pill.on", { timeout: 20000 });
  assert.equal((await w.state()).running, true);
  // Polling goes on once the reply is in: connected, at the next tick.
  await page.clock.runFor(1000);
  assert.equal((await requestCount(page)).polls, during.polls + 1);
  assert.deepEqual(w.pageErrors, []);
});

test("without a profile the Servers tab asks for one; once a token is saved its card moves to Settings", async (t) => {
  const w = await World.start();
  t.after(() => w.stop());
  const page = await w.openPage();
  assert.equal(await page.isVisible("#srvChip"), false);
  await page.click("#navSrv");
  assert.deepEqual(await page.$$eval("#srvList > *", (l) => l.map((e) => e.className)), ["hint center"]);
  assert.equal(await page.$eval("#tokCard", (c) => c.parentElement.closest("section").id), "tab-home");

  await page.click("#navHome");
  await page.fill("#tok", w.token);
  await page.click("#powerBtn");
  await page.waitForSelector("#pill.on", { timeout: 20000 });
  assert.equal(await page.$eval("#tokCard", (c) => c.parentElement.id), "subSlot");
  assert.match(await page.getAttribute("#tokCard", "class"), /\bbare\b/);
  assert.equal(await page.isVisible("#tok"), false);
  await page.click("#navSet");
  assert.equal(await page.inputValue("#tok"), w.token);
  // A reload finds the token in the snapshot and shows the card in Settings from the start.
  await page.reload();
  await page.waitForFunction(() => document.querySelector("#tokCard").parentElement.id === "subSlot");
  assert.equal(await page.inputValue("#tok"), w.token);
  assert.deepEqual(w.pageErrors, []);
});
