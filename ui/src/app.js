// The control page's behaviour. It runs after i18n/*.js (which fill I18N) and format.js
// (pure helpers), inside one function. The page keeps nothing of its own beyond the view:
// it renders the program's state snapshot and sends every action to the control API.
//
// Nothing that comes from the program or the service is ever parsed as markup here: labels,
// tags, names, notices and messages go in as text (textContent, value, attributes), and the
// one piece of service markup (the breach check's reply) is reduced to plain text first.

// Addresses that are settings of the build, filled in when the page is put together.
const BOT_URL = "@BOT_URL@";
const API_BASE = "@API_BASE@";
const PAIR_URL = "@PAIR_URL@";
const FAMILY_DNS = "@RESOLVER_FAMILY@";
const BOT_NAME = "@" + BOT_URL.replace(/\/+$/, "").split("/").pop();

const QUICK_APPS = {
  windows: ["qbittorrent.exe", "uTorrent.exe", "steam.exe", "EpicGamesLauncher.exe", "browser.exe"],
  linux: ["qbittorrent", "transmission-gtk", "steam", "discord", "firefox"],
};
const QUICK_DOMAINS = ["youtube.com", "discord.com", "instagram.com", "chatgpt.com", "spotify.com"];
const NET_SWITCHES = [
  ["tun_mode", "tunChk"], ["kill_switch", "ksChk"], ["fake_dns", "fdnsChk"],
  ["lan_bypass", "lanChk"], ["auto_heal", "healChk"], ["stealth_mode", "stealthChk"],
  ["traffic_padding", "padChk"], ["smart_multi_region", "multiRegChk"],
  ["block_gambling", "gambleChk"], ["safe_search", "safeSearchChk"],
];

let csrf = "";
let state = {};
let running = false;
let busy = false;
let curLang = "";
let pings = {};
let connectedAt = 0;
let tick = 0;
let tgUrl = BOT_URL;
let lastSrvKey = "";
let tokMoved = false;
let sparkHist = [];
let pairTimer = 0;
let renewDev = 1;
let renewDays = 0;
let stopped = false;
// The ad-block and family switches flipped while disconnected: the program learns them only
// with a connect, so until then the page keeps the user's positions instead of the saved ones.
let modesHeld = false;

// Snapshots may come back out of order: a poll sent just before the user's action can be
// answered after the action's own reply, and drawing it would put a flipped switch back for
// a while. Every request is numbered in the order sent; a poll is drawn only when it was sent
// after the last drawn reply arrived (the program had already answered that one), and an
// action's reply only when no action sent after it has been drawn.
let reqSeq = 0;
let shownSeq = 0;
let actionSeq = 0;
const replyOf = new WeakMap();  // reply record -> {sent, poll}

// A program that stopped answering (ended, killed, crashed) is said so after a few polls fail
// in a row; the page keeps asking every second and comes back by itself.
const DOWN_AFTER = 3;
const POLL_LIMIT_MS = 5000;
let polling = false;
let changesInFlight = 0;
let failedPolls = 0;
let down = false;
// What the program must answer for; none of it works while it is gone.
const NEEDS_PROGRAM = "#powerBtn, input[type=checkbox], #langSel, [data-pause], [data-scenario], #rotateBtn";

const $ = (id) => document.getElementById(id);
const str = (v) => (typeof v === "string" ? v : "");
const num = (v) => (typeof v === "number" && Number.isFinite(v) ? v : 0);
const arr = (v) => (Array.isArray(v) ? v : []);
const rec = (v) => (v && typeof v === "object" && !Array.isArray(v) ? v : {});
const L = (key) => lookupText(I18N, curLang, key).replace(/{bot}/g, BOT_NAME).replace(/{site}/g, PAIR_URL);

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
const show = (id, on) => { $(id).hidden = !on; };
// Texts that screen readers announce (live regions, alerts) are written only when they change:
// rewriting the same words on every poll could make them be read out again each time.
function setText(e, t) {
  if (e.textContent !== t) e.textContent = t;
}
function setClass(e, c) {
  if (e.className !== c) e.className = c;
}
const tokenInput = () => $("tok").value;
const profile = () => (state.profile && typeof state.profile === "object" ? state.profile : null);

// ---- Calls to the control API ----

async function apiPost(path, payload) {
  const sent = ++reqSeq;
  const r = await fetch(path, {
    method: "POST",
    headers: { "Content-Type": "application/json", "X-CSRF-Token": csrf },
    body: JSON.stringify(payload || {}),
  });
  const reply = await r.json();
  if (reply && typeof reply === "object") replyOf.set(reply, { sent, poll: false });
  return reply;
}
async function apiGet(path) {
  const r = await fetch(path, { headers: { "X-CSRF-Token": csrf }, cache: "no-store" });
  return r.json();
}
// Actions that answer with a snapshot render it. A failure draws the last snapshot again, so a
// switch the user flipped goes back to the position the program still holds.
async function postRender(path, payload) {
  // Until its reply is drawn, a poll answer may still predate the change: it is not drawn.
  changesInFlight++;
  let reply = state;
  try {
    reply = await apiPost(path, payload);
  } catch (e) {
    reply = state;
  } finally {
    changesInFlight--;
  }
  render(reply);
}

// Addresses from the profile are opened only when they are web or Telegram links.
const isOpenable = (url) => /^(https?:\/\/|tg:\/\/)/i.test(url);

function openExternal(url) {
  const target = url || BOT_URL;
  if (isOpenable(target)) window.open(target, "_blank", "noopener");
}

// ---- State loop ----

async function fetchState() {
  // One poll at a time: a program slow to answer is not asked again and again meanwhile.
  if (polling) return;
  polling = true;
  const sent = ++reqSeq;
  let s;
  try {
    const r = await fetch("/api/state", { cache: "no-store", signal: AbortSignal.timeout(POLL_LIMIT_MS) });
    s = await r.json();
  } catch (e) {
    polling = false;
    // Not answered, refused or not a snapshot: the next tick tries again.
    failedPolls++;
    if (failedPolls >= DOWN_AFTER && !down) {
      down = true;
      render(state);
    }
    return;
  }
  polling = false;
  failedPolls = 0;
  down = false;
  if (!s || typeof s !== "object" || Array.isArray(s)) s = state;
  else replyOf.set(s, { sent, poll: true });
  render(s);
}

function onTick() {
  if (stopped || document.visibilityState === "hidden") return;
  tick++;
  // After a failed poll the page asks every second, to notice a gone program (and its
  // return) quickly.
  if (!busy && (running || failedPolls > 0 || tick % 3 === 0)) fetchState();
  if (running && !busy && !down) $("subStatus").textContent = uptimeText();
}

// A hidden page does not poll; shown again, it asks at once.
document.addEventListener("visibilitychange", () => {
  if (document.visibilityState === "visible" && !stopped && !busy) fetchState();
});

const uptimeText = () => (connectedAt ? L("uptime") + " " + fmtClock(Date.now() - connectedAt) : "");

// ---- Language ----

function detectBrowserLang() {
  return langFromTag(navigator.language);
}

function applyLang(code) {
  curLang = isSupportedLang(code) ? code : detectBrowserLang();
  document.documentElement.lang = curLang;
  document.documentElement.dir = isRtlLang(curLang) ? "rtl" : "ltr";
  if ($("langSel").value !== curLang) $("langSel").value = curLang;
  for (const e of document.querySelectorAll("[data-k]")) {
    // A button busy with its own work ("Checking…", "…") or showing a short confirmation
    // keeps that text; it takes its label back when the work ends.
    if (e.disabled || e.dataset.hold) continue;
    // Runs with every snapshot: writing an unchanged text would still cost a relayout.
    const t = L(e.dataset.k);
    if (e.textContent !== t) e.textContent = t;
  }
  for (const e of document.querySelectorAll("[data-kph]")) {
    const t = L(e.dataset.kph);
    if (e.placeholder !== t) {
      e.placeholder = t;
      e.setAttribute("aria-label", t);
    }
  }
  $("paidTxt").textContent = L("paid").replace(/^🔄\s*/, "");
  if (!$("pairBox").hidden && $("pairHint").dataset.expired !== "1") $("pairHint").textContent = L("pairHint");
  $("autoLbl").textContent = L("autoStart") + (str(state.os) === "linux" ? "Linux" : "Windows");
  $("autoChk").title = L("autoSys");
}

// ---- Rendering ----

// Whether a reply may be drawn: nothing newer is on screen. A reply that may not is
// replaced by the snapshot already shown (the look still follows busy and the clock).
function current(s) {
  const origin = replyOf.get(s);
  if (!origin) return s;
  replyOf.delete(s);
  if (origin.poll) {
    if (origin.sent < shownSeq || changesInFlight > 0) return state;
    shownSeq = origin.sent;
  } else {
    if (origin.sent < actionSeq) return state;
    actionSeq = origin.sent;
    shownSeq = ++reqSeq;
  }
  return s;
}

function render(reply) {
  if (stopped || !reply || typeof reply !== "object" || Array.isArray(reply)) return;
  const s = current(reply);
  state = s;
  if (typeof s.csrf === "string" && s.csrf) csrf = s.csrf;
  const prof = profile();
  applyLang(str(s.lang) || str(prof && prof.lang) || detectBrowserLang());

  running = s.running === true;
  // The tunnel as shown: a program that does not answer shows none.
  const live = running && !down;
  if (live && !connectedAt) connectedAt = Date.now();
  if (!live) connectedAt = 0;

  const token = str(s.token);
  if (tokenInput() === "" && token) $("tok").value = token;
  if (token && !tokMoved) moveTokenCard();

  renderSwitches(s);

  const pausedUntil = num(s.paused_until);
  const paused = !running && !down && pausedUntil > 0 && pausedUntil * 1000 > Date.now();
  show("pauseRow", live);
  show("resumeRow", paused);
  for (const e of document.querySelectorAll(NEEDS_PROGRAM)) if (e.disabled !== down) e.disabled = down;

  const version = str(s.version);
  if (version) $("verBadge").textContent = "v" + version;
  $("verLine").textContent = "Quillnet " + version + " · " + L("coreLbl") + " " + coreName(s);

  const look = down ? "down" : busy ? "busy" : running ? "on" : paused ? "paused" : "off";
  const [pillKey, lineKey] = LOOKS[look];
  setClass($("power"), "power " + (look === "busy" || look === "on" ? look : "off"));
  setClass($("pill"), "pill " + look);
  setText($("pill"), L(pillKey));
  setText($("statusLine"), L(lineKey));
  setClass($("statusLine"), "status-line " + look);
  if (!busy) {
    setText($("subStatus"),
      down ? L("appDownSub")
        : running ? uptimeText()
        // The clock time is kept whole inside a right-to-left sentence.
        : paused ? L("pausedTill").replace("{time}", "\u2068" + fmtHourMin(pausedUntil * 1000) + "\u2069")
        : token ? L("tap") : L("paste"));
  }
  setText($("errLine"), str(s.error));

  renderServerChip(s);
  renderCore(s);
  if (prof) renderAccount(s, prof);
  else renderNoProfile();
  renderSplit(s);
  renderPresets(s);
  renderWifi(s);
  renderTraffic(s, live);

  setText($("updMsg"), str(s.update_msg));
  setText($("srvNote"), str(s.note));
  const upd = rec(s.update);
  if (upd.available === true) {
    $("updText").textContent = L("updAvail") + " " + str(upd.latest) + " (" + L("updYou") + " " + str(upd.current) + ")";
    show("updBar", true);
  }
}

// Texts of each look: the status pill's and the status line's.
const LOOKS = {
  down: ["appOff", "appDown"],
  busy: ["busy", "busy2"],
  on: ["on", "conn"],
  paused: ["pausedSt", "pausedSt"],
  off: ["off", "off"],
};

const coreName = (s) => (str(s.active_core) === "xray" ? "Xray" : "sing-box");

function moveTokenCard() {
  tokMoved = true;
  const card = $("tokCard");
  card.classList.add("bare");
  $("subSlot").append(card);
}

function renderSwitches(s) {
  const set = (id, on) => { $(id).checked = on; };
  if (!modesHeld) {
    set("ab", s.adblock === true);
    set("fs", s.family_safe === true);
  }
  set("ruByp", s.ru_bypass !== false);
  set("healChk", s.auto_heal !== false);
  set("autoChk", s.autostart === true);
  set("autoUpd", s.auto_update !== false);
  set("multiRegChk", s.smart_multi_region !== false);
  set("gambleChk", s.block_gambling === true);
  set("safeSearchChk", s.safe_search === true);
  set("tunChk", s.tun_mode === true);
  set("ksChk", s.kill_switch === true);
  set("fdnsChk", s.fake_dns === true);
  set("lanChk", s.lan_bypass !== false);
  set("stealthChk", s.stealth_mode === true);
  set("padChk", s.traffic_padding === true);
  set("betaChk", str(s.update_channel) === "beta");
  set("untrustedChk", s.auto_connect_untrusted === true);
}

function servers(s) {
  return arr(s.servers).filter((n) => n && typeof n === "object");
}
function selectedTag(s) {
  const list = servers(s);
  return str(s.selected_server) || (list.length ? str(list[0].tag) : "");
}

function renderServerChip(s) {
  const list = servers(s);
  const sel = selectedTag(s);
  const cur = list.find((n) => str(n.tag) === sel) || list[0];
  show("srvChip", list.length > 0);
  show("rotateBtn", list.length > 1);
  if (cur) {
    $("chipTag").textContent = str(cur.tag);
    $("chipSub").textContent =
      (str(cur.label) || str(cur.type) || L("bestSrv")) + (str(s.active_core) === "xray" ? " · Xray" : "");
  }
  renderServers(s);
}

function renderServers(s) {
  const list = servers(s);
  const sel = selectedTag(s);
  const loads = rec(rec(profile()).server_loads);
  const key = JSON.stringify([list.map((n) => str(n.tag)), sel, pings, loads, str(s.active_core), curLang]);
  if (key === lastSrvKey) return;
  lastSrvKey = key;
  rebuild($("srvList"), (box) => buildServers(box, list, sel, loads));
}

function buildServers(box, list, sel, loads) {
  if (!list.length) {
    box.append(el("div", "hint center", L("needSrv")));
    return;
  }
  list.forEach((n, i) => {
    const tag = str(n.tag);
    const row = button("srv" + (tag === sel ? " sel" : ""), undefined, () => chooseServer(tag));
    row.dataset.key = tag;
    row.style.animationDelay = i * 30 + "ms";
    row.setAttribute("aria-pressed", String(tag === sel));
    const main = el("span", "srv-main");
    main.append(el("b", "", tag));
    let badge = str(n.label) || str(n.type);
    const load = n.is_auto === true ? null : nodeLoadPct(tag, loads);
    if (load !== null) badge += " · " + loadCircle(load) + " " + load + "%";
    if (badge) main.append(el("span", "tagb", badge));
    const cell = el("span", "ping");
    if (n.is_auto === true) {
      cell.textContent = L("autoTag");
      cell.classList.add("neutral");
    } else {
      const p = pingLook(pings[tag]);
      if (p) {
        cell.textContent = p.text === null ? L("pingNo") : p.text;
        cell.classList.add(p.cls);
      }
    }
    row.append(main, cell);
    box.append(row);
  });
}

function renderCore(s) {
  const core = str(s.core) || "singbox";
  $("coreSb").setAttribute("aria-pressed", String(core !== "xray"));
  $("coreXr").setAttribute("aria-pressed", String(core === "xray"));
  const xrayOut = arr(rec(profile()).xray_outbounds);
  $("coreHint").textContent =
    core === "xray" && !xrayOut.length ? "Xray -> sing-box fallback"
      : core === "xray" ? "Xray: VLESS Reality, XHTTP (XMUX), gRPC, WebSocket + Auto leastPing."
      : "sing-box: VLESS Reality, AnyTLS, Hysteria2, TUIC, ShadowTLS, WireGuard.";
}

function renderTraffic(s, live) {
  show("trafficBlock", live);
  if (!live) {
    sparkHist = [];
    return;
  }
  const t = rec(s.traffic);
  const down = num(t.down_speed), up = num(t.up_speed);
  $("downSpd").textContent = fmtBytes(down) + "/s";
  $("upSpd").textContent = fmtBytes(up) + "/s";
  // The amount keeps its own direction inside a right-to-left caption ("0 B", not "B 0").
  $("downTot").textContent = L("dIn") + " · \u2068" + fmtBytes(t.down) + "\u2069";
  $("upTot").textContent = L("dOut") + " · \u2068" + fmtBytes(t.up) + "\u2069";
  const alive = t.alive === true;
  $("liveDot").classList.toggle("alive", alive);
  $("liveText").textContent = !alive ? L("coreDead") : down > 0 || up > 0 ? L("trLive") : L("trWait");
  const blocked = num(t.blocked_count);
  $("blockedBadge").textContent = blocked > 0 ? "🛡 " + blocked : "";
  sparkHist.push(Math.max(0, down));
  if (sparkHist.length > 24) sparkHist.shift();
  $("sparkLine").setAttribute("points", sparkPoints(sparkHist));
}

// ---- Tabs ----

function openTab(name) {
  for (const t of ["home", "servers", "account", "settings"]) show("tab-" + t, t === name);
  for (const b of document.querySelectorAll(".nav button")) {
    if (b.dataset.tab === name) b.setAttribute("aria-current", "page");
    else b.removeAttribute("aria-current");
  }
  window.scrollTo(0, 0);
  if (name === "servers" && !Object.keys(pings).length && servers(state).length) pingAll();
}

// ---- Home and Servers actions ----

async function toggleVpn() {
  if (busy || down) return;
  const token = tokenInput().trim();
  if (!running && !token) {
    $("errLine").textContent = L("needTokErr");
    $("tok").focus();
    return;
  }
  const wasRunning = running;
  // Read before the busy render below puts the snapshot's positions back on the switches.
  const modes = modesPayload();
  busy = true;
  render(state);
  $("subStatus").textContent = L(wasRunning ? "disconn" : "busy2");
  try {
    const reply = wasRunning ? await apiPost("/api/disconnect") : await apiPost("/api/connect", modes);
    busy = false;
    if (!wasRunning) modesHeld = false;
    render(reply);
  } catch (e) {
    busy = false;
    render(state);
  }
}

function modesPayload() {
  return {
    token: tokenInput().trim(),
    family_safe: $("fs").checked,
    adblock: $("ab").checked,
    ru_bypass: $("ruByp").checked,
  };
}

// Runs a connection-changing action: busy (when asked) while it is in flight, and never
// left busy whatever the request does.
async function busyAction(setBusy, work) {
  if (setBusy) {
    busy = true;
    render(state);
  }
  try {
    await work();
  } catch (e) {
    /* the last state stays on screen */
  } finally {
    if (setBusy) {
      busy = false;
      render(state);
    }
  }
}

function chooseServer(tag) {
  return busyAction(running, async () => {
    const reply = await apiPost("/api/server", { tag });
    busy = false;
    lastSrvKey = "";
    render(reply);
  });
}

function setCore(core) {
  return busyAction(running, async () => {
    const reply = await apiPost("/api/core", { core });
    busy = false;
    pings = {};
    lastSrvKey = "";
    render(reply);
    if (servers(reply).length) pingAll();
  });
}

function applyScenario(id) {
  return busyAction(true, async () => render(await apiPost("/api/scenario", { id })));
}

function rotateIP() {
  return busyAction(running, async () => {
    lastSrvKey = "";
    render(await apiPost("/api/rotate-ip"));
  });
}

async function pingAll() {
  const b = $("pingBtn");
  b.disabled = true;
  b.textContent = "…";
  try {
    const reply = await apiGet("/api/ping");
    pings = reply && typeof reply === "object" && !Array.isArray(reply) ? reply : {};
    lastSrvKey = "";
    render(state);
  } catch (e) {
    /* keeps the last pings */
  } finally {
    b.disabled = false;
    b.textContent = L("ping");
  }
}

async function refreshServers() {
  const b = $("refBtn");
  b.disabled = true;
  b.textContent = "…";
  lastSrvKey = "";
  pings = {};
  try {
    const reply = await apiPost("/api/refresh");
    render(reply);
    if (servers(reply).length) pingAll();
  } catch (e) {
    /* keeps the last state */
  } finally {
    b.disabled = false;
    b.textContent = L("ref");
  }
}

// ---- Account ----

function renderAccount(s, p) {
  if (str(p.tg_proxy_url)) tgUrl = p.tg_proxy_url;
  const days = num(p.days_left);
  const devs = arr(p.bound_devices).filter((d) => d && typeof d === "object");
  show("miniStats", true);
  $("msDays").textContent = String(days);
  $("msDev").textContent = devs.length + "/" + num(p.devices_limit);
  $("msCore").textContent = coreName(s);

  const status = str(p.status);
  const active = status === "active" && days > 0;
  const st = $("subStatusTxt");
  setText(st, active ? L("active") : "⛔ " + (status || L("inactive")));
  setClass(st, "substatus " + (active ? "good" : "bad"));
  const exp = num(p.expire_ts);
  $("expDate").textContent = exp
    ? new Date(exp * 1000).toLocaleDateString(curLang === "ru" ? "ru-RU" : "en-US")
    : "—";
  $("barFill").style.width = progressPct(days) + "%";
  $("daysLine").textContent =
    L("leftD") + " " + days + " " + L("dUnit") + (p.from_cache === true ? " · " + L("fromCache") : "");

  const loyalty = rec(p.loyalty);
  show("loyalLine", !!str(loyalty.title_ru));
  if (str(loyalty.title_ru)) {
    $("loyalLine").textContent = "🏅 " + loyalty.title_ru + " · +" + num(loyalty.bonus_devices) +
      " устр. · стаж " + num(loyalty.paid_days) + " дн.";
  }
  show("trustBtn", p.trust_available === true);
  const yu = rec(p.year_upgrade);
  show("yearBtn", yu.eligible === true && !!str(yu.pay_url));
  $("yearBtn").textContent = "⬆️ " + (str(yu.label_ru) || "Перейти на год с зачётом остатка");
  show("expAlert", status === "active" && days > 0 && days <= 3);
  $("expAlertText").textContent = "⏳ До конца подписки осталось " + days + " дн. — можно продлить без Telegram";
  show("cabinetBtn", !!str(p.cabinet_url));
  const sub = rec(p.subscription);
  show("cancelRenewBtn", sub.active === true);
  $("cancelRenewBtn").textContent = "🚫 Отключить автопродление (" + (str(sub.card_label) || "карта") + ")";
  renderDevices(devs);
}

// Without a profile there is nothing to list yet: the card says where the devices come from.
function renderNoProfile() {
  const box = $("devList");
  if (!changed(box, "no profile")) return;
  box.replaceChildren(el("div", "hint", L("devNoProf")));
}

function renderDevices(devs) {
  const box = $("devList");
  if (!changed(box, devs)) return;
  box.replaceChildren();
  if (!devs.length) {
    box.append(el("div", "hint", L("noDevs")));
    return;
  }
  for (const d of devs) {
    let title = (str(d.app) || L("devDef")) + (str(d.os) ? " · " + d.os : "");
    if (str(d.label)) title = d.label + " (" + title + ")";
    const hwid = str(d.hwid).slice(0, 12);
    const row = el("div", "dev");
    const main = el("div", "dev-main");
    main.append(el("b", "", title), el("div", "hint", str(d.hwid).slice(0, 10)));
    const rename = button("btn-small", "✏️", () => renameDevice(hwid));
    rename.setAttribute("aria-label", "✏️ " + title);
    const unlink = button("btn-small errtxt", L("unlink"), () =>
      postRender("/api/unlink", { token: tokenInput(), hwid }));
    row.append(main, rename, unlink);
    box.append(row);
  }
}

function renameDevice(hwid) {
  const label = prompt("Имя устройства (напр. Рабочий ноутбук):", "");
  if (label === null) return;
  postRender("/api/device/rename", { token: tokenInput(), hwid, label });
}

// The paid button: refresh the profile, the icon spinning until a little after the reply.
async function refreshPaid() {
  const ic = $("paidIc");
  ic.classList.add("spinning");
  try {
    render(await apiPost("/api/refresh"));
  } catch (e) {
    /* keeps the last state */
  } finally {
    setTimeout(() => ic.classList.remove("spinning"), 500);
  }
}

function pricing() {
  return rec(rec(profile()).pricing);
}
function periods() {
  return arr(pricing().periods).filter((x) => x && typeof x === "object");
}

function openRenew() {
  const pr = pricing();
  const list = periods();
  if (!profile() || !list.length) {
    openExternal(str(rec(profile()).renew_url));
    return;
  }
  const devices = arr(pr.devices).filter((n) => typeof n === "number");
  renewDev = num(pr.current_devices) || devices[0] || 1;
  // A period chosen earlier is kept only while the profile still offers it: otherwise the
  // dialog would show one period and the payment address ask for another.
  if (!list.some((x) => num(x.days) === renewDays)) renewDays = 0;
  if (!renewDays) {
    const month = list.find((x) => num(x.days) === 30);
    renewDays = num((month || list[0]).days);
  }
  renderRenew();
  if (!$("renewDlg").open) {
    // Opened again, the dialog starts from its top, not where it was last scrolled to.
    $("renewDlg").showModal();
    $("renewDlg").querySelector(".sheet-body").scrollTop = 0;
  }
}

function renderRenew() {
  const pr = pricing();
  const list = periods();
  const single = pr.single_plan === true;
  const devices = arr(pr.devices).filter((n) => typeof n === "number");
  $("renNotice").textContent = str(single ? pr.no_hike_note : pr.price_notice);
  $("renFootLine").textContent = single ? L("renFootEn")
    : str(pr.payment_provider) === "yookassa" ? "ЮKassa (карта РФ, СБП, SberPay). После оплаты нажмите «Я оплатил — обновить»."
    : L("renFoot");
  show("recurRow", !single && pr.recurring_available === true);
  show("renDevBox", !single && devices.length > 0);
  const pick = $("renDevPick");
  pick.replaceChildren();
  pick.style.gridTemplateColumns = "repeat(" + Math.max(1, devices.length) + ",1fr)";
  for (const n of devices) {
    const b = button("", String(n), () => { renewDev = n; renderRenew(); });
    b.setAttribute("aria-pressed", String(n === renewDev));
    pick.append(b);
  }
  const priceOf = (x) => {
    const v = rec(x.prices)[String(renewDev)];
    return typeof v === "number" ? v : null;
  };
  const box = $("renPeriods");
  box.replaceChildren();
  for (const x of list) {
    const days = num(x.days);
    const card = button("period" + (days === renewDays ? " sel" : ""), undefined, () => { renewDays = days; renderRenew(); });
    card.setAttribute("aria-pressed", String(days === renewDays));
    const left = el("span");
    left.append(el("b", "", str(x.title)));
    if (str(x.bonus)) left.append(el("div", "bonus", x.bonus));
    const right = el("span", "end");
    if (single) {
      if (num(x.price_usd)) right.append(el("div", "", "$" + x.price_usd));
      if (num(x.price_stars)) right.append(el("div", "hint", "⭐ " + x.price_stars));
    } else {
      const price = priceOf(x);
      left.append(el("div", "hint", "≈ " + monthlyPrice(price, days) + " ₽" + L("perMo")));
      right.textContent = (price === null ? "—" : String(price)) + " ₽";
    }
    card.append(left, right);
    box.append(card);
  }
  const sel = list.find((x) => num(x.days) === renewDays) || list[0];
  if (single) {
    $("payBtn").textContent = L("pay") + " · $" + (num(sel.price_usd) ? sel.price_usd : "") +
      (num(sel.price_stars) ? " / ⭐ " + sel.price_stars : "");
  } else {
    const price = priceOf(sel);
    $("payBtn").textContent = L("pay") + " " + (price === null ? "" : price) + " ₽ · " + renewDev + " " + L("devShort");
  }
  show("sbpBtn", !single);
}

function payNow(method) {
  const pr = pricing();
  const list = periods();
  const sel = list.find((x) => num(x.days) === renewDays) || list[0];
  if (pr.single_plan === true && sel && str(sel.pay_url)) {
    openExternal(sel.pay_url);
  } else {
    const recurring = !$("recurRow").hidden && $("recurChk").checked;
    openExternal(payAddress(str(pr.pay_base), renewDays, renewDev, recurring, method));
  }
  $("renewDlg").close();
}

// Direct calls to the service. The token goes in the address as one path segment.
const desktopApiBase = () => serviceBase(str(rec(profile()).cabinet_url), API_BASE);
const cabinetBase = () => serviceBase(str(rec(profile()).cabinet_url), "");
const tokenSegment = () => encodeURIComponent(tokenInput().trim());

async function servicePost(url, payload) {
  const init = { method: "POST", mode: "cors", credentials: "omit", referrerPolicy: "no-referrer" };
  if (payload !== undefined) {
    init.headers = { "Content-Type": "application/json" };
    init.body = JSON.stringify(payload);
  }
  const r = await fetch(url, init);
  return r.json();
}

async function redeemDesktopVoucher() {
  if (!tokenInput().trim()) {
    alert("Сначала вставьте токен подписки.");
    return;
  }
  const code = prompt("Введите пин-код / ваучер (QUILL-...):", "");
  if (!code || !code.trim()) return;
  let reply;
  try {
    reply = rec(await servicePost(desktopApiBase() + "/api/app/voucher/" + tokenSegment(), { code: code.trim() }));
  } catch (e) {
    alert("❌ Нет связи с сервером");
    return;
  }
  if (reply.ok === true) {
    alert("✅ Активировано +" + num(reply.days) + " дн.!");
    refreshPaid();
  } else {
    alert("❌ Код не найден или уже использован");
  }
}

// Plain text of a piece of service markup: parsed into an inert document (no script runs,
// nothing loads), scripts and styles dropped, blocks and breaks kept as line ends.
function htmlToText(html) {
  const doc = new DOMParser().parseFromString(html, "text/html");
  for (const e of doc.querySelectorAll("script,style,template,noscript")) e.remove();
  for (const e of doc.querySelectorAll("br")) e.replaceWith("\n");
  for (const e of doc.querySelectorAll("p,div,li,tr,h1,h2,h3,h4,h5,h6")) e.append("\n");
  return (doc.body ? doc.body.textContent : "").replace(/[ \t]+\n/g, "\n").replace(/\n{3,}/g, "\n\n").trim();
}

async function checkDesktopBreach() {
  const email = prompt("Введите Email для анонимной проверки по утечкам (мы не сохраняем адрес):", "");
  if (!email || !email.trim()) return;
  let reply;
  try {
    reply = rec(await servicePost(desktopApiBase() + "/api/app/breach-check", { email: email.trim(), lang: curLang || "ru" }));
  } catch (e) {
    alert("❌ Сервер проверки временно недоступен");
    return;
  }
  if (typeof reply.html !== "string") {
    alert("Ошибка проверки");
    return;
  }
  alert(htmlToText(reply.html) || "Готово");
}

async function activateTrustDay() {
  const base = cabinetBase();
  if (!tokenInput().trim() || !base) return;
  let reply;
  try {
    reply = rec(await servicePost(base + "/api/app/trust/" + tokenSegment()));
  } catch (e) {
    return;
  }
  if (reply.ok === true) {
    alert("✅ Резервный доступ на 24 часа включён!");
    refreshPaid();
  } else {
    alert("❌ " + (str(reply.error) || "Недоступно"));
  }
}

async function cancelAutoRenew() {
  const base = cabinetBase();
  if (!tokenInput().trim() || !base) return;
  try {
    await fetch(base + "/api/app/recurring/cancel/" + tokenSegment(),
      { method: "POST", mode: "cors", credentials: "omit", referrerPolicy: "no-referrer" });
  } catch (e) {
    /* refreshed below whatever happened */
  }
  refreshPaid();
}

async function fixBlockedSitesDesktop() {
  const p = rec(profile());
  try {
    await servicePost(desktopApiBase() + "/api/app/csi", {
      uid: num(p.user_id),
      score: 2,
      reason: "instagram_or_sites_blocked",
      platform: str(state.os) || "desktop",
      core: str(state.active_core) || "singbox",
      node_tag: str(state.selected_server),
    });
  } catch (e) {
    /* the report is best effort */
  }
  await applyScenario("dpi");
}

async function copyGiftInvite() {
  const uid = rec(profile()).user_id;
  const link = uid ? BOT_URL + "?start=" + encodeURIComponent(String(uid)) : BOT_URL;
  try {
    await navigator.clipboard.writeText(link);
  } catch (e) {
    /* the clipboard may be refused; the button still confirms */
  }
  const b = $("giftBtn");
  b.dataset.hold = "1";
  b.textContent = "✅ Ссылка-подарок скопирована!";
  setTimeout(() => {
    delete b.dataset.hold;
    b.textContent = L("gift");
  }, 2500);
}

function openViaProgram(url) {
  if (url && /^https?:\/\//i.test(url)) apiPost("/api/open", { url }).catch(() => {});
}

// ---- Settings ----

function saveModes() {
  if (!running) {
    modesHeld = true;
    return;
  }
  // Read before the busy render puts the snapshot's positions back on the switches.
  const modes = modesPayload();
  return busyAction(true, async () => {
    const reply = await apiPost("/api/connect", modes);
    busy = false;
    modesHeld = false;
    render(reply);
  });
}

function saveTun() {
  const body = {};
  for (const [key, id] of NET_SWITCHES) body[key] = $(id).checked;
  return postRender("/api/tun", body);
}

async function checkUpdates() {
  const b = $("chkUpdBtn");
  b.disabled = true;
  b.textContent = L("updChking");
  try {
    render(await apiPost("/api/update/check"));
  } catch (e) {
    /* the note keeps its last text */
  } finally {
    b.disabled = false;
    b.textContent = L("chkUpd");
  }
}

function tagEl(text, onRemove) {
  const t = el("span", "tag");
  t.append(el("span", "", text));
  const x = button("x", "×", onRemove);
  x.dataset.key = text;
  x.setAttribute("aria-label", "× " + text);
  t.append(x);
  return t;
}
function quickTag(name, onAdd, active) {
  const t = button("tag " + (active ? "active" : "quick"), active ? name : "＋ " + name, onAdd);
  t.dataset.key = name;
  if (active !== undefined) t.setAttribute("aria-pressed", String(!!active));
  return t;
}
const strList = (v) => arr(v).filter((x) => typeof x === "string");
const without = (list, i) => list.filter((_, j) => j !== i);

function renderSplit(s) {
  const mode = str(s.split_mode) === "include" ? "include" : "exclude";
  $("splitExclBtn").setAttribute("aria-pressed", String(mode === "exclude"));
  $("splitInclBtn").setAttribute("aria-pressed", String(mode === "include"));
  $("splitDesc").textContent = L(mode === "include" ? "splitDescIncl" : "splitDescExcl");
  const apps = strList(s.excluded_apps);
  const doms = strList(s.split_domains);
  fillTags($("appTags"), apps, "noSplitApp", (i) =>
    editList("/api/split", (b) => ({ apps: withoutEntry(strList(b.excluded_apps), i, apps[i]) })));
  fillTags($("domTags"), doms, "noSplitDom", (i) =>
    editList("/api/split", (b) => ({ domains: withoutEntry(strList(b.split_domains), i, doms[i]) })));
  const quickApps = QUICK_APPS[str(s.os)] || QUICK_APPS.windows;
  fillQuick($("appQuick"), quickApps, apps, addApp);
  fillQuick($("domQuick"), QUICK_DOMAINS, doms, addDomain);
}

// Lists rebuilt from the snapshot are rebuilt only when what they show changed: a rebuild
// every second would take the keyboard focus away from a button in them.
const shownKeys = new WeakMap();
function changed(box, ...parts) {
  const key = JSON.stringify([curLang, ...parts]);
  if (shownKeys.get(box) === key) return false;
  shownKeys.set(box, key);
  return true;
}

// Rebuilding a list takes away the keyboard focus of the entry the user just chose. The
// rebuilt list gives it to the entry with the same key, or, when that one is gone (a quick-add
// tag that was added, a removed entry), to the entry that took its place.
function rebuild(box, build) {
  const had = box.contains(document.activeElement) ? document.activeElement.closest("[data-key]") : null;
  const at = had ? [...box.querySelectorAll("[data-key]")].indexOf(had) : -1;
  box.replaceChildren();
  build(box);
  if (!had) return;
  const now = [...box.querySelectorAll("[data-key]")];
  const next = now.find((e) => e.dataset.key === had.dataset.key) || now[Math.min(at, now.length - 1)];
  if (next) next.focus();
}

function fillTags(box, list, emptyKey, onRemove) {
  if (!changed(box, list, emptyKey)) return;
  rebuild(box, () => {
    if (!list.length) box.append(el("span", "hint", L(emptyKey)));
    list.forEach((name, i) => box.append(tagEl(name, () => onRemove(i))));
  });
}
function fillQuick(box, names, have, onAdd) {
  if (!changed(box, names, have)) return;
  const lower = new Set(have.map((x) => x.toLowerCase()));
  rebuild(box, () => box.append(...names.filter((n) => !lower.has(n.toLowerCase())).map((n) => quickTag(n, () => onAdd(n)))));
}

// Edits of a whole list (programs, domains, presets, trusted networks) go one at a time, each
// built on the list the one before left: two quick clicks must not both start from the same
// snapshot, or the second would drop what the first added.
let listEdits = Promise.resolve();
let listBase = null;  // the reply of the last edit while more are queued; otherwise the snapshot
function editList(path, makeBody) {
  const run = async () => {
    try {
      const reply = await apiPost(path, makeBody(listBase || state));
      if (reply && typeof reply === "object" && !Array.isArray(reply)) listBase = reply;
      render(reply);
    } catch (e) {
      /* the next poll shows the program's real lists */
    }
  };
  const done = (listEdits = listEdits.then(run));
  done.then(() => {
    if (listEdits === done) listBase = null;
  });
  return done;
}
// The list without the entry shown at position i, found by name when the list moved since.
function withoutEntry(list, i, name) {
  const at = list[i] === name ? i : list.indexOf(name);
  return at < 0 ? list : without(list, at);
}

function addFromInput(inputId, name) {
  const inp = $(inputId);
  const v = (name === undefined ? inp.value : name).trim();
  if (!v) return null;
  inp.value = "";
  return v;
}
function addApp(name) {
  const v = addFromInput("appInp", name);
  if (v) return editList("/api/split", (b) => ({ apps: strList(b.excluded_apps).concat(v) }));
}
function addDomain(name) {
  const v = addFromInput("domInp", name);
  if (v) return editList("/api/split", (b) => ({ domains: strList(b.split_domains).concat(v) }));
}

function renderPresets(s) {
  const active = strList(s.split_presets);
  const box = $("presetTags");
  if (!changed(box, s.presets, active)) return;
  rebuild(box, () => buildPresets(box, arr(s.presets), active));
}
function buildPresets(box, presets, active) {
  for (const p of presets) {
    if (!p || typeof p !== "object") continue;
    const id = str(p.id);
    const titles = rec(p.titles);
    const title = str(titles[curLang]) || str(titles.ru) || id;
    const on = active.includes(id);
    box.append(quickTag(title, () => editList("/api/presets", (b) => {
      const now = strList(b.split_presets);
      return { presets: now.includes(id) ? now.filter((x) => x !== id) : now.concat(id) };
    }), on));
  }
}

async function openProcs() {
  const list = $("procsList");
  list.replaceChildren(el("div", "hint", L("loading")));
  $("procsDlg").showModal();
  let names = [];
  try {
    names = strList(await apiGet("/api/processes"));
  } catch (e) {
    /* shown as an empty list */
  }
  names.sort((a, b) => a.localeCompare(b));
  list.replaceChildren();
  if (!names.length) list.append(el("div", "hint", "—"));
  for (const n of names) {
    const row = button("proc", undefined, () => {
      addApp(n);
      row.classList.add("added");
    });
    row.append(el("span", "", n), el("span", "plus", "＋"));
    list.append(row);
  }
}

function renderWifi(s) {
  const ssid = str(s.current_ssid);
  $("ssidLine").textContent = "Текущая Wi-Fi: " + (ssid || "не определена (провод / нет прав)");
  show("wifiCur", !!ssid);
  const nets = strList(s.trusted_wifi);
  const box = $("wifiTags");
  if (!changed(box, nets)) return;
  rebuild(box, () => {
    if (!nets.length) box.append(el("span", "hint", "Доверенные сети не добавлены"));
    nets.forEach((n, i) => box.append(tagEl(n, () =>
      editList("/api/trusted-wifi", (b) => ({ trusted_wifi: withoutEntry(strList(b.trusted_wifi), i, n) })))));
  });
}

function addWifi() {
  const v = addFromInput("wifiInp");
  if (v) editList("/api/trusted-wifi", (b) => ({ trusted_wifi: strList(b.trusted_wifi).concat(v) }));
}

async function runDiag(upload) {
  const out = $("diagOut");
  show("diagOut", true);
  out.replaceChildren(el("div", "", "⏳ Проверяем 5 этапов связи…"));
  let reply = null;
  try {
    reply = await apiPost("/api/diag", { upload: upload === true });
  } catch (e) {
    /* reported below */
  }
  const report = reply && typeof reply === "object" ? reply.report : null;
  if (!report || typeof report !== "object") {
    out.replaceChildren(el("div", "", "❌ Ошибка диагностики"));
    return;
  }
  out.replaceChildren(el("b", "", str(report.summary)));
  for (const st of arr(report.steps)) {
    const s = rec(st);
    const line = el("div");
    line.append((s.ok === true ? "✅" : "❌") + " ", el("b", "", str(s.name)),
      " · " + num(s.latency_ms) + " ms ", el("span", "hint", str(s.detail)));
    out.append(line);
  }
  const code = str(reply.code);
  if (code) {
    const line = el("div", "", "📋 Код для поддержки: ");
    line.append(el("b", "good", code));
    out.append(line);
  } else {
    out.append(button("btn sec", "📤 Отправить отчёт и получить код для поддержки", () => runDiag(true)));
  }
}

async function quitApp() {
  try {
    await apiPost("/api/quit");
  } catch (e) {
    /* the program may be gone before it answers */
  }
  stopped = true;
  clearInterval(pairTimer);
  document.body.replaceChildren(el("div", "stopped", "Quillnet stopped. You can close this window."));
}

// ---- Pairing, exit-IP check, updates ----

async function startPairing() {
  clearInterval(pairTimer);
  pairTimer = 0;
  let reply;
  try {
    reply = await apiPost("/api/pair/start");
  } catch (e) {
    return;
  }
  const code = reply && typeof reply === "object" ? str(reply.code) : "";
  if (!code) return;
  $("pairCode").textContent = code;
  const hint = $("pairHint");
  hint.dataset.expired = "";
  hint.textContent = L("pairHint");
  show("pairBox", true);
  const timer = setInterval(async () => {
    let r;
    try {
      r = rec(await apiGet("/api/pair/poll?code=" + encodeURIComponent(code)));
    } catch (e) {
      return;
    }
    if (pairTimer !== timer) return;  // a newer attempt took over meanwhile
    if (r.status === "linked") {
      clearInterval(timer);
      pairTimer = 0;
      show("pairBox", false);
      if (str(r.token)) $("tok").value = r.token;
      if (r.state && typeof r.state === "object") render(r.state);
    } else if (r.status === "expired") {
      clearInterval(timer);
      pairTimer = 0;
      hint.dataset.expired = "1";
      hint.textContent = L("pairExp");
    }
  }, 2500);
  pairTimer = timer;
}

async function checkIP() {
  const b = $("chkIpBtn");
  b.disabled = true;
  show("ipCard", true);
  $("ipLine1").textContent = "⏳ Проверяем IP, DNS и доступность…";
  $("ipLine2").replaceChildren();
  try {
    const r = rec(await apiGet("/api/check-ip"));
    $("ipLine1").textContent = "🌐 Внешний IP: " + (str(r.ip) || "—") + " · DNS: " + (str(r.dns) || "—") +
      " · " + (r.running === true ? "✅ туннель активен" : "⏸ без VPN");
    const line = $("ipLine2");
    arr(r.targets).forEach((t, i) => {
      const x = rec(t);
      if (i) line.append(" · ");
      line.append((x.ok === true ? "🟢" : "🔴") + " ", el("b", "", str(x.name)),
        " " + (x.ok === true ? num(x.latency_ms) + " мс" : "недоступен"));
    });
  } catch (e) {
    $("ipLine1").textContent = "❌ Ошибка проверки";
  } finally {
    b.disabled = false;
  }
}

async function installUpdate() {
  try {
    render(await apiPost("/api/update/install"));
    $("updText").textContent = L("updAvail") + "…";
  } catch (e) {
    /* the bar stays as it was */
  }
}

// ---- Wiring ----

function on(id, fn) {
  $(id).addEventListener("click", fn);
}
function onChange(id, fn) {
  $(id).addEventListener("change", fn);
}

function wire() {
  const sel = $("langSel");
  for (const l of SUPPORTED_LANGS) {
    const o = el("option", "", l.name);
    o.value = l.code;
    sel.append(o);
  }
  onChange("langSel", () => postRender("/api/lang", { lang: sel.value }));

  for (const b of document.querySelectorAll(".nav button")) b.addEventListener("click", () => openTab(b.dataset.tab));
  on("gearBtn", () => openTab("settings"));
  on("srvChip", () => openTab("servers"));
  on("powerBtn", toggleVpn);
  on("rotateBtn", rotateIP);
  for (const b of document.querySelectorAll("[data-scenario]")) b.addEventListener("click", () => applyScenario(b.dataset.scenario));
  for (const b of document.querySelectorAll("[data-pause]")) {
    b.addEventListener("click", () => postRender("/api/pause", { minutes: Number(b.dataset.pause) }));
  }
  on("chkIpBtn", checkIP);
  on("fixBtn", fixBlockedSitesDesktop);
  on("pairBtn", startPairing);
  on("updNowBtn", installUpdate);
  on("refBtn", refreshServers);
  on("pingBtn", pingAll);
  on("coreSb", () => setCore("singbox"));
  on("coreXr", () => setCore("xray"));

  on("renewBtn", openRenew);
  on("expAlertBtn", openRenew);
  on("yearBtn", () => openViaProgram(str(rec(rec(profile()).year_upgrade).pay_url)));
  on("trustBtn", activateTrustDay);
  on("paidBtn", refreshPaid);
  on("giftBtn", copyGiftInvite);
  on("voucherBtn", redeemDesktopVoucher);
  on("breachBtn", checkDesktopBreach);
  on("cabinetBtn", () => openViaProgram(str(rec(profile()).cabinet_url)));
  on("cancelRenewBtn", cancelAutoRenew);
  on("payBtn", () => payNow());
  on("sbpBtn", () => payNow("sbp"));

  onChange("ab", saveModes);
  onChange("fs", saveModes);
  onChange("ruByp", () => postRender("/api/bypass", { ru_bypass: $("ruByp").checked }));
  onChange("autoChk", () => postRender("/api/autostart", { on: $("autoChk").checked }));
  onChange("autoUpd", () => postRender("/api/update/auto", { on: $("autoUpd").checked }));
  onChange("betaChk", () => postRender("/api/channel", { channel: $("betaChk").checked ? "beta" : "stable" }));
  for (const [, id] of NET_SWITCHES) onChange(id, saveTun);
  on("chkUpdBtn", checkUpdates);

  on("splitExclBtn", () => postRender("/api/split", { mode: "exclude" }));
  on("splitInclBtn", () => postRender("/api/split", { mode: "include" }));
  on("appAdd", () => addApp());
  on("domAdd", () => addDomain());
  on("procsBtn", openProcs);
  onChange("untrustedChk", () => postRender("/api/trusted-wifi", { auto_connect_untrusted: $("untrustedChk").checked }));
  on("wifiAdd", addWifi);
  on("wifiCur", () => editList("/api/trusted-wifi", () => ({ add_current: true })));
  const onEnter = (id, fn) => $(id).addEventListener("keydown", (e) => { if (e.key === "Enter") fn(); });
  onEnter("appInp", () => addApp());
  onEnter("domInp", () => addDomain());
  onEnter("wifiInp", addWifi);

  on("helpBtn", () => $("helpDlg").showModal());
  // The service's full guide lives at its main address.
  on("helpFullBtn", () => openExternal(API_BASE + "/help"));
  on("diagBtn", () => runDiag(false));
  on("tgBtn", () => openExternal(tgUrl));
  on("supBtn", () => openExternal(BOT_URL));
  on("quitBtn", quitApp);
  // An example of what the field takes: a subscription link of the service.
  $("tok").placeholder = API_BASE + "/sub/...";
  $("safeHint").textContent = "Безопасный режим DNS для YouTube и поисковиков (" + FAMILY_DNS + ")";

  // Dialogs close from their own buttons and from a click on the backdrop around them.
  for (const d of document.querySelectorAll("dialog")) {
    d.addEventListener("click", (e) => {
      const r = d.getBoundingClientRect();
      const inside = e.clientX >= r.left && e.clientX <= r.right && e.clientY >= r.top && e.clientY <= r.bottom;
      // Keyboard activation reports no position (0, 0): only a pointer outside closes.
      if (e.target === d && !inside && e.detail > 0) d.close();
    });
    for (const b of d.querySelectorAll("[data-close]")) b.addEventListener("click", () => d.close());
  }
}

async function start() {
  wire();
  applyLang(detectBrowserLang());
  await fetchState();
  const frag = location.hash.slice(1);
  if (frag === "renew") openRenew();
  else if (["home", "servers", "account", "settings"].includes(frag)) openTab(frag);
  setInterval(onTick, 1000);
}

start();
