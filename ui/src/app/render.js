// Drawing a snapshot: the status, the look of the power button and what each tab shows of it
// (the tabs' own parts live in their files).

// What the program must answer for; none of it works while it is gone.
const NEEDS_PROGRAM = "#powerBtn, input[type=checkbox], #langSel, [data-pause], [data-scenario], #rotateBtn";

function render(reply) {
  if (ui.stopped || !reply || typeof reply !== "object" || Array.isArray(reply)) return;
  const s = current(reply);
  ui.snapshot = s;
  if (typeof s.csrf === "string" && s.csrf) ui.csrf = s.csrf;
  const prof = profile();
  applyLang(str(s.lang) || str(prof && prof.lang) || detectBrowserLang());

  ui.running = s.running === true;
  // The tunnel as shown: a program that does not answer shows none.
  const live = ui.running && !ui.down;
  if (live && !ui.connectedAt) ui.connectedAt = Date.now();
  if (!live) ui.connectedAt = 0;

  const token = str(s.token);
  if (tokenInput() === "" && token) $("tok").value = token;
  if (token && !ui.tokMoved) moveTokenCard();

  renderSwitches(s);

  const pausedUntil = num(s.paused_until);
  const paused = !ui.running && !ui.down && pausedUntil > 0 && pausedUntil * 1000 > Date.now();
  show("pauseRow", live);
  show("resumeRow", paused);
  for (const e of document.querySelectorAll(NEEDS_PROGRAM)) if (e.disabled !== ui.down) e.disabled = ui.down;

  const version = str(s.version);
  if (version) setText($("verBadge"), "v" + version);
  setText($("verLine"), "Quillnet " + version + " · " + L("coreLbl") + " " + coreName(s));

  const look = ui.down ? "down" : ui.busy ? "busy" : ui.running ? "on" : paused ? "paused" : "off";
  const [pillKey, lineKey] = LOOKS[look];
  setClass($("power"), "power " + (look === "busy" || look === "on" ? look : "off"));
  setClass($("pill"), "pill " + look);
  setText($("pill"), L(pillKey));
  setText($("statusLine"), L(lineKey));
  setClass($("statusLine"), "status-line " + look);
  if (!ui.busy) {
    setText($("subStatus"),
      ui.down ? L("appDownSub")
        : ui.running ? uptimeText()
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
    setText($("updText"), L("updAvail") + " " + str(upd.latest) + " (" + L("updYou") + " " + str(upd.current) + ")");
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
