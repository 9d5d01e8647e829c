// Checks of the assembled control page that need no browser: its security policy matches
// what it carries, it builds no markup from data, every element the script looks up exists,
// the language tables hold their keys, and the pure helpers compute what the page shows.
// Usage: node --test page_check.js  (PAGE = the assembled document, SRC = ui/src)
"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const crypto = require("node:crypto");
const fs = require("node:fs");
const path = require("node:path");
const vm = require("node:vm");

const page = fs.readFileSync(process.env.PAGE, "utf8");
const src = process.env.SRC;
// The page's behaviour, all files of app/ together (for what they look up, not their order).
const appDir = path.join(src, "app");
const appJs = fs.readdirSync(appDir).filter((f) => f.endsWith(".js")).sort()
  .map((f) => fs.readFileSync(path.join(appDir, f), "utf8")).join("\n");
const LANGS = ["ru", "en", "fa", "zh", "tr", "es", "de", "ar", "pt", "fr", "id", "hi", "vi", "uz"];
const GROUP_A = ["scBal", "scAi", "scStr", "scDpi", "chkIp", "fixSites", "gift", "voucher", "breach", "helpBtn", "diagBtn"];
const WITHOUT_ADV = ["fa", "zh", "tr", "es", "de"];

const blocks = (tag) => [...page.matchAll(new RegExp(`<${tag}>([\\s\\S]*?)</${tag}>`, "g"))].map((m) => m[1]);
const script = blocks("script");
const style = blocks("style");
const markup = page.replace(/<script>[\s\S]*?<\/script>|<style>[\s\S]*?<\/style>/g, "");

function sandbox() {
  const ctx = { I18N: {} };
  vm.createContext(ctx);
  for (const l of LANGS) vm.runInContext(fs.readFileSync(path.join(src, "i18n", l + ".js"), "utf8"), ctx);
  // Top-level declarations of a script stay in the context's scope; expose them.
  vm.runInContext(fs.readFileSync(path.join(src, "format.js"), "utf8") +
    "\nObject.assign(globalThis, {SUPPORTED_LANGS, langFromTag, lookupText, fmtBytes, fmtClock, pingLook," +
    " loadCircle, nodeLoadPct, sparkPoints, progressPct, monthlyPrice, serviceBase, payAddress});", ctx);
  return ctx;
}
const ctx = sandbox();

test("the policy allows exactly the page's own script and style", () => {
  assert.equal(script.length, 1);
  assert.equal(style.length, 1);
  const csp = page.match(/http-equiv="Content-Security-Policy" content="([^"]*)"/)[1];
  const hash = (t) => "'sha256-" + crypto.createHash("sha256").update(t, "utf8").digest("base64") + "'";
  const directive = (name) => csp.split(";").map((d) => d.trim()).find((d) => d.startsWith(name + " "));
  assert.equal(directive("script-src"), "script-src " + hash(script[0]));
  assert.equal(directive("style-src"), "style-src " + hash(style[0]));
  assert.equal(directive("default-src"), "default-src 'none'");
  assert.doesNotMatch(csp, /unsafe/);
});

test("no markup is built from data and nothing inline escapes the policy", () => {
  assert.doesNotMatch(markup, /\son[a-z]+\s*=/i, "inline event handler");
  assert.doesNotMatch(markup, /\sstyle\s*=/i, "style attribute");
  assert.doesNotMatch(markup, /javascript:/i);
  for (const bad of [/\.innerHTML\b/, /\.outerHTML\b/, /insertAdjacentHTML/, /document\.write/, /\beval\(/, /new Function\(/, /setAttribute\(\s*"(style|on)/]) {
    assert.doesNotMatch(script[0], bad, String(bad));
  }
  assert.doesNotMatch(page, /@[A-Z_]+@/, "a placeholder was left unfilled");
});

test("every element the script looks up exists once", () => {
  const ids = [...appJs.matchAll(/(?:\$|\bon|\bonChange|\bonEnter|\bshow)\("([\w-]+)"[,)]/g)].map((m) => m[1]);
  const tabs = ["home", "servers", "account", "settings"].map((t) => "tab-" + t);
  for (const id of new Set([...ids, ...tabs])) {
    const n = (markup.match(new RegExp(`\\sid="${id}"`, "g")) || []).length;
    assert.equal(n, 1, `id "${id}" appears ${n} times`);
  }
});

test("each language holds its keys, and every key the page uses exists", () => {
  const all = Object.keys(ctx.I18N.ru);
  assert.deepEqual(Object.keys(ctx.I18N.en).sort(), [...all].sort());
  for (const l of LANGS.slice(2)) {
    const missing = GROUP_A.concat(WITHOUT_ADV.includes(l) ? ["advSum"] : []);
    assert.deepEqual(Object.keys(ctx.I18N[l]).sort(), all.filter((k) => !missing.includes(k)).sort(), l);
    for (const [k, v] of Object.entries(ctx.I18N[l])) assert.ok(typeof v === "string" && v.trim(), `${l}.${k} empty`);
  }
  const used = [
    ...[...appJs.matchAll(/\bL\("(\w+)"\)/g)].map((m) => m[1]),
    ...[...markup.matchAll(/data-k(?:ph)?="(\w+)"/g)].map((m) => m[1]),
  ];
  for (const k of new Set(used)) assert.ok(all.includes(k), `key ${k} has no text`);
  assert.deepEqual([...ctx.SUPPORTED_LANGS].map((l) => l.code), LANGS);
});

test("language choice and text lookup", () => {
  for (const [tag, want] of [["uk-UA", "ru"], ["be", "ru"], ["kk", "ru"], ["ja-JP", "en"], ["DE-de", "de"], ["", "ru"], [undefined, "ru"]]) {
    assert.equal(ctx.langFromTag(tag), want, String(tag));
  }
  const t = { ru: { a: "ра", b: "рб", c: "рв" }, en: { a: "ea", b: "" }, de: { a: "da" } };
  for (const [lang, key, want] of [["de", "a", "da"], ["de", "b", "рб"], ["fr", "a", "ea"], ["de", "c", "рв"], ["de", "zz", "zz"]]) {
    assert.equal(ctx.lookupText(t, lang, key), want, `${lang}.${key}`);
  }
  assert.equal(ctx.lookupText(ctx.I18N, "de", "scBal"), "🚀 Balance");
});

test("byte sizes, uptime and ping looks", () => {
  for (const [v, want] of [[0, "0 B"], [undefined, "0 B"], [1023, "1023 B"], [1024, "1.0 KB"], [10240, "10 KB"], [1572864, "1.5 MB"], [2 ** 50, "1024 TB"]]) {
    assert.equal(ctx.fmtBytes(v), want, String(v));
  }
  assert.equal(ctx.fmtClock(0), "00:00:00");
  assert.equal(ctx.fmtClock((100 * 3600 + 61) * 1000 + 999), "100:01:01");
  for (const [v, cls, text] of [[149, "good", "149 ms"], [150, "mid", "150 ms"], [399, "mid", "399 ms"], [400, "bad", "400 ms"], [-1, "bad", null], [-2, "neutral", "UDP"]]) {
    assert.deepEqual({ ...ctx.pingLook(v) }, { cls, text }, String(v));
  }
  assert.equal(ctx.pingLook(0), null);
  assert.equal(ctx.pingLook(undefined), null);
});

test("server loads by tag and by region", () => {
  const loads = { nl: 44, ru: 80, eu2: 45, backup: 10, "My node": 5 };
  for (const [tag, want] of [["🇳🇱 НИДЕРЛАНДЫ 1", 44], ["Russia-2", 80], ["Испания", 45], ["CDN backup", 10], ["My node", 5], ["Japan", null]]) {
    assert.equal(ctx.nodeLoadPct(tag, loads), want, tag);
  }
  assert.equal(ctx.nodeLoadPct("Russia", {}), null);
  assert.deepEqual([44, 45, 74, 75].map(ctx.loadCircle), ["🟢", "🟡", "🟡", "🔴"]);
});

test("sparkline points", () => {
  assert.equal(ctx.sparkPoints([512]), "0.0,17.5");
  assert.equal(ctx.sparkPoints([0, 0, 0]), "0.0,31.0 120.0,31.0 240.0,31.0");
  assert.equal(ctx.sparkPoints([2048, 1024]), "0.0,4.0 240.0,17.5");
});

test("account figures and service addresses", () => {
  assert.deepEqual([45, 15, 0].map(ctx.progressPct), [100, 50, 0]);
  assert.equal(ctx.monthlyPrice(1200, 90), 400);
  assert.equal(ctx.monthlyPrice(null, 90), 0);
  for (const [cab, fb, want] of [["https://s.example/cabinet/abc", "D", "https://s.example"], ["https://s.example/x", "D", "https://s.example/x"], ["", "D", "D"], [undefined, "", ""]]) {
    assert.equal(ctx.serviceBase(cab, fb), want);
  }
  assert.equal(ctx.payAddress("https://p.example/pay?u=1", 90, 3, true, "sbp"), "https://p.example/pay?u=1&days=90&devices=3&recurring=1&method=sbp");
  assert.equal(ctx.payAddress("https://p.example/pay?u=1", 30, 1, false), "https://p.example/pay?u=1&days=30&devices=1");
});
