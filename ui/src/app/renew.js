// The renewal dialog: periods and device counts from the profile's pricing, and the payment
// address they make.

function pricing() {
  return rec(rec(profile()).pricing);
}
function periods() {
  return arr(pricing().periods).filter((x) => x && typeof x === "object");
}

function openRenew() {
  const pr = pricing();
  const list = periods();
  if (!profile() || !list.length) {
    openExternal(str(rec(profile()).renew_url));
    return;
  }
  const devices = arr(pr.devices).filter((n) => typeof n === "number");
  ui.renewDev = num(pr.current_devices) || devices[0] || 1;
  // A period chosen earlier is kept only while the profile still offers it: otherwise the
  // dialog would show one period and the payment address ask for another.
  if (!list.some((x) => num(x.days) === ui.renewDays)) ui.renewDays = 0;
  if (!ui.renewDays) {
    const month = list.find((x) => num(x.days) === 30);
    ui.renewDays = num((month || list[0]).days);
  }
  renderRenew();
  if (!$("renewDlg").open) {
    // Opened again, the dialog starts from its top, not where it was last scrolled to.
    $("renewDlg").showModal();
    $("renewDlg").querySelector(".sheet-body").scrollTop = 0;
  }
}

function renderRenew() {
  const pr = pricing();
  const list = periods();
  const single = pr.single_plan === true;
  const devices = arr(pr.devices).filter((n) => typeof n === "number");
  $("renNotice").textContent = str(single ? pr.no_hike_note : pr.price_notice);
  $("renFootLine").textContent = single ? L("renFootEn")
    : str(pr.payment_provider) === "yookassa" ? "ЮKassa (карта РФ, СБП, SberPay). После оплаты нажмите «Я оплатил — обновить»."
    : L("renFoot");
  show("recurRow", !single && pr.recurring_available === true);
  show("renDevBox", !single && devices.length > 0);
  const pick = $("renDevPick");
  pick.replaceChildren();
  pick.style.gridTemplateColumns = "repeat(" + Math.max(1, devices.length) + ",1fr)";
  for (const n of devices) {
    const b = button("", String(n), () => { ui.renewDev = n; renderRenew(); });
    b.setAttribute("aria-pressed", String(n === ui.renewDev));
    pick.append(b);
  }
  const priceOf = (x) => {
    const v = rec(x.prices)[String(ui.renewDev)];
    return typeof v === "number" ? v : null;
  };
  const box = $("renPeriods");
  box.replaceChildren();
  for (const x of list) {
    const days = num(x.days);
    const card = button("period" + (days === ui.renewDays ? " sel" : ""), undefined, () => { ui.renewDays = days; renderRenew(); });
    card.setAttribute("aria-pressed", String(days === ui.renewDays));
    const left = el("span");
    left.append(el("b", "", str(x.title)));
    if (str(x.bonus)) left.append(el("div", "bonus", x.bonus));
    const right = el("span", "end");
    if (single) {
      if (num(x.price_usd)) right.append(el("div", "", "$" + x.price_usd));
      if (num(x.price_stars)) right.append(el("div", "hint", "⭐ " + x.price_stars));
    } else {
      const price = priceOf(x);
      left.append(el("div", "hint", "≈ " + monthlyPrice(price, days) + " ₽" + L("perMo")));
      right.textContent = (price === null ? "—" : String(price)) + " ₽";
    }
    card.append(left, right);
    box.append(card);
  }
  const sel = list.find((x) => num(x.days) === ui.renewDays) || list[0];
  if (single) {
    $("payBtn").textContent = L("pay") + " · $" + (num(sel.price_usd) ? sel.price_usd : "") +
      (num(sel.price_stars) ? " / ⭐ " + sel.price_stars : "");
  } else {
    const price = priceOf(sel);
    $("payBtn").textContent = L("pay") + " " + (price === null ? "" : price) + " ₽ · " + ui.renewDev + " " + L("devShort");
  }
  show("sbpBtn", !single);
}

function payNow(method) {
  const pr = pricing();
  const list = periods();
  const sel = list.find((x) => num(x.days) === ui.renewDays) || list[0];
  if (pr.single_plan === true && sel && str(sel.pay_url)) {
    openExternal(sel.pay_url);
  } else {
    const recurring = !$("recurRow").hidden && $("recurChk").checked;
    openExternal(payAddress(str(pr.pay_base), ui.renewDays, ui.renewDev, recurring, method));
  }
  $("renewDlg").close();
}

function wireRenew() {
  on("renewBtn", openRenew);
  on("expAlertBtn", openRenew);
  on("payBtn", () => payNow());
  on("sbpBtn", () => payNow("sbp"));
}
