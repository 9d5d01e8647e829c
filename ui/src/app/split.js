// Split tunnelling (programs, domains, presets) and the trusted Wi-Fi networks, in Settings.

const QUICK_APPS = {
  windows: ["qbittorrent.exe", "uTorrent.exe", "steam.exe", "EpicGamesLauncher.exe", "browser.exe"],
  linux: ["qbittorrent", "transmission-gtk", "steam", "discord", "firefox"],
};
const QUICK_DOMAINS = ["youtube.com", "discord.com", "instagram.com", "chatgpt.com", "spotify.com"];

function renderSplit(s) {
  const mode = str(s.split_mode) === "include" ? "include" : "exclude";
  setAttr($("splitExclBtn"), "aria-pressed", String(mode === "exclude"));
  setAttr($("splitInclBtn"), "aria-pressed", String(mode === "include"));
  setText($("splitDesc"), L(mode === "include" ? "splitDescIncl" : "splitDescExcl"));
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
    const title = str(titles[ui.lang]) || str(titles.ru) || id;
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
  setText($("ssidLine"), "Текущая Wi-Fi: " + (ssid || "не определена (провод / нет прав)"));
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

function wireSplit() {
  on("splitExclBtn", () => postRender("/api/split", { mode: "exclude" }));
  on("splitInclBtn", () => postRender("/api/split", { mode: "include" }));
  on("appAdd", () => addApp());
  on("domAdd", () => addDomain());
  on("procsBtn", openProcs);
  onChange("untrustedChk", () => postRender("/api/trusted-wifi", { auto_connect_untrusted: $("untrustedChk").checked }));
  on("wifiAdd", addWifi);
  on("wifiCur", () => editList("/api/trusted-wifi", () => ({ add_current: true })));
  onEnter("appInp", () => addApp());
  onEnter("domInp", () => addDomain());
  onEnter("wifiInp", addWifi);
}
