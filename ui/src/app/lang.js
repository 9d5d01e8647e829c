// The page's language: the one chosen, the profile's, or the browser's; every text marked
// with data-k (data-kph for placeholders) follows it.

function detectBrowserLang() {
  return langFromTag(navigator.language);
}

function applyLang(code) {
  ui.lang = isSupportedLang(code) ? code : detectBrowserLang();
  // Runs with every snapshot: even an unchanged language or direction, written again, makes
  // the browser work out the style of the whole page anew.
  const root = document.documentElement;
  const dir = isRtlLang(ui.lang) ? "rtl" : "ltr";
  if (root.lang !== ui.lang) root.lang = ui.lang;
  if (root.dir !== dir) root.dir = dir;
  if ($("langSel").value !== ui.lang) $("langSel").value = ui.lang;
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
  setText($("paidTxt"), L("paid").replace(/^🔄\s*/, ""));
  if (!$("pairBox").hidden && $("pairHint").dataset.expired !== "1") setText($("pairHint"), L("pairHint"));
  setText($("autoLbl"), L("autoStart") + (str(ui.snapshot.os) === "linux" ? "Linux" : "Windows"));
  if ($("autoChk").title !== L("autoSys")) $("autoChk").title = L("autoSys");
}
