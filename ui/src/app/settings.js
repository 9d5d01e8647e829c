// Settings: the switches (modes, network, updates) and the check for updates.

const NET_SWITCHES = [
  ["tun_mode", "tunChk"], ["kill_switch", "ksChk"], ["fake_dns", "fdnsChk"],
  ["lan_bypass", "lanChk"], ["auto_heal", "healChk"], ["stealth_mode", "stealthChk"],
  ["traffic_padding", "padChk"], ["smart_multi_region", "multiRegChk"],
  ["block_gambling", "gambleChk"], ["safe_search", "safeSearchChk"],
];

function renderSwitches(s) {
  const set = (id, on) => { $(id).checked = on; };
  if (!ui.modesHeld) {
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

function modesPayload() {
  return {
    token: tokenInput().trim(),
    family_safe: $("fs").checked,
    adblock: $("ab").checked,
    ru_bypass: $("ruByp").checked,
  };
}

function saveModes() {
  if (!ui.running) {
    ui.modesHeld = true;
    return;
  }
  // Read before the busy render puts the snapshot's positions back on the switches.
  const modes = modesPayload();
  return busyAction(true, async () => {
    const reply = await apiPost("/api/connect", modes);
    ui.busy = false;
    ui.modesHeld = false;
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

function wireSettings() {
  onChange("ab", saveModes);
  onChange("fs", saveModes);
  onChange("ruByp", () => postRender("/api/bypass", { ru_bypass: $("ruByp").checked }));
  onChange("autoChk", () => postRender("/api/autostart", { on: $("autoChk").checked }));
  onChange("autoUpd", () => postRender("/api/update/auto", { on: $("autoUpd").checked }));
  onChange("betaChk", () => postRender("/api/channel", { channel: $("betaChk").checked ? "beta" : "stable" }));
  for (const [, id] of NET_SWITCHES) onChange(id, saveTun);
  on("chkUpdBtn", checkUpdates);
  $("safeHint").textContent = "Безопасный режим DNS для YouTube и поисковиков (" + FAMILY_DNS + ")";
}
