"use strict";
// The page's languages in the browser: every language chosen in Settings reaches the
// program, turns the writing direction and re-labels the whole page (Account, the renewal
// dialog and the device list included) with no key name, placeholder or "undefined" left
// on it. Screenshots of the four tabs in Russian, English and Arabic go to PAGE_SHOTS.

const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const vm = require("node:vm");
const { World, makeProfile } = require("./harness");

const LANGS = ["ru", "en", "fa", "zh", "tr", "es", "de", "ar", "pt", "fr", "id", "hi", "vi", "uz"];
const RTL = ["fa", "ar"];
const SHOTS = ["ru", "en", "ar"];
const TABS = [
  ["home", "#navHome"],
  ["servers", "#navSrv"],
  ["account", "#navAcc"],
  ["settings", "#navSet"],
];

// The language tables as the page holds them.
const I18N = (() => {
  const ctx = { I18N: {} };
  vm.createContext(ctx);
  const dir = path.join(__dirname, "..", "..", "ui", "src", "i18n");
  for (const l of LANGS) vm.runInContext(fs.readFileSync(path.join(dir, l + ".js"), "utf8"), ctx);
  return ctx.I18N;
})();
const KEYS = Object.keys(I18N.ru);

const profile = makeProfile({
  extra: {
    status: "active",
    days_left: 2,
    expire_ts: 1767268800,
    devices_limit: 3,
    bound_devices: [{ hwid: "aaaa1111bbbb2222", app: "", os: "linux" }],
    pricing: {
      periods: [{ days: 30, title: "1 месяц", prices: { 1: 199 } }],
      devices: [1, 2],
      current_devices: 1,
      pay_base: "https://pay.example.test/pay?u=1",
    },
  },
});

// Everything the page shows or announces, hidden tabs and the dialogs included: text
// nodes, placeholders, tooltips and labels.
function pageTexts() {
  const out = [];
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    if (n.parentElement.closest("script,style")) continue;
    const t = n.textContent.trim();
    if (t) out.push(t);
  }
  for (const e of document.querySelectorAll("[placeholder],[title],[aria-label]")) {
    for (const a of ["placeholder", "title", "aria-label"]) if (e.hasAttribute(a)) out.push(e.getAttribute(a));
  }
  return out;
}

test("every language relabels the page, reaches the program and sets the direction", async (t) => {
  const w = await World.start({ state: { token: "page-token", lang: "ru" }, profile });
  t.after(() => w.stop());
  await w.post("/api/connect", { token: "page-token" });
  await w.waitState((s) => s.running === true, 20000, "a connection");
  const page = await w.openPage();
  await page.waitForFunction(() => document.querySelector("#devList .dev"));
  const shots = process.env.PAGE_SHOTS;
  if (shots) fs.mkdirSync(shots, { recursive: true });

  const names = ["🇷🇺 Русский", "🇬🇧 English", "🇮🇷 فارسی", "🇨🇳 中文", "🇹🇷 Türkçe", "🇪🇸 Español", "🇩🇪 Deutsch",
    "🇸🇦 العربية", "🇧🇷 Português", "🇫🇷 Français", "🇮🇩 Indonesia", "🇮🇳 हिन्दी", "🇻🇳 Tiếng Việt", "🇺🇿 Oʻzbekcha"];
  assert.deepEqual(
    await page.$$eval("#langSel option", (os) => os.map((o) => [o.value, o.textContent])),
    LANGS.map((l, i) => [l, names[i]]),
  );

  for (const lang of LANGS) {
    await page.click("#navSet");
    await page.selectOption("#langSel", lang);
    await page.waitForFunction((l) => document.documentElement.lang === l, lang);
    assert.equal((await w.state()).lang, lang);
    assert.equal(w.savedState().lang, lang);
    assert.equal(await page.getAttribute("html", "dir"), RTL.includes(lang) ? "rtl" : "ltr", lang);

    // The dialog's texts are written when it opens.
    await page.click("#navAcc");
    await page.click("#renewBtn");
    const seen = await page.evaluate(pageTexts);
    await page.click("#renewDlg [data-close]");

    const raw = seen.filter((s) => KEYS.includes(s) || /undefined|null|NaN|\{bot\}|\{site\}/.test(s));
    assert.deepEqual(raw, [], `${lang}: texts left raw`);

    // Each labelled element carries its text in this language, or the English one where
    // the language has none.
    // (A button busy with its own work, such as a ping run, keeps its working text.)
    const labels = await page.$$eval("[data-k]", (es) =>
      es.filter((e) => !e.disabled && !e.dataset.hold).map((e) => [e.dataset.k, e.textContent]));
    for (const [key, text] of labels) {
      const want = I18N[lang][key] || I18N.en[key];
      if (want.includes("{")) continue;  // the bot's name is put in by the page
      assert.equal(text, want, `${lang}: ${key}`);
    }
    const dynamic = await page.evaluate(() => [
      document.getElementById("daysLine").textContent,
      document.querySelector("#devList b").textContent,
      document.querySelector("#devList .errtxt").textContent,
      document.getElementById("payBtn").textContent,
      document.getElementById("pill").textContent,
    ]);
    const L = (k) => I18N[lang][k] || I18N.en[k];
    assert.deepEqual(
      dynamic,
      [
        `${L("leftD")} 2 ${L("dUnit")}`,
        `${L("devDef")} · linux`,
        L("unlink"),
        `${L("pay")} 199 ₽ · 1 ${L("devShort")}`,
        L("on"),
      ],
      lang,
    );

    if (shots && SHOTS.includes(lang)) {
      // Shot in a window as tall as the tab, so the floating navigation bar and the fixed
      // background sit where they do at the end of a scrolled page.
      for (const [name, nav] of TABS) {
        await page.click(nav);
        const height = await page.evaluate(() => document.documentElement.scrollHeight);
        await page.setViewportSize({ width: 1100, height });
        await page.screenshot({ path: path.join(shots, `${lang}-${name}.png`) });
        await page.setViewportSize({ width: 1100, height: 900 });
      }
    }
  }

  // Languages without texts of their own for the scenario buttons show the English ones.
  await page.click("#navSet");
  await page.selectOption("#langSel", "de");
  await page.waitForFunction(() => document.documentElement.lang === "de");
  assert.deepEqual(
    await page.$$eval("[data-scenario]", (bs) => bs.map((b) => b.textContent)),
    ["🚀 Balance", "🤖 AI Only", "🎬 YouTube 4K", "🥷 Stealth DPI"],
  );

  // The choice is the program's: a reloaded page comes back in it.
  await page.selectOption("#langSel", "ar");
  await w.waitState((s) => s.lang === "ar");
  await page.reload();
  await page.waitForFunction(() => document.documentElement.lang === "ar" && document.documentElement.dir === "rtl");
  assert.equal(await page.inputValue("#langSel"), "ar");
  assert.deepEqual(w.pageErrors, []);
});

test("a saved language the page does not speak gives way to the browser's", async (t) => {
  // Chromium here speaks American English.
  const w = await World.start({ state: { token: "page-token", lang: "ja" }, profile: makeProfile({ extra: { status: "active", days_left: 5 } }) });
  t.after(() => w.stop());
  const page = await w.openPage();
  await page.waitForFunction(() => document.getElementById("msDays").textContent === "5");
  assert.equal(await page.getAttribute("html", "lang"), "en");
  assert.equal(await page.getAttribute("html", "dir"), "ltr");
  assert.equal(await page.inputValue("#langSel"), "en");
  assert.equal(await page.textContent("#statusLine"), I18N.en.off);
  assert.deepEqual(w.pageErrors, []);
});

// In a right-to-left page the texts kept in Russian read left to right, yet line up on the
// right like the Arabic ones around them.
test("in Arabic, Russian texts keep their own order and line up with the page", async (t) => {
  const w = await World.start({ state: { token: "page-token", lang: "ar" }, profile });
  t.after(() => w.stop());
  const page = await w.openPage();
  await page.waitForFunction(() => document.documentElement.dir === "rtl");
  await page.click("#navSet");
  const measured = await page.evaluate(() => {
    const find = (sel, text) => [...document.querySelectorAll(sel)].find((e) => e.textContent.trim() === text);
    // Gaps between the text and the content box's two sides, and whether the first word of
    // the text is drawn left of the last one.
    const measure = (e) => {
      const text = e.firstChild;
      const r = document.createRange();
      r.selectNodeContents(e);
      const t = r.getBoundingClientRect();
      const b = e.getBoundingClientRect();
      const cs = getComputedStyle(e);
      const word = (from, to) => {
        const w = document.createRange();
        w.setStart(text, from);
        w.setEnd(text, to);
        return w.getBoundingClientRect().left;
      };
      const s = text.textContent;
      return {
        left: Math.round(t.left - b.left - parseFloat(cs.paddingLeft)),
        right: Math.round(b.right - parseFloat(cs.paddingRight) - t.right),
        ownOrder: word(0, s.indexOf(" ")) < word(s.lastIndexOf(" ") + 1, s.length),
      };
    };
    return {
      wifi: measure(find("h2", "📶 Доверенные Wi-Fi")),
      presets: measure(find(".hint", "Пресеты в 1 тап:")),
      arabic: measure(document.querySelector("h2[data-k=hSplit]")),
    };
  });
  for (const [name, m] of Object.entries(measured)) {
    assert.ok(Math.abs(m.right) <= 1, `${name} ends ${m.right} px before the right edge: ${JSON.stringify(m)}`);
    assert.ok(m.left > 40, `${name} starts at the left edge: ${JSON.stringify(m)}`);
  }
  assert.equal(measured.wifi.ownOrder, true, "a Russian heading reads left to right");
  assert.equal(measured.presets.ownOrder, true, "a Russian caption reads left to right");
  assert.equal(measured.arabic.ownOrder, false, "an Arabic heading reads right to left");
  assert.deepEqual(w.pageErrors, []);
});
