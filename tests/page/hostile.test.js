"use strict";
// Hostile strings: everything the service, the profile, the system or the user hands the
// page (server tags and labels, device names, notices, preset titles, the Wi-Fi name, typed
// names) carries markup and script. The page shows each as the text it is and runs nothing:
// no element is made from it, no script runs, and the security policy never has to step in
// (a violation would mean the page tried to build markup from data).

const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { World, makeProfile } = require("./harness");

// A string that runs `__hit.push(n)` by four routes if it is ever parsed as markup.
const H = (n) =>
  `<img src=x onerror=__hit.push(${n})><svg onload=__hit.push(${n})><script>__hit.push(${n})</script>` +
  `"'><iframe srcdoc="<script>parent.__hit.push(${n})</script>"></iframe>&amp;#${n}`;

function hostileProfile() {
  const p = makeProfile({ tags: [H(1), H(2)], xrayTags: ["x-1", "x-2"] });
  p.xray_outbounds[0].label = H(3);
  p.xray_outbounds[1].label = H(4);
  return Object.assign(p, {
    days_left: 30,
    expire_ts: 1900000000,
    devices_limit: 3,
    bound_devices: [{ hwid: "abcdef0123456789", app: H(5), os: H(6), label: H(7) }],
    loyalty: { title_ru: H(8), bonus_devices: 1, paid_days: 90 },
    subscription: { active: true, card_label: H(9) },
    year_upgrade: { eligible: true, pay_url: "https://pay.example/year", label_ru: H(10) },
    pricing: {
      devices: [1, 2],
      current_devices: 1,
      pay_base: "https://pay.example",
      price_notice: H(11),
      periods: [{ days: 30, title: H(12), bonus: H(13), prices: { 1: 100, 2: 150 } }],
    },
    // Addresses that are script, not web or Telegram links: never opened.
    tg_proxy_url: "javascript:__hit.push(14)",
    cabinet_url: "javascript:__hit.push(15)",
  });
}

// Opens the page with traps set before its own script: anything that runs from data lands
// in __hit, and every intervention of the security policy in __violations.
async function trappedPage(w) {
  const page = await w.openPage();
  await page.addInitScript(() => {
    window.__hit = [];
    window.__violations = [];
    // Every address the page asks to open, as it asks.
    window.__opened = [];
    const open = window.open;
    window.open = function (url, ...rest) {
      window.__opened.push(String(url));
      return open.call(this, url, ...rest);
    };
    document.addEventListener("securitypolicyviolation", (e) => window.__violations.push(e.violatedDirective + " " + e.blockedURI));
  });
  await page.reload();
  return page;
}

// Nothing ran, nothing was made from data, nothing was blocked.
async function assertNothingRan(page) {
  const found = await page.evaluate(() => ({
    hit: window.__hit,
    violations: window.__violations,
    images: document.images.length,
    iframes: document.querySelectorAll("iframe").length,
    scripts: document.scripts.length,
    handlers: [...document.querySelectorAll("*")].filter((e) => [...e.attributes].some((a) => /^on/i.test(a.name))).length,
    svgs: [...document.querySelectorAll("svg")].filter((s) => !s.closest("#power, #trafficBlock")).length,
  }));
  assert.deepEqual(found, { hit: [], violations: [], images: 1, iframes: 0, scripts: 1, handlers: 0, svgs: 0 });
}

test("hostile strings from the service, the system and the user show as text and run nothing", async (t) => {
  // The Wi-Fi name the system reports (anyone nearby can broadcast one).
  const answers = fs.mkdtempSync(path.join(os.tmpdir(), "quillnet-answers-"));
  t.after(() => fs.rmSync(answers, { recursive: true, force: true }));
  const ssid = "<b onclick=__hit.push(16)>W";
  fs.writeFileSync(path.join(answers, "nmcli.out"), `no:Other\nyes:${ssid}\n`);
  fs.writeFileSync(path.join(answers, "iwgetid.out"), ssid + "\n");

  const w = await World.start({
    profile: hostileProfile(),
    env: { QUILLNET_STANDIN_ANSWERS: answers },
    replies: { "/api/app/presets": { body: JSON.stringify({ presets: [{ id: "evil", titles: { en: H(17), ru: H(17) } }] }) } },
  });
  t.after(() => w.stop());
  const page = await trappedPage(w);
  const popups = [];
  w.context.on("page", (p) => popups.push(p.url()));

  await w.connectFromPage(page);
  const text = (sel) => page.textContent(sel);

  // Home: the chip.
  await page.click("#rotateBtn");
  await w.waitState((s) => s.selected_server === H(1), 15000, "the hostile exit");
  await page.waitForFunction((t) => document.querySelector("#chipTag").textContent === t, H(1));

  // Servers: the rows, then Xray with its hostile labels and the note naming one.
  await page.click("#navSrv");
  await page.waitForFunction((t) => [...document.querySelectorAll("#srvList .srv b")].some((b) => b.textContent === t), H(2));
  await page.click("#coreXr");
  await w.waitState((s) => s.active_core === "xray" && s.running === true, 20000, "Xray");
  await page.waitForFunction((t) => document.querySelector("#srvList").textContent.includes(t), H(4));
  await page.click("#navHome");
  await page.click("#rotateBtn");
  await page.click("#navSrv");
  await page.waitForFunction((t) => document.querySelector("#srvNote").textContent.includes(t), H(3));
  assert.ok((await text("#chipSub")).includes(H(3)));

  // Account: the device, the loyalty line, the renewal buttons and the renewal dialog.
  await page.click("#navAcc");
  const dev = await text("#devList");
  for (const n of [5, 6, 7]) assert.ok(dev.includes(H(n)), `device text ${n}`);
  assert.ok((await text("#loyalLine")).includes(H(8)));
  assert.ok((await text("#cancelRenewBtn")).includes(H(9)));
  assert.ok((await text("#yearBtn")).includes(H(10)));
  await page.click("#renewBtn");
  await page.waitForSelector("#renewDlg[open]");
  assert.equal(await text("#renNotice"), H(11));
  const periods = await text("#renPeriods");
  assert.ok(periods.includes(H(12)) && periods.includes(H(13)));
  await page.click("#renewDlg [data-close]");

  // Settings: the preset title, the Wi-Fi name, and names the user types.
  await page.click("#navSet");
  assert.ok((await text("#presetTags")).includes(H(17)));
  await page.waitForFunction((t) => document.querySelector("#ssidLine").textContent.includes(t), ssid);
  await page.click("#wifiCur");
  await w.waitState((s) => JSON.stringify(s.trusted_wifi) === JSON.stringify([ssid]), 10000, "the hostile network");
  await page.fill("#wifiInp", H(18));
  await page.press("#wifiInp", "Enter");
  await page.fill("#appInp", H(19));
  await page.press("#appInp", "Enter");
  await page.waitForFunction((t) => document.querySelector("#wifiTags").textContent.includes(t), H(18));
  await page.waitForFunction((t) => document.querySelector("#appTags").textContent.includes(t), H(19));
  assert.ok((await text("#wifiTags")).includes(ssid));

  // Addresses that are script are not opened: the click asks for no window (the page asks
  // while it handles the click, so the list is complete once the click is done), while a web
  // address is.
  await page.click("#tgBtn");
  assert.deepEqual(await page.evaluate(() => window.__opened), []);
  assert.deepEqual(popups, []);
  const [sup] = await Promise.all([page.waitForEvent("popup"), page.click("#supBtn")]);
  await sup.waitForLoadState("domcontentloaded").catch(() => {});
  await sup.close();
  assert.deepEqual(await page.evaluate(() => window.__opened.map((u) => new URL(u).protocol)), ["https:"]);

  await assertNothingRan(page);
  assert.deepEqual(w.pageErrors, []);
});

test("a hostile error from the service shows as text in the error line", async (t) => {
  const w = await World.start();
  t.after(() => w.stop());
  w.service.onJson("/api/app/config/refused-token", { error: H(20) }, 400);
  const page = await trappedPage(w);
  await page.fill("#tok", "refused-token");
  await page.click("#powerBtn");
  await page.waitForFunction((t) => document.querySelector("#errLine").textContent.includes(t), H(20));
  await page.waitForSelector("#pill.off");
  await assertNothingRan(page);
  assert.deepEqual(w.pageErrors, []);
});
