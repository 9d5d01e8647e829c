// Account: the subscription card, the devices bound to it, and the account's actions, some of
// which the page sends to the service directly (voucher, breach check, trust day, auto-renewal).

function renderAccount(s, p) {
  if (str(p.tg_proxy_url)) ui.tgUrl = p.tg_proxy_url;
  const days = num(p.days_left);
  const devs = arr(p.bound_devices).filter((d) => d && typeof d === "object");
  show("miniStats", true);
  setText($("msDays"), String(days));
  setText($("msDev"), devs.length + "/" + num(p.devices_limit));
  setText($("msCore"), coreName(s));

  const status = str(p.status);
  const active = status === "active" && days > 0;
  const st = $("subStatusTxt");
  setText(st, active ? L("active") : "⛔ " + (status || L("inactive")));
  setClass(st, "substatus " + (active ? "good" : "bad"));
  const exp = num(p.expire_ts);
  setText($("expDate"), exp
    ? new Date(exp * 1000).toLocaleDateString(ui.lang === "ru" ? "ru-RU" : "en-US")
    : "—");
  $("barFill").style.width = progressPct(days) + "%";
  setText($("daysLine"), L("leftD") + " " + days + " " + L("dUnit") + (p.from_cache === true ? " · " + L("fromCache") : ""));

  const loyalty = rec(p.loyalty);
  show("loyalLine", !!str(loyalty.title_ru));
  if (str(loyalty.title_ru)) {
    setText($("loyalLine"), "🏅 " + loyalty.title_ru + " · +" + num(loyalty.bonus_devices) +
      " устр. · стаж " + num(loyalty.paid_days) + " дн.");
  }
  show("trustBtn", p.trust_available === true);
  const yu = rec(p.year_upgrade);
  show("yearBtn", yu.eligible === true && !!str(yu.pay_url));
  setText($("yearBtn"), "⬆️ " + (str(yu.label_ru) || "Перейти на год с зачётом остатка"));
  show("expAlert", status === "active" && days > 0 && days <= 3);
  setText($("expAlertText"), "⏳ До конца подписки осталось " + days + " дн. — можно продлить без Telegram");
  show("cabinetBtn", !!str(p.cabinet_url));
  const sub = rec(p.subscription);
  show("cancelRenewBtn", sub.active === true);
  setText($("cancelRenewBtn"), "🚫 Отключить автопродление (" + (str(sub.card_label) || "карта") + ")");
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
    reply = rec(await servicePost(desktopApiBase() + "/api/app/breach-check", { email: email.trim(), lang: ui.lang || "ru" }));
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

function wireAccount() {
  on("yearBtn", () => openViaProgram(str(rec(rec(profile()).year_upgrade).pay_url)));
  on("trustBtn", activateTrustDay);
  on("paidBtn", refreshPaid);
  on("giftBtn", copyGiftInvite);
  on("voucherBtn", redeemDesktopVoucher);
  on("breachBtn", checkDesktopBreach);
  on("cabinetBtn", () => openViaProgram(str(rec(profile()).cabinet_url)));
  on("cancelRenewBtn", cancelAutoRenew);
}
