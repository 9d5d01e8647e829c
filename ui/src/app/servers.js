// Servers: the list with pings and loads, the server chip on Home, the choice of core, and
// the actions that change the server (choose, rotate, refresh).

// What the page works out from a snapshot's list of servers, once per list: the page keeps
// the same list object from poll to poll while the program's revision stands, and with a
// large subscription filtering and naming a thousand entries every second is most of a poll.
const listFacts = new WeakMap();
function serverFacts(s) {
  const raw = s.servers;
  if (!Array.isArray(raw)) return { list: [], tags: "[]" };
  let facts = listFacts.get(raw);
  if (!facts) {
    const list = raw.filter((n) => n && typeof n === "object");
    facts = { list, tags: JSON.stringify(list.map((n) => str(n.tag))) };
    listFacts.set(raw, facts);
  }
  return facts;
}
function servers(s) {
  return serverFacts(s).list;
}

// A number for each object the page holds, so that "the same list, pings and profile as
// last time" is a comparison of numbers rather than of their whole texts.
const objectIds = new WeakMap();
let lastObjectId = 0;
function idOf(v) {
  if (!v || typeof v !== "object") return "-";
  let id = objectIds.get(v);
  if (!id) {
    id = ++lastObjectId;
    objectIds.set(v, id);
  }
  return id;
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
    setText($("chipTag"), str(cur.tag));
    setText($("chipSub"), (str(cur.label) || str(cur.type) || L("bestSrv")) + (str(s.active_core) === "xray" ? " · Xray" : ""));
  }
  renderServers(s);
}

// The search field shows from this many servers on.
const FIND_FROM = 10;

function renderServers(s) {
  const { list, tags } = serverFacts(s);
  const sel = selectedTag(s);
  const prof = profile();
  const loads = rec(rec(prof).server_loads);
  const query = $("srvFind").value.trim().toLowerCase();
  // The pings and the profile (with its loads) are replaced whole when they change, never
  // changed in place.
  const key = JSON.stringify([idOf(s.servers), sel, idOf(ui.pings), idOf(prof), str(s.active_core), ui.lang, query]);
  if (key === ui.lastSrvKey) return;
  ui.lastSrvKey = key;
  show("srvFind", list.length >= FIND_FROM || query !== "");
  // Another list of servers (or another language) is new to the user; a new ping, choice or
  // search changes only the rows it touches.
  const listKey = JSON.stringify([tags, str(s.active_core), ui.lang]);
  const fresh = listKey !== ui.srvListKey;
  ui.srvListKey = listKey;
  const entries = [];
  // Rows are told apart by tag; a tag that comes again (a list the program should not send)
  // still gets a row of its own.
  const seen = new Set();
  for (const n of list) {
    const v = serverLook(n, sel, loads);
    while (seen.has(v.key)) v.key += "\u200b";
    seen.add(v.key);
    if (query && !(v.tag + "\n" + str(n.label) + "\n" + str(n.type)).toLowerCase().includes(query)) continue;
    entries.push(v);
  }
  if (!ui.srvRows) ui.srvRows = windowedList($("srvList"), serverRow);
  showEntries(ui.srvRows, entries, L(list.length ? "srvNone" : "needSrv"), fresh);
}

// What a server's row shows; `sig` sums it up, so a row is built again only when it changes.
function serverLook(n, sel, loads) {
  const tag = str(n.tag);
  let badge = str(n.label) || str(n.type);
  const load = n.is_auto === true ? null : nodeLoadPct(tag, loads);
  if (load !== null) badge += " · " + loadCircle(load) + " " + load + "%";
  let ping = "";
  let pingCls = "";
  if (n.is_auto === true) {
    ping = L("autoTag");
    pingCls = "neutral";
  } else {
    const p = pingLook(ui.pings[tag]);
    if (p) {
      ping = p.text === null ? L("pingNo") : p.text;
      pingCls = p.cls;
    }
  }
  const chosen = tag === sel;
  return { key: tag, tag, badge, ping, pingCls, chosen, sig: [chosen, badge, ping, pingCls].join("\n") };
}

function serverRow(v) {
  const row = button("srv" + (v.chosen ? " sel" : ""), undefined, () => chooseServer(v.tag));
  row.dataset.key = v.key;
  row.setAttribute("aria-pressed", String(v.chosen));
  const main = el("span", "srv-main");
  main.append(el("b", "", v.tag));
  if (v.badge) main.append(el("span", "tagb", v.badge));
  const cell = el("span", "ping", v.ping);
  if (v.pingCls) cell.classList.add(v.pingCls);
  row.append(main, cell);
  return row;
}

function renderCore(s) {
  const core = str(s.core) || "singbox";
  setAttr($("coreSb"), "aria-pressed", String(core !== "xray"));
  setAttr($("coreXr"), "aria-pressed", String(core === "xray"));
  const xrayOut = arr(rec(profile()).xray_outbounds);
  setText(
    $("coreHint"),
    core === "xray" && !xrayOut.length ? "Xray -> sing-box fallback"
      : core === "xray" ? "Xray: VLESS Reality, XHTTP (XMUX), gRPC, WebSocket + Auto leastPing."
      : "sing-box: VLESS Reality, AnyTLS, Hysteria2, TUIC, ShadowTLS, WireGuard.",
  );
}

function chooseServer(tag) {
  return busyAction(ui.running, async () => {
    const reply = await apiPost("/api/server", { tag });
    ui.busy = false;
    ui.lastSrvKey = "";
    render(reply);
  });
}

function setCore(core) {
  return busyAction(ui.running, async () => {
    const reply = await apiPost("/api/core", { core });
    ui.busy = false;
    ui.pings = {};
    ui.lastSrvKey = "";
    render(reply);
    if (servers(reply).length) pingAll();
  });
}

function rotateIP() {
  return busyAction(ui.running, async () => {
    ui.lastSrvKey = "";
    render(await apiPost("/api/rotate-ip"));
  });
}

async function pingAll() {
  const b = $("pingBtn");
  b.disabled = true;
  b.textContent = "…";
  try {
    const reply = await apiGet("/api/ping");
    ui.pings = reply && typeof reply === "object" && !Array.isArray(reply) ? reply : {};
    ui.lastSrvKey = "";
    render(ui.snapshot);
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
  ui.lastSrvKey = "";
  ui.pings = {};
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

function wireServers() {
  on("srvChip", () => openTab("servers"));
  on("rotateBtn", rotateIP);
  on("refBtn", refreshServers);
  on("pingBtn", pingAll);
  on("coreSb", () => setCore("singbox"));
  on("coreXr", () => setCore("xray"));
  $("srvFind").addEventListener("input", () => renderServers(ui.snapshot));
}
