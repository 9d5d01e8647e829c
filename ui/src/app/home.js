// Home: the power button, the scenarios, the token card and the traffic block.

function moveTokenCard() {
  ui.tokMoved = true;
  const card = $("tokCard");
  card.classList.add("bare");
  $("subSlot").append(card);
}

function renderTraffic(s, live) {
  show("trafficBlock", live);
  if (!live) {
    ui.sparkHist = [];
    return;
  }
  const t = rec(s.traffic);
  const down = num(t.down_speed), up = num(t.up_speed);
  setText($("downSpd"), fmtBytes(down) + "/s");
  setText($("upSpd"), fmtBytes(up) + "/s");
  // The amount keeps its own direction inside a right-to-left caption ("0 B", not "B 0").
  setText($("downTot"), L("dIn") + " · \u2068" + fmtBytes(t.down) + "\u2069");
  setText($("upTot"), L("dOut") + " · \u2068" + fmtBytes(t.up) + "\u2069");
  const alive = t.alive === true;
  $("liveDot").classList.toggle("alive", alive);
  setText($("liveText"), !alive ? L("coreDead") : down > 0 || up > 0 ? L("trLive") : L("trWait"));
  const blocked = num(t.blocked_count);
  setText($("blockedBadge"), blocked > 0 ? "🛡 " + blocked : "");
  ui.sparkHist.push(Math.max(0, down));
  if (ui.sparkHist.length > 24) ui.sparkHist.shift();
  $("sparkLine").setAttribute("points", sparkPoints(ui.sparkHist));
}

async function toggleVpn() {
  if (ui.busy || ui.down) return;
  const token = tokenInput().trim();
  if (!ui.running && !token) {
    $("errLine").textContent = L("needTokErr");
    $("tok").focus();
    return;
  }
  const wasRunning = ui.running;
  // Read before the busy render below puts the snapshot's positions back on the switches.
  const modes = modesPayload();
  ui.busy = true;
  render(ui.snapshot);
  $("subStatus").textContent = L(wasRunning ? "disconn" : "busy2");
  try {
    const reply = wasRunning ? await apiPost("/api/disconnect") : await apiPost("/api/connect", modes);
    ui.busy = false;
    if (!wasRunning) ui.modesHeld = false;
    render(reply);
  } catch (e) {
    ui.busy = false;
    render(ui.snapshot);
  }
}

function applyScenario(id) {
  return busyAction(true, async () => render(await apiPost("/api/scenario", { id })));
}

function wireHome() {
  on("powerBtn", toggleVpn);
  for (const b of document.querySelectorAll("[data-scenario]")) b.addEventListener("click", () => applyScenario(b.dataset.scenario));
  for (const b of document.querySelectorAll("[data-pause]")) {
    b.addEventListener("click", () => postRender("/api/pause", { minutes: Number(b.dataset.pause) }));
  }
  // An example of what the field takes: a subscription link of the service.
  $("tok").placeholder = API_BASE + "/sub/...";
}
