// Servers: the list with pings and loads, the server chip on Home, the choice of core, and
// the actions that change the server (choose, rotate, refresh).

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
  const key = JSON.stringify([list.map((n) => str(n.tag)), sel, ui.pings, loads, str(s.active_core), ui.lang]);
  if (key === ui.lastSrvKey) return;
  ui.lastSrvKey = key;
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
      const p = pingLook(ui.pings[tag]);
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
}
