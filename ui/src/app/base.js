// The control page's behaviour, in the files of this folder, runs after i18n/*.js (which fill
// I18N) and format.js (pure helpers), all inside one function: the files share one scope, in
// the order cmake/assemble_page.cmake lists them. This one comes first: the build's
// addresses, the page's state and the small helpers every other file uses.
//
// The page keeps nothing of its own beyond the view: it renders the program's state snapshot
// and sends every action to the control API. Nothing that comes from the program or the
// service is ever parsed as markup: labels, tags, names, notices and messages go in as text
// (textContent, value, attributes), and the one piece of service markup (the breach check's
// reply) is reduced to plain text first.

// Addresses that are settings of the build, filled in when the page is put together.
const BOT_URL = "@BOT_URL@";
const API_BASE = "@API_BASE@";
const PAIR_URL = "@PAIR_URL@";
const FAMILY_DNS = "@RESOLVER_FAMILY@";
const BOT_NAME = "@" + BOT_URL.replace(/\/+$/, "").split("/").pop();

// Everything the page remembers between events, in one place; each file reads and writes the
// fields it needs here rather than keeping variables of its own.
const ui = {
  // The last snapshot drawn, and the token the program wants back with every change.
  snapshot: {},
  csrf: "",
  // The tunnel as the snapshot says, and since when it is shown up (for the uptime).
  running: false,
  connectedAt: 0,
  // A change of the connection is on its way: the page shows it and does not poll.
  busy: false,
  // The page's language: the snapshot's, the profile's or the browser's.
  lang: "",
  // Quit was pressed: the page draws nothing more and asks nothing more.
  stopped: false,

  // The poll loop: ticks so far (a disconnected page polls every third), whether a poll is
  // out, and how many failed in a row; `down` once the program is taken for gone.
  tick: 0,
  polling: false,
  failedPolls: 0,
  down: false,
  // Changes sent whose replies have not been drawn yet: polls meanwhile are not drawn.
  changesInFlight: 0,
  // Request numbers, in the order sent: the last one given, the last poll drawn, the last
  // action drawn (see current() in api.js).
  reqSeq: 0,
  shownSeq: 0,
  actionSeq: 0,

  // List edits queued one after another, and the reply of the last one while more wait.
  listEdits: Promise.resolve(),
  listBase: null,

  // Home: whether the token card moved to Settings, the speeds of the last samples (the
  // sparkline), the Telegram address of the profile.
  tokMoved: false,
  sparkHist: [],
  tgUrl: BOT_URL,
  // The ad-block and family switches flipped while disconnected: the program learns them
  // only with a connect, so until then the page keeps the user's positions instead of the
  // saved ones.
  modesHeld: false,
  // The running pairing's poll timer (0: none).
  pairTimer: 0,

  // Servers: ping results by tag, what the list was last drawn from, which list of servers
  // its rows were made for (a new one fades in), and the list drawn in part (vlist.js).
  pings: {},
  lastSrvKey: "",
  srvListKey: "",
  srvRows: null,

  // The renewal dialog's choice: devices and days.
  renewDev: 1,
  renewDays: 0,
};

const $ = (id) => document.getElementById(id);
const str = (v) => (typeof v === "string" ? v : "");
const num = (v) => (typeof v === "number" && Number.isFinite(v) ? v : 0);
const arr = (v) => (Array.isArray(v) ? v : []);
const rec = (v) => (v && typeof v === "object" && !Array.isArray(v) ? v : {});
const strList = (v) => arr(v).filter((x) => typeof x === "string");
const without = (list, i) => list.filter((_, j) => j !== i);
const L = (key) => lookupText(I18N, ui.lang, key).replace(/{bot}/g, BOT_NAME).replace(/{site}/g, PAIR_URL);

function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined) e.textContent = text;
  return e;
}
function button(cls, text, onClick) {
  const b = el("button", cls, text);
  b.type = "button";
  b.addEventListener("click", onClick);
  return b;
}
// The page draws every snapshot in full, once a second. What it writes into the document is
// written only when it changes: screen readers could read a rewritten text out again, and
// even an unchanged text or attribute, written again, makes the browser work out the page's
// style anew.
const show = (id, on) => {
  const e = $(id);
  if (e.hidden !== !on) e.hidden = !on;
};
function setText(e, t) {
  if (e.textContent !== t) e.textContent = t;
}
function setAttr(e, name, value) {
  if (e.getAttribute(name) !== value) e.setAttribute(name, value);
}
function setClass(e, c) {
  if (e.className !== c) e.className = c;
}

function on(id, fn) {
  $(id).addEventListener("click", fn);
}
function onChange(id, fn) {
  $(id).addEventListener("change", fn);
}
function onEnter(id, fn) {
  $(id).addEventListener("keydown", (e) => { if (e.key === "Enter") fn(); });
}

const tokenInput = () => $("tok").value;
const profile = () => (ui.snapshot.profile && typeof ui.snapshot.profile === "object" ? ui.snapshot.profile : null);
const coreName = (s) => (str(s.active_core) === "xray" ? "Xray" : "sing-box");
