// Pure helpers of the page: no DOM, no network, no page state. tests/page/page_check.js
// runs them under Node.

const SUPPORTED_LANGS = [
  { code: "ru", name: "🇷🇺 Русский" },
  { code: "en", name: "🇬🇧 English" },
  { code: "fa", name: "🇮🇷 فارسی", rtl: true },
  { code: "zh", name: "🇨🇳 中文" },
  { code: "tr", name: "🇹🇷 Türkçe" },
  { code: "es", name: "🇪🇸 Español" },
  { code: "de", name: "🇩🇪 Deutsch" },
  { code: "ar", name: "🇸🇦 العربية", rtl: true },
  { code: "pt", name: "🇧🇷 Português" },
  { code: "fr", name: "🇫🇷 Français" },
  { code: "id", name: "🇮🇩 Indonesia" },
  { code: "hi", name: "🇮🇳 हिन्दी" },
  { code: "vi", name: "🇻🇳 Tiếng Việt" },
  { code: "uz", name: "🇺🇿 Oʻzbekcha" },
];
const isSupportedLang = (code) => SUPPORTED_LANGS.some((l) => l.code === code);
const isRtlLang = (code) => SUPPORTED_LANGS.some((l) => l.code === code && l.rtl);

// The page's language for a browser language tag such as "uk-UA".
function langFromTag(tag) {
  const c = String(tag || "ru").toLowerCase().slice(0, 2);
  if (isSupportedLang(c)) return c;
  if (c === "be" || c === "uk" || c === "kk") return "ru";
  return "en";
}

// A text of the table: the language's own, else English, else Russian, else the key.
function lookupText(tables, lang, key) {
  for (const code of [lang, "en", "ru"]) {
    const t = tables[code] && tables[code][key];
    if (typeof t === "string" && t !== "") return t;
  }
  return key;
}

const isNum = (v) => typeof v === "number" && Number.isFinite(v);

function fmtBytes(v) {
  const units = ["B", "KB", "MB", "GB", "TB"];
  let n = isNum(v) ? v : 0;
  let u = 0;
  while (n >= 1024 && u < units.length - 1) {
    n /= 1024;
    u++;
  }
  const shown = u === 0 ? String(n) : n < 10 ? n.toFixed(1) : String(Math.round(n));
  return shown + " " + units[u];
}

// hh:mm:ss of a duration in milliseconds; hours may take more than two digits.
function fmtClock(ms) {
  const s = Math.max(0, Math.floor(ms / 1000));
  const two = (n) => String(n).padStart(2, "0");
  return two(Math.floor(s / 3600)) + ":" + two(Math.floor(s / 60) % 60) + ":" + two(s % 60);
}

// How a latency of the ping run is shown: the class of its colour and its text (the text
// of "offline" is the caller's, since it depends on the language).
function pingLook(v) {
  if (!isNum(v)) return null;
  if (v > 0) return { cls: v < 150 ? "good" : v < 400 ? "mid" : "bad", text: v + " ms" };
  if (v === -1) return { cls: "bad", text: null };
  if (v === -2) return { cls: "neutral", text: "UDP" };
  return null;
}

function loadCircle(pct) {
  return pct < 45 ? "🟢" : pct < 75 ? "🟡" : "🔴";
}

// Load of a server in percent, or null: by its own tag, else by the region its name names.
function nodeLoadPct(tag, loads) {
  if (!loads || typeof loads !== "object") return null;
  if (Object.prototype.hasOwnProperty.call(loads, tag) && isNum(loads[tag])) return loads[tag];
  const t = String(tag).toLowerCase();
  const regions = [
    [["нидерланд", "netherland"], "nl"],
    [["росси", "russia"], "ru"],
    [["герман", "испан", "german", "spain"], "eu2"],
    [["запас", "cdn", "backup"], "backup"],
  ];
  for (const [words, key] of regions) {
    if (words.some((w) => t.includes(w))) return isNum(loads[key]) ? loads[key] : null;
  }
  return null;
}

// The sparkline's polyline points in a 240 x 34 box.
function sparkPoints(hist) {
  const scale = Math.max(1024, ...hist);
  const step = hist.length > 1 ? 240 / (hist.length - 1) : 240;
  return hist
    .map((v, i) => (i * step).toFixed(1) + "," + (34 - 3 - (v / scale) * (34 - 7)).toFixed(1))
    .join(" ");
}

const progressPct = (daysLeft) => Math.min(100, Math.round((daysLeft / 30) * 100));
const monthlyPrice = (price, days) => (isNum(price) && days > 0 ? Math.round(price / (days / 30)) : 0);

// Where the page's direct service calls go: the web cabinet's address cut before
// "/cabinet/", or the fallback (empty for the calls that need a cabinet).
function serviceBase(cabinetUrl, fallback) {
  if (typeof cabinetUrl !== "string" || cabinetUrl === "") return fallback;
  const at = cabinetUrl.indexOf("/cabinet/");
  return at < 0 ? cabinetUrl : cabinetUrl.slice(0, at);
}

// The payment address of the renewal dialog; payBase already carries a query.
function payAddress(payBase, days, devices, recurring, method) {
  let url = payBase + "&days=" + days + "&devices=" + devices;
  if (recurring) url += "&recurring=1";
  if (method) url += "&method=" + encodeURIComponent(method);
  return url;
}

// The local clock time of a moment in milliseconds, as hh:mm on a 24-hour clock.
function fmtHourMin(ms) {
  const d = new Date(ms);
  return String(d.getHours()).padStart(2, "0") + ":" + String(d.getMinutes()).padStart(2, "0");
}
