"use strict";
// The Settings tab in the browser: every switch reaches the program's snapshot (and its
// saved settings), autostart writes and removes the log-in entry, split tunnelling with its
// editors and presets, and the trusted Wi-Fi card.

const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { World, makeProfile, eventually, pausePageClock, requestCount, runTicks } = require("./harness");

async function settingsPage(w) {
  const page = await w.openPage();
  await page.click("#navSet");
  await page.waitForSelector("#tab-settings", { state: "visible" });
  return page;
}

function recordApi(page) {
  const seen = [];
  page.on("request", (r) => {
    const u = new URL(r.url());
    if (u.pathname.startsWith("/api/") && r.method() === "POST") seen.push({ path: u.pathname, body: JSON.parse(r.postData() || "{}") });
  });
  return seen;
}

const NETWORK = [
  ["healChk", "auto_heal"],
  ["multiRegChk", "smart_multi_region"],
  ["gambleChk", "block_gambling"],
  ["safeSearchChk", "safe_search"],
  ["tunChk", "tun_mode"],
  ["ksChk", "kill_switch"],
  ["fdnsChk", "fake_dns"],
  ["lanChk", "lan_bypass"],
  ["padChk", "traffic_padding"],
  ["stealthChk", "stealth_mode"],
];

// Flips a switch and waits until both the program and the page hold the new position.
async function flip(w, page, id, key, value = (s) => s[key]) {
  const before = await page.isChecked("#" + id);
  assert.equal(value(await w.state()), before, `${id} shows ${key} before the flip`);
  await page.click("#" + id);
  await w.waitState((s) => value(s) === !before, 10000, `${key} = ${!before}`);
  // Once the reply is rendered (the page is not busy), the switch stays where the user put it.
  await page.waitForFunction(() => !document.querySelector("#pill").classList.contains("busy"));
  await page.waitForFunction(([id, on]) => document.getElementById(id).checked === on, [id, !before]);
  return !before;
}

test("every network switch reaches the snapshot and the saved settings, all ten keys sent", async (t) => {
  const w = await World.start();
  t.after(() => w.stop());
  const page = await settingsPage(w);
  const api = recordApi(page);
  await page.click("#advBox summary");
  const expected = {};
  for (const [id, key] of NETWORK) {
    expected[key] = await flip(w, page, id, key);
    // Each change sends all ten keys, the others at their present positions.
    const last = api.filter((r) => r.path === "/api/tun").pop();
    assert.deepEqual(Object.keys(last.body).sort(), NETWORK.map(([, k]) => k).sort());
    for (const [k, v] of Object.entries(expected)) assert.equal(last.body[k], v, k);
  }
  // The program's rule: stealth brings FakeDNS, auto-heal and padding with it, and the page
  // shows what the program made of the change.
  Object.assign(expected, { fake_dns: true, auto_heal: true, traffic_padding: true });
  for (const [id, key] of NETWORK) assert.equal(await page.isChecked("#" + id), expected[key], id);
  // Padding cannot go off while stealth is on: the switch snaps back to the program's value.
  const reply = page.waitForResponse((r) => new URL(r.url()).pathname === "/api/tun");
  await page.click("#padChk");
  await reply;
  await page.waitForFunction(() => document.querySelector("#padChk").checked);
  assert.equal((await w.state()).traffic_padding, true);
  const s = await w.state();
  for (const [key, v] of Object.entries(expected)) assert.equal(s[key], v, key);
  // The settings file keeps the switches that default to on as their negation.
  const saved = w.savedState();
  const negated = { auto_heal: "no_auto_heal", smart_multi_region: "no_smart_multiregion", lan_bypass: "no_lan_bypass" };
  for (const [key, v] of Object.entries(expected)) {
    if (negated[key]) assert.equal(saved[negated[key]] === true, !v, negated[key]);
    else assert.equal(saved[key] === true, v, key);
  }
  // Shown again from the program's values after a reload.
  await page.reload();
  await page.click("#navSet");
  await page.click("#advBox summary");
  for (const [id, key] of NETWORK) assert.equal(await page.isChecked("#" + id), expected[key], id);
  assert.deepEqual(w.pageErrors, []);
});

test("RF sites, automatic updates and the beta channel each send their own change", async (t) => {
  const w = await World.start();
  t.after(() => w.stop());
  const page = await settingsPage(w);
  const api = recordApi(page);
  // Defaults: RF sites direct and automatic updates on, stable channel.
  assert.equal(await page.isChecked("#ruByp"), true);
  assert.equal(await page.isChecked("#autoUpd"), true);
  assert.equal(await page.isChecked("#betaChk"), false);
  assert.equal(await flip(w, page, "ruByp", "ru_bypass"), false);
  assert.equal(await flip(w, page, "autoUpd", "auto_update"), false);
  await page.click("#advBox summary");
  assert.equal(await flip(w, page, "betaChk", "update_channel", (s) => s.update_channel === "beta"), true);
  assert.equal(await flip(w, page, "betaChk", "update_channel", (s) => s.update_channel === "beta"), false);
  assert.deepEqual(
    api.map((r) => [r.path, r.body]),
    [
      ["/api/bypass", { ru_bypass: false }],
      ["/api/update/auto", { on: false }],
      ["/api/channel", { channel: "beta" }],
      ["/api/channel", { channel: "stable" }],
    ],
  );
  const saved = w.savedState();
  assert.equal(saved.no_ru_bypass, true);
  assert.equal(saved.no_auto_update, true, JSON.stringify(saved));
  assert.deepEqual(w.pageErrors, []);
});

test("ad blocking and the family filter while connected reconnect with the new modes", async (t) => {
  const w = await World.start();
  t.after(() => w.stop());
  const page = await w.openPage();
  await w.connectFromPage(page);
  await page.click("#navSet");
  const api = recordApi(page);
  assert.equal(await flip(w, page, "ab", "adblock"), true);
  assert.equal(await flip(w, page, "fs", "family_safe"), true);
  await w.waitState((s) => s.running === true, 20000, "the reconnected tunnel");
  const connects = api.filter((r) => r.path === "/api/connect").map((r) => r.body);
  assert.deepEqual(connects, [
    { token: w.token, family_safe: false, adblock: true, ru_bypass: true },
    { token: w.token, family_safe: true, adblock: true, ru_bypass: true },
  ]);
  await page.waitForSelector("#pill.on");
  assert.deepEqual(w.pageErrors, []);
});

test("ad blocking and the family filter flipped while disconnected stay and go with the next connect", async (t) => {
  const w = await World.start();
  t.after(() => w.stop());
  const page = await w.openPage();
  await pausePageClock(page, "#pill.off");
  const api = recordApi(page);
  await page.fill("#tok", w.token);
  await page.click("#navSet");
  await page.click("#ab");
  await page.click("#fs");
  // Polls come and go (every third second while disconnected); the switches keep the choice.
  const before = await requestCount(page);
  const after = await runTicks(page, 3000);
  assert.equal(after.polls - before.polls, 1, "polls drawn since the flips");
  assert.equal(await page.isChecked("#ab"), true);
  assert.equal(await page.isChecked("#fs"), true);
  assert.equal((await w.state()).adblock, false);
  assert.deepEqual({ ...after.made, "/api/state": 0 }, { ...before.made, "/api/state": 0 }, "nothing but the poll sent");
  assert.deepEqual(api, []);
  await page.clock.resume();
  await page.click("#navHome");
  await page.click("#powerBtn");
  await w.waitState((s) => s.running === true && s.adblock === true && s.family_safe === true, 20000, "the connection with both modes");
  assert.deepEqual(api.map((r) => [r.path, r.body]), [["/api/connect", { token: w.token, family_safe: true, adblock: true, ru_bypass: true }]]);
  // From here on the switches follow the program again: off while connected goes at once.
  await page.click("#navSet");
  assert.equal(await flip(w, page, "ab", "adblock"), false);
  assert.deepEqual(w.pageErrors, []);
});

test("autostart writes the log-in entry and removes it", async (t) => {
  const w = await World.start();
  t.after(() => w.stop());
  const page = await settingsPage(w);
  const entry = path.join(w.root, "home", ".config", "autostart", "quillnet.desktop");
  assert.match(await page.textContent("#autoLbl"), /Linux$/);
  assert.equal(await flip(w, page, "autoChk", "autostart"), true);
  assert.equal(fs.existsSync(entry), true);
  assert.match(fs.readFileSync(entry, "utf8"), /--autostart/);
  assert.equal(await flip(w, page, "autoChk", "autostart"), false);
  assert.equal(fs.existsSync(entry), false);
  assert.deepEqual(w.pageErrors, []);
});

// Waits until the removable tags of a box read the list given.
const tagsShow = (page, box, list) =>
  page.waitForFunction(([box, want]) => [...document.querySelectorAll(`#${box} .tag > span:first-child`)].map((e) => e.textContent).join("\n") === want, [box, list.join("\n")]);
const quickTexts = (page, box) => page.$$eval(`#${box} button.tag`, (l) => l.map((e) => e.textContent));

test("split tunnelling: mode, programs, domains and a preset", async (t) => {
  const w = await World.start();
  t.after(() => w.stop());
  const page = await settingsPage(w);
  const api = recordApi(page);

  const descExcl = await page.textContent("#splitDesc");
  await page.click("#splitInclBtn");
  await w.waitState((s) => s.split_mode === "include", 10000, "include mode");
  await page.waitForFunction(() => document.querySelector("#splitInclBtn").getAttribute("aria-pressed") === "true");
  assert.equal(await page.getAttribute("#splitExclBtn", "aria-pressed"), "false");
  assert.notEqual(await page.textContent("#splitDesc"), descExcl);

  // A program typed with spaces goes trimmed; spaces alone send nothing.
  await page.fill("#appInp", "   ");
  await page.click("#appAdd");
  await page.fill("#appInp", "  steam  ");
  await page.press("#appInp", "Enter");
  await w.waitState((s) => JSON.stringify(s.excluded_apps) === '["steam"]', 10000, "the program");
  assert.equal(await page.inputValue("#appInp"), "");
  await tagsShow(page, "appTags", ["steam"]);
  assert.equal((await quickTexts(page, "appQuick")).some((x) => x.includes("steam")), false, "steam left the quick list");
  // A quick-add program.
  await page.click("#appQuick button.tag:has-text('firefox')");
  await w.waitState((s) => JSON.stringify(s.excluded_apps) === '["steam","firefox"]', 10000, "the quick program");

  // A domain from the input and one from the quick list, then one removed.
  await page.fill("#domInp", "example.org");
  await page.click("#domAdd");
  await w.waitState((s) => JSON.stringify(s.split_domains) === '["example.org"]', 10000, "the domain");
  await page.click("#domQuick button.tag:has-text('youtube.com')");
  await w.waitState((s) => JSON.stringify(s.split_domains) === '["example.org","youtube.com"]', 10000, "the quick domain");
  await tagsShow(page, "domTags", ["example.org", "youtube.com"]);
  await page.click("#domTags .tag:has-text('example.org') button.x");
  await w.waitState((s) => JSON.stringify(s.split_domains) === '["youtube.com"]', 10000, "the removal");
  await page.click("#appTags .tag:has-text('steam') button.x");
  await w.waitState((s) => JSON.stringify(s.excluded_apps) === '["firefox"]', 10000, "the program's removal");

  // A preset on and off, by its English title (the page's language here).
  const presets = (await w.state()).presets;
  const games = presets.find((p) => p.id === "gaming");
  assert.ok(games, JSON.stringify(presets.map((p) => p.id)));
  const title = games.titles.en;
  await page.click(`#presetTags button.tag:has-text(${JSON.stringify(title)})`);
  await w.waitState((s) => JSON.stringify(s.split_presets) === '["gaming"]', 10000, "the preset");
  await page.waitForFunction((t) => [...document.querySelectorAll("#presetTags .tag.active")].map((e) => e.textContent).join() === t, title);
  assert.equal(await page.getAttribute("#presetTags .tag.active", "aria-pressed"), "true");
  await page.click("#presetTags .tag.active");
  await w.waitState((s) => JSON.stringify(s.split_presets) === "[]", 10000, "the preset off");
  await page.waitForFunction(() => document.querySelectorAll("#presetTags .tag.active").length === 0);

  assert.deepEqual(api.filter((r) => r.path === "/api/split").map((r) => Object.keys(r.body)), [["mode"], ["apps"], ["apps"], ["domains"], ["domains"], ["domains"], ["apps"]]);
  const saved = w.savedState();
  assert.equal(saved.split_mode, "include");
  assert.deepEqual(w.pageErrors, []);
});

test("trusted Wi-Fi: the current network, a typed one, removal and the automation switch", async (t) => {
  const w = await World.start();
  t.after(() => w.stop());
  const page = await settingsPage(w);
  // The stand-in nmcli reports "HomeNet".
  await page.waitForFunction(() => document.querySelector("#ssidLine").textContent.includes("HomeNet"));
  assert.equal(await page.isVisible("#wifiCur"), true);
  const emptyText = await page.textContent("#wifiTags");
  assert.notEqual(emptyText, "");

  await page.click("#wifiCur");
  await w.waitState((s) => JSON.stringify(s.trusted_wifi) === '["HomeNet"]', 10000, "the current network");
  await page.fill("#wifiInp", "  Cafe Net ");
  await page.press("#wifiInp", "Enter");
  await w.waitState((s) => JSON.stringify(s.trusted_wifi) === '["HomeNet","Cafe Net"]', 10000, "the typed network");
  await tagsShow(page, "wifiTags", ["HomeNet", "Cafe Net"]);
  await page.click("#wifiTags .tag:has-text('HomeNet') button.x");
  await w.waitState((s) => JSON.stringify(s.trusted_wifi) === '["Cafe Net"]', 10000, "the removal");

  assert.equal(await flip(w, page, "untrustedChk", "auto_connect_untrusted"), true);
  assert.deepEqual(w.savedState().trusted_wifi, ["Cafe Net"]);
  assert.deepEqual(w.pageErrors, []);
});

test("the running-programs picker adds the program clicked and stays open", async (t) => {
  const w = await World.start();
  t.after(() => w.stop());
  const page = await settingsPage(w);
  await page.click("#procsBtn");
  await page.waitForSelector("#procsDlg[open]");
  await page.waitForSelector("#procsList button.proc");
  const names = await page.$$eval("#procsList button.proc > span:first-child", (l) => l.map((e) => e.textContent));
  assert.ok(names.includes("quillnet"), JSON.stringify(names));
  assert.deepEqual(names, [...names].sort((a, b) => a.localeCompare(b)));
  await page.click("#procsList button.proc:has-text('quillnet')");
  await w.waitState((s) => JSON.stringify(s.excluded_apps) === '["quillnet"]', 10000, "the picked program");
  assert.equal(await page.isVisible("#procsDlg"), true);
  assert.match(await page.getAttribute("#procsList button.proc:has-text('quillnet')", "class"), /\badded\b/);
  await page.click("#procsDlg [data-close]");
  await page.waitForSelector("#procsDlg", { state: "hidden" });
  assert.deepEqual(w.pageErrors, []);
});

test("quick clicks in a row each count: list edits go one at a time, each on the last one's list", async (t) => {
  const w = await World.start();
  t.after(() => w.stop());
  const page = await settingsPage(w);
  // List edits are held back until the clicks of a round have all been made, so that every
  // click comes before the reply to the one before it.
  let gate;
  const holdEdits = () => {
    let open;
    gate = new Promise((r) => (open = r));
    return open;
  };
  let release = holdEdits();
  for (const p of [/\/api\/split(\?.*)?$/, /\/api\/presets(\?.*)?$/, /\/api\/trusted-wifi(\?.*)?$/]) {
    await page.route(p, async (route) => {
      await gate;
      await route.continue();
    });
  }
  await page.click("#appQuick button.tag:has-text('steam')");
  await page.click("#appQuick button.tag:has-text('discord')");
  await page.click("#domQuick button.tag:has-text('youtube.com')");
  await page.click("#domQuick button.tag:has-text('discord.com')");
  await page.click("#presetTags button.tag >> nth=0");
  await page.click("#presetTags button.tag >> nth=1");
  await page.click("#wifiCur");
  await page.fill("#wifiInp", "Cafe");
  await page.press("#wifiInp", "Enter");
  release();
  const s = await w.waitState(
    (s) => (s.excluded_apps || []).length === 2 && (s.split_domains || []).length === 2 &&
      (s.split_presets || []).length === 2 && (s.trusted_wifi || []).length === 2,
    10000,
    "every edit",
  );
  assert.deepEqual(s.excluded_apps, ["steam", "discord"]);
  assert.deepEqual(s.split_domains, ["youtube.com", "discord.com"]);
  assert.deepEqual(s.split_presets, s.presets.slice(0, 2).map((p) => p.id));
  assert.deepEqual(s.trusted_wifi, ["HomeNet", "Cafe"]);
  await tagsShow(page, "appTags", ["steam", "discord"]);
  await tagsShow(page, "wifiTags", ["HomeNet", "Cafe"]);

  // Two removals in a row, and the picker's rows clicked one after another.
  release = holdEdits();
  await page.click("#appTags .tag:has-text('steam') button.x");
  await page.click("#appTags .tag:has-text('discord') button.x");
  release();
  await w.waitState((s) => s.excluded_apps === null || s.excluded_apps.length === 0, 10000, "both removals");
  await page.click("#procsBtn");
  await page.waitForSelector("#procsList button.proc");
  const names = await page.$$eval("#procsList button.proc > span:first-child", (l) => l.slice(0, 3).map((e) => e.textContent));
  release = holdEdits();
  for (let i = 0; i < names.length; i++) await page.click(`#procsList button.proc >> nth=${i}`);
  release();
  const picked = await w.waitState((s) => (s.excluded_apps || []).length === names.length, 10000, "the picked programs");
  assert.deepEqual(picked.excluded_apps, names);
  assert.deepEqual(w.pageErrors, []);
});

test("the tools: diagnostics with and without upload, the guide, Telegram proxy and support links", async (t) => {
  const profile = makeProfile({ extra: { tg_proxy_url: "https://tg.example/proxy?server=p1" } });
  const w = await World.start({ profile });
  t.after(() => w.stop());
  w.service.onJson("/api/app/diag", { code: "QD-1234" });
  const page = await w.openPage();
  await w.connectFromPage(page);
  await page.click("#navSet");

  // Diagnostics: the report, then the upload and its support code.
  assert.equal(await page.isVisible("#diagOut"), false);
  await page.click("#diagBtn");
  await page.waitForSelector("#diagOut button");
  const steps = await page.$$eval("#diagOut > div", (l) => l.map((d) => d.textContent));
  assert.equal(steps.length, 5, JSON.stringify(steps));
  for (const s of steps) assert.match(s, /^(✅|❌) .+ · \d+ ms /);
  assert.deepEqual(w.service.requestsTo("/api/app/diag"), []);
  await page.click("#diagOut button");
  await page.waitForFunction(() => document.querySelector("#diagOut b.good")?.textContent === "QD-1234");
  assert.equal(await page.$("#diagOut button"), null);
  assert.equal(w.service.requestsTo("/api/app/diag").length, 1);

  // The service's default address, as the page's direct calls use it without a web cabinet.
  w.service.onJson("/api/app/breach-check", { html: "<p>ok</p>" });
  w.answerPrompts("me@example.test");
  const [breach] = await Promise.all([
    page.waitForRequest((r) => r.url().endsWith("/api/app/breach-check") && r.method() === "POST"),
    page.evaluate(() => document.getElementById("breachBtn").click()),
  ]);
  const apiBase = breach.url().slice(0, -"/api/app/breach-check".length);
  assert.match(apiBase, /^https:\/\/[^/]+$/);
  // The token field shows a subscription link of that address as its example.
  assert.equal(await page.getAttribute("#tok", "placeholder"), apiBase + "/sub/...");

  // The guide: opens, its full version opens the help page at that address, a click on the
  // backdrop closes it.
  await page.click("#helpBtn");
  await page.waitForSelector("#helpDlg[open]");
  const [help] = await Promise.all([page.waitForEvent("popup"), page.click("#helpFullBtn")]);
  await help.waitForLoadState("domcontentloaded").catch(() => {});
  assert.equal(help.url(), apiBase + "/help");
  await help.close();
  await page.mouse.click(5, 5);
  await page.waitForSelector("#helpDlg", { state: "hidden" });

  // Telegram proxy from the profile; support to the bot.
  const [tg] = await Promise.all([page.waitForEvent("popup"), page.click("#tgBtn")]);
  await tg.waitForLoadState("domcontentloaded").catch(() => {});
  assert.equal(tg.url(), "https://tg.example/proxy?server=p1");
  await tg.close();
  const [sup] = await Promise.all([page.waitForEvent("popup"), page.click("#supBtn")]);
  await sup.waitForLoadState("domcontentloaded").catch(() => {});
  assert.match(sup.url(), /^https:\/\//);
  await sup.close();
  assert.deepEqual(w.pageErrors, []);
});

test("quit ends the program and leaves only the stopped line", async (t) => {
  const w = await World.start();
  t.after(() => w.stop());
  const page = await w.openPage();
  await pausePageClock(page, "#pill.off");
  await page.click("#navSet");
  await page.click("#quitBtn");
  await eventually(() => w.app.exitCode !== null || w.app.signalCode !== null, 15000, "the program to end");
  await page.waitForFunction(() => document.body.children.length === 1 && document.body.textContent.includes("stopped"));
  // Later ticks change nothing on it, and ask nobody.
  const before = await requestCount(page);
  await page.clock.runFor(10000);
  assert.equal((await requestCount(page)).polls, before.polls, "polls after quitting");
  assert.equal(await page.evaluate(() => document.body.children.length), 1);
  assert.match(await page.evaluate(() => document.body.textContent), /^Quillnet stopped\./);
  assert.deepEqual(w.pageErrors, []);
});
