// Tools: pairing with a TV, the exit-address check, the blocked-sites report, diagnostics,
// the update bar, the help and support links, and quitting the program.

async function startPairing() {
  clearInterval(ui.pairTimer);
  ui.pairTimer = 0;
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
    if (ui.pairTimer !== timer) return;  // a newer attempt took over meanwhile
    if (r.status === "linked") {
      clearInterval(timer);
      ui.pairTimer = 0;
      show("pairBox", false);
      if (str(r.token)) $("tok").value = r.token;
      if (r.state && typeof r.state === "object") render(r.state);
    } else if (r.status === "expired") {
      clearInterval(timer);
      ui.pairTimer = 0;
      hint.dataset.expired = "1";
      hint.textContent = L("pairExp");
    }
  }, 2500);
  ui.pairTimer = timer;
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

async function fixBlockedSitesDesktop() {
  const p = rec(profile());
  try {
    await servicePost(desktopApiBase() + "/api/app/csi", {
      uid: num(p.user_id),
      score: 2,
      reason: "instagram_or_sites_blocked",
      platform: str(ui.snapshot.os) || "desktop",
      core: str(ui.snapshot.active_core) || "singbox",
      node_tag: str(ui.snapshot.selected_server),
    });
  } catch (e) {
    /* the report is best effort */
  }
  await applyScenario("dpi");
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
  ui.stopped = true;
  clearInterval(ui.pairTimer);
  document.body.replaceChildren(el("div", "stopped", "Quillnet stopped. You can close this window."));
}

async function installUpdate() {
  try {
    render(await apiPost("/api/update/install"));
    $("updText").textContent = L("updAvail") + "…";
  } catch (e) {
    /* the bar stays as it was */
  }
}

function wireTools() {
  on("pairBtn", startPairing);
  on("chkIpBtn", checkIP);
  on("fixBtn", fixBlockedSitesDesktop);
  on("updNowBtn", installUpdate);
  on("helpBtn", () => $("helpDlg").showModal());
  // The service's full guide lives at its main address.
  on("helpFullBtn", () => openExternal(API_BASE + "/help"));
  on("diagBtn", () => runDiag(false));
  on("tgBtn", () => openExternal(ui.tgUrl));
  on("supBtn", () => openExternal(BOT_URL));
  on("quitBtn", quitApp);
}
