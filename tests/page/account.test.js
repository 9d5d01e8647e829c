"use strict";
// The Account tab in the browser against the program and the fake service: the
// subscription card and Home's subscription facts, the device list with its rename and
// unlink going through the program to the service, the renewal dialog's payment address,
// the two addresses opened through the program, and the voucher and breach-check calls the
// page sends to the service itself.

const test = require("node:test");
const assert = require("node:assert/strict");
const { World, makeProfile, eventually } = require("./harness");

const TOKEN = "page-token";
const saved = { token: TOKEN, lang: "ru" };

// 2026-01-01 12:00 UTC: the same calendar day in every time zone a test machine uses.
const NEW_YEAR = 1767268800;

async function openAccount(w) {
  const page = await w.openPage();
  await page.click("#navAcc");
  // Mini statistics appear with the first profile (before it, the devices card only says
  // where devices come from).
  await page.waitForFunction(() => !document.getElementById("miniStats").hidden);
  return page;
}

// Serves a changed profile and lets the paid button fetch it, as the user would after paying.
async function refreshWith(w, page, profile) {
  const before = w.service.requestsTo("/api/app/config/").length;
  w.serveProfile(profile);
  await page.click("#navAcc");
  await page.click("#paidBtn");
  await eventually(() => w.service.requestsTo("/api/app/config/").length > before, 15000, "the profile refresh");
  await w.waitState((s) => s.profile && s.profile.days_left === profile.days_left && s.profile.status === profile.status);
  // The program has the new profile; the page shows it once the paid button's reply is in,
  // which its icon marks by spinning until a little after.
  await page.waitForFunction(() => !document.getElementById("paidIc").classList.contains("spinning"));
}

// The service's bot, as the support button on Settings opens it.
async function botLink(w, page) {
  await page.click("#navSet");
  const url = await openedBy(w, () => page.click("#supBtn"));
  await page.click("#navAcc");
  return url;
}

// What the page opened in a new window when `action` ran.
async function openedBy(w, action) {
  const [popup] = await Promise.all([w.context.waitForEvent("page"), action()]);
  await eventually(() => popup.url() !== "about:blank" && popup.url() !== "", 10000, "the new window's address");
  const url = popup.url();
  await popup.close();
  return url;
}

test("the subscription card and Home's facts follow the profile", async (t) => {
  const w = await World.start({ state: saved, profile: makeProfile({ extra: { status: "active", days_left: 7 } }) });
  t.after(() => w.stop());
  const page = await openAccount(w);
  const read = () =>
    page.evaluate(() => {
      const $ = (id) => document.getElementById(id);
      const shown = (id) => !$(id).closest("[hidden]");
      return {
        status: $("subStatusTxt").textContent,
        good: $("subStatusTxt").classList.contains("good"),
        bad: $("subStatusTxt").classList.contains("bad"),
        exp: $("expDate").textContent,
        bar: $("barFill").style.width,
        days: $("daysLine").textContent,
        mini: [$("msDays").textContent, $("msDev").textContent, $("msCore").textContent],
        alert: $("expAlert").hidden ? null : $("expAlertText").textContent,
        loyalty: $("loyalLine").hidden ? null : $("loyalLine").textContent,
        trust: shown("trustBtn"),
        year: shown("yearBtn") ? $("yearBtn").textContent : null,
        cabinet: shown("cabinetBtn"),
        cancel: shown("cancelRenewBtn") ? $("cancelRenewBtn").textContent : null,
      };
    });

  const devices = [
    { hwid: "aaaa1111bbbb2222", app: "Quillnet", os: "linux" },
    { hwid: "cccc3333dddd4444", app: "Quillnet", os: "windows" },
  ];
  const cases = [
    {
      extra: { status: "active", days_left: 15, expire_ts: NEW_YEAR, devices_limit: 5, bound_devices: devices },
      want: {
        status: "✅ Активна", good: true, bad: false, exp: "01.01.2026", bar: "50%", days: "Осталось 15 дн.",
        mini: ["15", "2/5", "sing-box"], alert: null, loyalty: null, trust: false, year: null, cabinet: false, cancel: null,
      },
    },
    {
      // Three days or fewer left: the alert on Home offers renewal; the extras of the card show.
      extra: {
        status: "active", days_left: 3, expire_ts: 0, devices_limit: 3, from_cache: true,
        loyalty: { title_ru: "Серебро", bonus_devices: 1, paid_days: 120 },
        trust_available: true,
        year_upgrade: { eligible: true, pay_url: "https://pay.example.test/year" },
        cabinet_url: "https://cab.example.test/cabinet/u1",
        subscription: { active: true, card_label: "Visa •• 4242" },
      },
      want: {
        status: "✅ Активна", good: true, bad: false, exp: "—", bar: "10%",
        days: "Осталось 3 дн. · из резервной копии", mini: ["3", "0/3", "sing-box"],
        alert: "⏳ До конца подписки осталось 3 дн. — можно продлить без Telegram",
        loyalty: "🏅 Серебро · +1 устр. · стаж 120 дн.", trust: true,
        year: "⬆️ Перейти на год с зачётом остатка", cabinet: true, cancel: "🚫 Отключить автопродление (Visa •• 4242)",
      },
    },
    {
      extra: { status: "active", days_left: 4, devices_limit: 3, subscription: { active: true } },
      want: {
        status: "✅ Активна", good: true, bad: false, exp: "—", bar: "13%", days: "Осталось 4 дн.",
        mini: ["4", "0/3", "sing-box"], alert: null, loyalty: null, trust: false, year: null, cabinet: false,
        cancel: "🚫 Отключить автопродление (карта)",
      },
    },
    {
      // "active" with no days left is not active, and no alert asks to renew.
      extra: { status: "active", days_left: 0, devices_limit: 3, year_upgrade: { eligible: true, pay_url: "" } },
      want: {
        status: "⛔ active", good: false, bad: true, exp: "—", bar: "0%", days: "Осталось 0 дн.",
        mini: ["0", "0/3", "sing-box"], alert: null, loyalty: null, trust: false, year: null, cabinet: false, cancel: null,
      },
    },
    {
      extra: { status: "expired", days_left: 45, devices_limit: 1, year_upgrade: { eligible: true, label_ru: "Год за 990 ₽", pay_url: "https://pay.example.test/y" } },
      want: {
        status: "⛔ expired", good: false, bad: true, exp: "—", bar: "100%", days: "Осталось 45 дн.",
        mini: ["45", "0/1", "sing-box"], alert: null, loyalty: null, trust: false, year: "⬆️ Год за 990 ₽", cabinet: false, cancel: null,
      },
    },
  ];
  for (const c of cases) {
    await refreshWith(w, page, makeProfile({ extra: c.extra }));
    await page.waitForFunction((d) => document.getElementById("msDays").textContent === d, String(c.extra.days_left));
    assert.deepEqual(await read(), c.want, JSON.stringify(c.extra));
  }

  // In English the date follows the American conventions.
  await refreshWith(w, page, makeProfile({ extra: { status: "active", days_left: 20, expire_ts: NEW_YEAR } }));
  await w.post("/api/lang", { lang: "en" });
  await page.waitForFunction(() => document.documentElement.lang === "en");
  assert.equal(await page.textContent("#expDate"), "1/1/2026");
  assert.equal(await page.textContent("#daysLine"), "Days left: 20 d");
  assert.deepEqual(w.pageErrors, []);
});

test("devices are renamed and unlinked through the program", async (t) => {
  const devices = [
    { hwid: "aaaa1111bbbb2222cccc", app: "Quillnet", os: "linux" },
    { hwid: "dddd3333eeee4444ffff", app: "", os: "", label: "Дача" },
  ];
  const w = await World.start({ state: saved, profile: makeProfile({ extra: { status: "active", days_left: 10, devices_limit: 3, bound_devices: devices } }) });
  t.after(() => w.stop());
  const page = await openAccount(w);
  const rows = () => page.$$eval("#devList .dev", (rs) => rs.map((r) => [r.querySelector("b").textContent, r.querySelector(".hint").textContent]));
  assert.deepEqual(await rows(), [
    ["Quillnet · linux", "aaaa1111bb"],
    ["Дача (Устройство)", "dddd3333ee"],
  ]);

  // A cancelled prompt sends nothing.
  w.answerPrompts();
  await page.click("#devList .dev:nth-child(1) .btn-small:not(.errtxt)");
  await eventually(() => w.dialogs.length === 1, 5000, "the rename prompt");
  assert.equal(w.dialogs[0].message, "Имя устройства (напр. Рабочий ноутбук):");

  const renamed = [{ ...devices[0], label: "Рабочий ноутбук" }, devices[1]];
  w.service.onJson(`/api/app/devices/rename/${TOKEN}`, { ok: true, bound_devices: renamed });
  w.answerPrompts("Рабочий ноутбук");
  await page.click("#devList .dev:nth-child(1) .btn-small:not(.errtxt)");
  await page.waitForFunction(() => document.querySelector("#devList b").textContent.startsWith("Рабочий"));
  assert.deepEqual(await rows(), [
    ["Рабочий ноутбук (Quillnet · linux)", "aaaa1111bb"],
    ["Дача (Устройство)", "dddd3333ee"],
  ]);
  const rename = w.service.requestsTo("/api/app/devices/rename/");
  assert.equal(rename.length, 1, "the cancelled prompt sent nothing");
  assert.equal(rename[0].method, "POST");
  assert.equal(rename[0].path, `/api/app/devices/rename/${TOKEN}`);
  assert.deepEqual(JSON.parse(rename[0].body), { hwid: "aaaa1111bbbb", label: "Рабочий ноутбук" });

  // A refused unlink leaves the list as it was and says why.
  w.service.onJson(`/api/app/devices/remove/${TOKEN}`, { detail: "boom" }, 500);
  await page.click("#devList .dev:nth-child(2) .errtxt");
  const failed = await w.waitState((s) => s.error !== "");
  assert.match(failed.error, /не удалось отвязать устройство/);
  assert.equal((await rows()).length, 2);

  // The service answers but does not confirm: its list is not taken.
  w.service.onJson(`/api/app/devices/remove/${TOKEN}`, { ok: false, bound_devices: [] });
  const [reply] = await Promise.all([
    page.waitForResponse((r) => new URL(r.url()).pathname === "/api/unlink"),
    page.click("#devList .dev:nth-child(2) .errtxt"),
  ]);
  // The profile is unchanged, so the reply leaves it out for the page that holds it.
  const body = await reply.json();
  assert.equal("profile" in body, false);
  assert.equal(body.revision, new URL(reply.url()).searchParams.get("since"));
  assert.equal((await w.state()).profile.bound_devices.length, 2);
  assert.equal((await rows()).length, 2);

  w.service.onJson(`/api/app/devices/remove/${TOKEN}`, { ok: true, bound_devices: [renamed[0]] });
  await page.click("#devList .dev:nth-child(2) .errtxt");
  await page.waitForFunction(() => document.querySelectorAll("#devList .dev").length === 1);
  assert.deepEqual(await rows(), [["Рабочий ноутбук (Quillnet · linux)", "aaaa1111bb"]]);
  const removes = w.service.requestsTo("/api/app/devices/remove/").filter((r) => r.path === `/api/app/devices/remove/${TOKEN}`);
  assert.ok(removes.length >= 2);
  assert.deepEqual(JSON.parse(removes[removes.length - 1].body), { hwid: "dddd3333eeee" });
  assert.equal(await page.textContent("#msDev"), "1/3");
  assert.equal((await w.state()).error, "");

  // The last device gone, the card says there are none.
  w.service.onJson(`/api/app/devices/remove/${TOKEN}`, { ok: true, bound_devices: [] });
  await page.click("#devList .dev .errtxt");
  await page.waitForFunction(() => document.querySelector("#devList").textContent === "Нет привязанных устройств");
  assert.deepEqual(w.pageErrors, []);
});

const multiPlan = {
  status: "active",
  days_left: 5,
  user_id: 42,
  pricing: {
    periods: [
      { days: 30, title: "1 месяц", prices: { 1: 199, 3: 399, 5: 599 } },
      { days: 90, title: "3 месяца", bonus: "+7 дней", prices: { 3: 1200 } },
    ],
    devices: [1, 3, 5],
    current_devices: 3,
    pay_base: "https://pay.example.test/pay?uid=42",
    recurring_available: true,
    price_notice: "Цены растут с 1 марта",
  },
};

test("the renewal dialog builds the payment address of a multi-plan profile", async (t) => {
  const w = await World.start({ state: saved, profile: makeProfile({ extra: multiPlan }) });
  t.after(() => w.stop());
  const page = await openAccount(w);
  const dialog = () =>
    page.evaluate(() => {
      const $ = (id) => document.getElementById(id);
      return {
        notice: $("renNotice").textContent,
        devices: [...$("renDevPick").children].map((b) => b.textContent + (b.getAttribute("aria-pressed") === "true" ? "*" : "")),
        periods: [...$("renPeriods").children].map((c) => c.textContent + (c.classList.contains("sel") ? "*" : "")),
        pay: $("payBtn").textContent,
        recurring: !$("recurRow").hidden,
        sbp: !$("sbpBtn").hidden,
      };
    });

  await page.click("#renewBtn");
  assert.deepEqual(await dialog(), {
    notice: "Цены растут с 1 марта",
    devices: ["1", "3*", "5"],
    periods: ["1 месяц≈ 399 ₽/мес399 ₽*", "3 месяца+7 дней≈ 400 ₽/мес1200 ₽"],
    pay: "Оплатить 399 ₽ · 3 устр.",
    recurring: true,
    sbp: true,
  });
  await page.click("#renPeriods .period:nth-child(2)");
  await page.check("#recurChk");
  assert.equal(await page.textContent("#payBtn"), "Оплатить 1200 ₽ · 3 устр.");
  assert.equal(
    await openedBy(w, () => page.click("#payBtn")),
    "https://pay.example.test/pay?uid=42&days=90&devices=3&recurring=1",
  );
  assert.equal(await page.$eval("#renewDlg", (d) => d.open), false, "paying closes the dialog");
  assert.ok(w.service.requests().some((r) => r.target === "/pay?uid=42&days=90&devices=3&recurring=1"));

  // Opened again: the period chosen before stays, the device count starts over; a count
  // without a price for the period shows a dash and no monthly figure.
  await page.click("#renewBtn");
  let d = await dialog();
  assert.deepEqual(d.devices, ["1", "3*", "5"]);
  assert.deepEqual(d.periods, ["1 месяц≈ 399 ₽/мес399 ₽", "3 месяца+7 дней≈ 400 ₽/мес1200 ₽*"]);
  await page.click("#renDevPick button:nth-child(3)");
  d = await dialog();
  assert.deepEqual(d.periods, ["1 месяц≈ 599 ₽/мес599 ₽", "3 месяца+7 дней≈ 0 ₽/мес— ₽*"]);
  assert.equal(d.pay, "Оплатить  ₽ · 5 устр.");
  assert.equal(
    await openedBy(w, () => page.click("#sbpBtn")),
    "https://pay.example.test/pay?uid=42&days=90&devices=5&recurring=1&method=sbp",
  );

  // Without the automatic-renewal offer a box ticked earlier adds nothing.
  const noRecurring = { ...multiPlan, days_left: 6, pricing: { ...multiPlan.pricing, recurring_available: false, payment_provider: "yookassa" } };
  await refreshWith(w, page, makeProfile({ extra: noRecurring }));
  await page.click("#renewBtn");
  d = await dialog();
  assert.equal(d.recurring, false);
  assert.equal(await page.textContent("#renFootLine"), "ЮKassa (карта РФ, СБП, SberPay). После оплаты нажмите «Я оплатил — обновить».");
  assert.equal(await openedBy(w, () => page.click("#payBtn")), "https://pay.example.test/pay?uid=42&days=90&devices=3");

  // The alert's button on Home opens the same dialog.
  await refreshWith(w, page, makeProfile({ extra: { ...noRecurring, days_left: 2 } }));
  await page.click("#navHome");
  await page.click("#expAlertBtn");
  assert.equal(await page.$eval("#renewDlg", (x) => x.open), true);
  await page.click("#renewDlg [data-close]");

  // The period chosen earlier is no longer offered: the dialog starts from the month again,
  // and the address pays for the period the dialog shows.
  const repriced = { ...noRecurring, days_left: 1, pricing: { ...noRecurring.pricing, periods: [multiPlan.pricing.periods[0], { days: 180, title: "Полгода", prices: { 3: 2000 } }] } };
  await refreshWith(w, page, makeProfile({ extra: repriced }));
  await page.click("#renewBtn");
  d = await dialog();
  assert.deepEqual(d.periods, ["1 месяц≈ 399 ₽/мес399 ₽*", "Полгода≈ 333 ₽/мес2000 ₽"]);
  assert.equal(d.pay, "Оплатить 399 ₽ · 3 устр.");
  assert.equal(await openedBy(w, () => page.click("#payBtn")), "https://pay.example.test/pay?uid=42&days=30&devices=3");

  // The page's address can ask for the dialog at once.
  await page.goto("about:blank");
  await page.goto(w.url + "/#renew");
  await page.waitForFunction(() => document.getElementById("renewDlg").open);
  assert.equal(await page.textContent("#payBtn"), "Оплатить 399 ₽ · 3 устр.");
  assert.deepEqual(w.pageErrors, []);
});

test("the renewal dialog of a single plan pays at the period's own address", async (t) => {
  const single = {
    status: "active",
    days_left: 5,
    pricing: {
      single_plan: true,
      periods: [
        { days: 30, title: "Месяц", bonus: "+3 дня", price_usd: 4.99, price_stars: 250, pay_url: "https://t.me/quill_bot?start=pay30" },
        { days: 365, title: "Год", price_usd: 39, pay_url: "" },
      ],
      devices: [1, 3],
      pay_base: "https://pay.example.test/p?u=7",
      recurring_available: true,
      no_hike_note: "Цена не вырастет",
      price_notice: "не для этого плана",
    },
  };
  const w = await World.start({ state: saved, profile: makeProfile({ extra: single }) });
  t.after(() => w.stop());
  const page = await openAccount(w);
  await page.click("#renewBtn");
  const look = await page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    return {
      notice: $("renNotice").textContent,
      picker: !$("renDevBox").hidden,
      recurring: !$("recurRow").hidden,
      sbp: !$("sbpBtn").hidden,
      foot: $("renFootLine").textContent,
      periods: [...$("renPeriods").children].map((c) => c.textContent),
      pay: $("payBtn").textContent,
    };
  });
  assert.deepEqual(look, {
    notice: "Цена не вырастет",
    picker: false,
    recurring: false,
    sbp: false,
    foot: "Откроется бот Telegram: оплата картой мира ($) или Telegram Stars (⭐). До 10 устройств без доплат.",
    periods: ["Месяц+3 дня$4.99⭐ 250", "Год$39"],
    pay: "Оплатить · $4.99 / ⭐ 250",
  });
  assert.equal(await openedBy(w, () => page.click("#payBtn")), "https://t.me/quill_bot?start=pay30");

  // A period without an address of its own pays through the common one.
  await page.click("#renewBtn");
  await page.click("#renPeriods .period:nth-child(2)");
  assert.equal(await page.textContent("#payBtn"), "Оплатить · $39");
  assert.equal(await openedBy(w, () => page.click("#payBtn")), "https://pay.example.test/p?u=7&days=365&devices=1");

  // Without prices the renew button goes to the profile's renewal address, or to the bot;
  // an address that is not a web or Telegram link is not opened.
  const bot = await botLink(w, page);
  const plain = (extra) => makeProfile({ extra: { status: "active", renew_url: "", ...extra } });
  await refreshWith(w, page, plain({ days_left: 6, renew_url: "https://t.me/quill_bot?start=renew" }));
  assert.equal(await openedBy(w, () => page.click("#renewBtn")), "https://t.me/quill_bot?start=renew");
  await refreshWith(w, page, plain({ days_left: 7 }));
  assert.equal(await openedBy(w, () => page.click("#renewBtn")), bot);
  await refreshWith(w, page, plain({ days_left: 8, renew_url: "javascript:alert(1)" }));
  const pages = w.context.pages().length;
  await page.click("#renewBtn");
  await page.click("#paidBtn");
  await w.waitState(() => true);
  assert.equal(w.context.pages().length, pages);
  assert.equal(await page.$eval("#renewDlg", (x) => x.open), false);
  assert.deepEqual(w.dialogs, []);
  assert.deepEqual(w.pageErrors, []);
});

test("the web cabinet and the year upgrade open through the program", async (t) => {
  const extra = {
    status: "active",
    days_left: 10,
    cabinet_url: "https://cab.example.test/cabinet/u42?x=1",
    year_upgrade: { eligible: true, label_ru: "Год с зачётом", pay_url: "https://pay.example.test/year?u=42" },
  };
  const w = await World.start({ state: saved, profile: makeProfile({ extra }) });
  t.after(() => w.stop());
  const page = await openAccount(w);
  const opened = () => w.commands().filter((c) => c.name === "xdg-open").map((c) => c.args);

  await page.click("#cabinetBtn");
  await eventually(() => opened().length === 1, 10000, "the cabinet to open");
  await page.click("#yearBtn");
  await eventually(() => opened().length === 2, 10000, "the upgrade to open");
  assert.deepEqual(opened(), [[extra.cabinet_url], [extra.year_upgrade.pay_url]]);

  // The gift button copies the bot's invitation carrying the user's id and says so.
  await w.context.grantPermissions(["clipboard-read", "clipboard-write"]);
  const gift = await page.textContent("#giftBtn");
  await page.click("#giftBtn");
  await page.waitForFunction(() => document.getElementById("giftBtn").textContent === "✅ Ссылка-подарок скопирована!");
  const bot = await botLink(w, page);
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), bot + "?start=42");
  await page.waitForFunction((t) => document.getElementById("giftBtn").textContent === t, gift, { timeout: 10000 });

  // Only web addresses leave the program, whoever asks.
  for (const url of ["file:///etc/passwd", "javascript:alert(1)", "-h", ""]) {
    assert.deepEqual(await w.post("/api/open", { url }), { ok: false }, url);
  }
  assert.equal(opened().length, 2);
  assert.deepEqual(w.pageErrors, []);
});

test("voucher, breach check, backup access and renewal cancelling go to the service from the page", async (t) => {
  const withCabinet = { status: "active", days_left: 10, trust_available: true, subscription: { active: true }, cabinet_url: "https://cab.example.test/cabinet/u42" };
  const w = await World.start({ state: saved, profile: makeProfile({ extra: withCabinet }) });
  t.after(() => w.stop());
  const page = await openAccount(w);
  const messages = () => w.dialogs.map((d) => d.message);
  // Where the page's own requests to the service went, host included.
  const direct = [];
  page.on("request", (r) => {
    if (r.url().startsWith("https://") && r.method() === "POST") direct.push(r.url());
  });
  const vouchers = () => w.service.requestsTo("/api/app/voucher/");

  // No token, no request.
  await page.evaluate(() => {
    document.getElementById("tok").value = "";
    document.getElementById("voucherBtn").click();
  });
  await eventually(() => w.dialogs.length === 1, 5000, "the message");
  assert.deepEqual(messages(), ["Сначала вставьте токен подписки."]);
  assert.equal(vouchers().length, 0);
  // The token card sits on the Settings tab once a token is saved.
  await page.evaluate((t) => (document.getElementById("tok").value = t), TOKEN);

  const cases = [
    { reply: { status: 200, body: JSON.stringify({ ok: true, days: 30 }) }, says: "✅ Активировано +30 дн.!", refreshes: true },
    { reply: { status: 200, body: JSON.stringify({ ok: false }) }, says: "❌ Код не найден или уже использован" },
    { reply: { status: 502, body: "<html>bad gateway</html>", content_type: "text/html" }, says: "❌ Нет связи с сервером" },
  ];
  for (const c of cases) {
    w.dialogs.length = 0;
    w.service.on(`/api/app/voucher/${TOKEN}`, c.reply);
    const sent = vouchers().length;
    const profiles = w.service.requestsTo("/api/app/config/").length;
    w.answerPrompts("  QUILL-7Q2K  ");
    await page.click("#voucherBtn");
    await eventually(() => w.dialogs.length === 2, 10000, "the voucher's outcome");
    assert.deepEqual(messages(), ["Введите пин-код / ваучер (QUILL-...):", c.says]);
    const req = vouchers()[sent];
    assert.equal(req.method, "POST");
    assert.equal(req.path, `/api/app/voucher/${TOKEN}`, "the cabinet address cut before /cabinet/");
    assert.deepEqual(JSON.parse(req.body), { code: "QUILL-7Q2K" });
    if (c.refreshes) {
      await eventually(() => w.service.requestsTo("/api/app/config/").length > profiles, 10000, "the profile refresh");
    }
  }

  // The breach reply's markup is shown as plain text: its script does not run and its
  // image does not load.
  const html =
    '<p><b>Найдено</b> в 2 утечках:</p><ul><li>Adobe &amp; LinkedIn</li></ul>' +
    '<script>window.__ran = 1</script><img src="/pixel.gif" onerror="window.__ran = 2">';
  w.service.onJson("/api/app/breach-check", { html });
  w.dialogs.length = 0;
  w.answerPrompts(" user@example.test ");
  await page.click("#breachBtn");
  await eventually(() => w.dialogs.length === 2, 10000, "the breach outcome");
  assert.equal(w.dialogs[1].message, "Найдено в 2 утечках:\nAdobe & LinkedIn");
  const breach = w.service.requestsTo("/api/app/breach-check");
  assert.equal(breach.length, 1);
  assert.deepEqual(JSON.parse(breach[0].body), { email: "user@example.test", lang: "ru" });
  assert.equal(await page.evaluate(() => window.__ran), undefined);
  assert.equal(w.service.requestsTo("/pixel.gif").length, 0);
  assert.deepEqual(direct, [
    ...cases.map(() => `https://cab.example.test/api/app/voucher/${TOKEN}`),
    "https://cab.example.test/api/app/breach-check",
  ]);

  const outcomes = [
    [{ status: 200, body: JSON.stringify({ html: "<div><br></div>" }) }, "Готово"],
    [{ status: 200, body: JSON.stringify({ error: "x" }) }, "Ошибка проверки"],
    [{ status: 200, body: "not json", content_type: "text/plain" }, "❌ Сервер проверки временно недоступен"],
  ];
  for (const [reply, says] of outcomes) {
    w.service.on("/api/app/breach-check", reply);
    w.dialogs.length = 0;
    w.answerPrompts("user@example.test");
    await page.click("#breachBtn");
    await eventually(() => w.dialogs.length === 2, 10000, "the breach outcome");
    assert.equal(w.dialogs[1].message, says);
  }

  // The backup-access day and the cancelling of automatic renewal: bodiless POSTs to the
  // cabinet's host, each followed by a profile refresh.
  const trustCases = [
    [{ ok: true }, "✅ Резервный доступ на 24 часа включён!", true],
    [{ ok: false, error: "Уже использован" }, "❌ Уже использован", false],
    [{ ok: false }, "❌ Недоступно", false],
  ];
  for (const [reply, says, refreshes] of trustCases) {
    w.service.onJson(`/api/app/trust/${TOKEN}`, reply);
    w.dialogs.length = 0;
    const profiles = w.service.requestsTo("/api/app/config/").length;
    await page.click("#trustBtn");
    await eventually(() => w.dialogs.length === 1, 10000, "the backup-access outcome");
    assert.equal(w.dialogs[0].message, says);
    if (refreshes) await eventually(() => w.service.requestsTo("/api/app/config/").length > profiles, 10000, "the refresh");
  }
  const trust = w.service.requestsTo("/api/app/trust/");
  assert.equal(trust.length, 3);
  assert.ok(trust.every((r) => r.method === "POST" && r.path === `/api/app/trust/${TOKEN}` && r.body === ""));

  const profiles = w.service.requestsTo("/api/app/config/").length;
  await page.click("#cancelRenewBtn");
  await eventually(() => w.service.requestsTo("/api/app/config/").length > profiles, 10000, "the refresh after cancelling");
  const cancel = w.service.requestsTo("/api/app/recurring/cancel/");
  assert.deepEqual(cancel.map((r) => [r.method, r.path, r.body]), [["POST", `/api/app/recurring/cancel/${TOKEN}`, ""]]);

  // A whole subscription link in the token field goes in the address as one segment.
  const link = "https://sub.example.test/sub/abc?x=1";
  await page.evaluate((v) => (document.getElementById("tok").value = v), "  " + link + " ");
  w.service.onJson(`/api/app/voucher/*`, { ok: false });
  w.dialogs.length = 0;
  w.answerPrompts("QUILL-1");
  await page.click("#voucherBtn");
  await eventually(() => w.dialogs.length === 2, 10000, "the voucher's outcome");
  assert.equal(direct[direct.length - 1], "https://cab.example.test/api/app/voucher/" + encodeURIComponent(link));

  // Without a cabinet the voucher goes to the service's own address, and the two cabinet
  // actions send nothing even when asked.
  await page.evaluate((v) => (document.getElementById("tok").value = v), TOKEN);
  await refreshWith(w, page, makeProfile({ extra: { ...withCabinet, days_left: 11, cabinet_url: "" } }));
  assert.equal(await page.isHidden("#cabinetBtn"), true);
  w.dialogs.length = 0;
  w.answerPrompts("QUILL-2");
  await page.click("#voucherBtn");
  await eventually(() => w.dialogs.length === 2, 10000, "the voucher's outcome");
  assert.match(direct[direct.length - 1], new RegExp(`^https://[^/]+/api/app/voucher/${TOKEN}$`));
  assert.doesNotMatch(direct[direct.length - 1], /cab\.example\.test/);
  const sent = direct.length;
  await page.evaluate(() => {
    document.getElementById("trustBtn").click();
    document.getElementById("cancelRenewBtn").click();
  });
  await page.click("#paidBtn");
  await w.waitState(() => true);
  assert.equal(direct.length, sent);
  assert.equal(w.service.requestsTo("/api/app/trust/").length, 3);
  assert.equal(w.service.requestsTo("/api/app/recurring/").length, 1);
  assert.deepEqual(w.pageErrors, []);
});

// A profile offering many periods makes the dialog taller than a laptop's window: its title
// and the pay button stay in view while the periods scroll between them.
test("the renewal dialog keeps its title and pay button in view in a short window", async (t) => {
  const many = {
    ...multiPlan,
    pricing: {
      ...multiPlan.pricing,
      periods: [30, 60, 90, 180, 270, 365].map((days) => ({ days, title: `${days} дней`, bonus: "+7 дней", prices: { 3: days * 10 } })),
    },
  };
  const w = await World.start({ state: saved, profile: makeProfile({ extra: many }) });
  t.after(() => w.stop());
  const page = await openAccount(w);
  for (const viewport of [{ width: 1280, height: 800 }, { width: 420, height: 740 }]) {
    await page.setViewportSize(viewport);
    await page.click("#renewBtn");
    await page.waitForSelector("#renewDlg[open]");
    const boxes = () =>
      page.evaluate(() => {
        const box = (id) => {
          const r = document.getElementById(id).getBoundingClientRect();
          return { top: r.top, bottom: r.bottom };
        };
        return { title: box("renTitle"), pay: box("payBtn"), sbp: box("sbpBtn"), periods: box("renPeriods") };
      });
    const inView = (b) => b.top >= 0 && b.bottom <= viewport.height;
    const at = [];
    at.push(await boxes());
    // Scrolled to the last period.
    await page.evaluate(() => document.querySelector("#renPeriods .period:last-child").scrollIntoView({ block: "end" }));
    at.push(await boxes());
    for (const b of at) {
      assert.ok(inView(b.title), `${viewport.width}px: the title at ${JSON.stringify(b.title)}`);
      assert.ok(inView(b.pay), `${viewport.width}px: the pay button at ${JSON.stringify(b.pay)}`);
      assert.ok(inView(b.sbp), `${viewport.width}px: the SBP button at ${JSON.stringify(b.sbp)}`);
    }
    // The periods did not all fit: the fixture shows what it is meant to.
    assert.ok(at[0].periods.bottom > at[0].pay.top, `${viewport.width}px: the periods fit without scrolling: ${JSON.stringify(at)}`);
    await page.click("#renewDlg [data-close]");
    await page.waitForSelector("#renewDlg", { state: "hidden" });
  }
  assert.deepEqual(w.pageErrors, []);
});
