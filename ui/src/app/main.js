// Comes last: the tabs, the wiring of every control, and the start.

function openTab(name) {
  for (const t of ["home", "servers", "account", "settings"]) show("tab-" + t, t === name);
  for (const b of document.querySelectorAll(".nav button")) {
    if (b.dataset.tab === name) b.setAttribute("aria-current", "page");
    else b.removeAttribute("aria-current");
  }
  window.scrollTo(0, 0);
  if (name === "servers" && !Object.keys(ui.pings).length && servers(ui.snapshot).length) pingAll();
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
  wireHome();
  wireServers();
  wireAccount();
  wireRenew();
  wireSettings();
  wireSplit();
  wireTools();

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
