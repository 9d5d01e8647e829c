"use strict";
// Signing in by a pairing code, the exit-IP check and the update bar, in the browser
// against the program and the fake service.

const test = require("node:test");
const assert = require("node:assert/strict");
const { World, makeProfile, eventually } = require("./harness");

const pollsOf = (w, code) => w.service.requestsTo("/api/tv/poll/" + code);

test("pairing by code shows the code, follows the poll and keeps the token", async (t) => {
  const w = await World.start({ state: { lang: "ru" } });
  t.after(() => w.stop());
  w.serveProfile(makeProfile({ extra: { status: "active", days_left: 12, devices_limit: 4 } }), "paired-token");
  const page = await w.openPage();
  // Presses the button and waits until the page has taken the program's answer in.
  const starts = () =>
    page.evaluate(() => performance.getEntriesByType("resource").filter((e) => new URL(e.name).pathname === "/api/pair/start").length);
  const start = async () => {
    const before = await starts();
    await page.click("#pairBtn");
    await eventually(async () => (await starts()) > before, 10000, "the pairing start");
    await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
  };
  const hint = () => page.textContent("#pairHint");

  // The service hands out no code: nothing is shown and nothing polled.
  w.service.onJson("/api/tv/code", { status: "ok" });
  await start();
  assert.equal(await page.isHidden("#pairBox"), true);
  assert.equal(await page.textContent("#pairCode"), "----");

  w.service.onJson("/api/tv/code", { status: "ok", code: "4821", expires_in: 300 });
  w.service.onJson("/api/tv/poll/4821", { status: "pending" });
  await start();
  assert.equal(await page.textContent("#pairCode"), "4821");
  assert.equal(await page.isVisible("#pairBox"), true);
  const waiting = await hint();
  assert.match(waiting, /@\S+/, "the hint names the bot");
  assert.doesNotMatch(waiting, /{bot}|{site}|undefined/);
  await eventually(() => pollsOf(w, "4821").length >= 1, 10000, "a poll");

  // The service forgets the code: the hint says so.
  w.service.on("/api/tv/poll/4821", { status: 404, body: "{}" });
  await page.waitForFunction(() => document.getElementById("pairHint").textContent === "Код истёк — попробуйте снова");
  assert.equal(await page.isVisible("#pairBox"), true);

  // A new attempt while the old one still polls takes over: only the new code is asked.
  w.service.onJson("/api/tv/poll/4821", { status: "pending" });
  w.service.onJson("/api/tv/code", { status: "ok", code: "9999" });
  w.service.onJson("/api/tv/poll/9999", { status: "pending" });
  await start();
  await eventually(() => pollsOf(w, "9999").length >= 1, 10000, "a poll of the second code");
  w.service.onJson("/api/tv/code", { status: "ok", code: "7305" });
  w.service.onJson("/api/tv/poll/7305", { status: "pending" });
  await start();
  assert.equal(await page.textContent("#pairCode"), "7305");
  assert.equal(await hint(), waiting, "a new code brings the waiting hint back");
  const oldPolls = pollsOf(w, "9999").length;
  await eventually(() => pollsOf(w, "7305").length >= 2, 15000, "two polls of the new code");
  assert.ok(pollsOf(w, "9999").length <= oldPolls + 1, "the replaced attempt stopped polling");

  // A code with characters of their own in an address reaches the service whole.
  w.service.onJson("/api/tv/code", { status: "ok", code: "A&B 7" });
  w.service.onJson("/api/tv/poll/*", { status: "pending" });
  await start();
  assert.equal(await page.textContent("#pairCode"), "A&B 7");
  const odd = await eventually(() => w.service.requestsTo("/api/tv/poll/A").at(0), 10000, "a poll of the odd code");
  assert.equal(odd.path, "/api/tv/poll/A&B 7");

  w.service.onJson("/api/tv/code", { status: "ok", code: "7305" });
  await start();
  w.service.onJson("/api/tv/poll/7305", { status: "linked", token: "paired-token" });
  await page.waitForFunction(() => document.getElementById("pairBox").hidden);
  assert.equal(await page.inputValue("#tok"), "paired-token");
  assert.equal(w.savedState().token, "paired-token");
  // The snapshot that came with the answer already carries the subscription.
  await page.waitForFunction(() => document.getElementById("msDays").textContent === "12");
  assert.equal(await page.textContent("#msDev"), "0/4");
  assert.ok(w.service.requestsTo("/api/app/config/paired-token").length >= 1);
  assert.deepEqual(w.pageErrors, []);
});

test("the exit-IP check and the update bar", async (t) => {
  const w = await World.start({
    state: { token: "page-token", lang: "ru" },
    settings: (base) => ({
      check_ip_targets: {
        YouTube: base + "/probe/yt",
        ChatGPT: base + "/probe/gpt",
        Telegram: base + "/probe/tg",
        Google: "http://127.0.0.1:1/",
      },
    }),
  });
  t.after(() => w.stop());
  w.service.onJson("/api/ip", { ip: "203.0.113.7" });
  w.service.on("/probe/yt", { status: 204, body: "" });
  w.service.on("/probe/gpt", { status: 403, body: "" });
  w.service.on("/probe/tg", { status: 503, body: "" });
  const page = await w.openPage();

  const check = async () => {
    await Promise.all([page.waitForResponse((r) => r.url().endsWith("/api/check-ip")), page.click("#chkIpBtn")]);
    await page.waitForFunction(() => !document.getElementById("chkIpBtn").disabled);
    return page.evaluate(() => [
      document.getElementById("ipLine1").textContent,
      document.getElementById("ipLine2").textContent,
      [...document.querySelectorAll("#ipLine2 b")].map((b) => b.textContent),
    ]);
  };
  const targets = /^🟢 YouTube \d+ мс · 🟢 ChatGPT \d+ мс · 🔴 Telegram недоступен · 🔴 Google недоступен$/;

  let [line1, line2, names] = await check();
  assert.equal(line1, "🌐 Внешний IP: 203.0.113.7 · DNS: Системный · ⏸ без VPN");
  assert.match(line2, targets);
  assert.deepEqual(names, ["YouTube", "ChatGPT", "Telegram", "Google"]);
  assert.deepEqual(
    ["/probe/yt", "/probe/gpt", "/probe/tg"].map((p) => w.service.requestsTo(p).map((r) => r.method)),
    [["HEAD"], ["HEAD"], ["HEAD"]],
  );

  // An address the service cannot tell shows as unknown rather than failing the check.
  w.service.on("/api/ip", { status: 500, body: "oops", content_type: "text/plain" });
  [line1] = await check();
  assert.match(line1, /^🌐 Внешний IP: \S+ · DNS: Системный · ⏸ без VPN$/);
  assert.doesNotMatch(line1, /203\.0\.113\.7/);
  // An error status whose body still names the address is taken at its word.
  w.service.onJson("/api/ip", { ip: "192.0.2.55" }, 503);
  [line1] = await check();
  assert.equal(line1, "🌐 Внешний IP: 192.0.2.55 · DNS: Системный · ⏸ без VPN");

  // The update bar: hidden until the program's check finds a newer version; its button
  // starts the install, whose failure the program reports.
  assert.equal(await page.isHidden("#updBar"), true);
  w.service.onJson("/api/app/version*", { linux: { version: "99.0.0", available: true }, windows: { version: "99.0.0", available: true } });
  const checked = await w.post("/api/update/check");
  assert.equal(checked.update.available, true);
  await page.waitForFunction(() => !document.getElementById("updBar").hidden);
  assert.equal(await page.textContent("#updText"), `Доступна версия 99.0.0 (у вас ${checked.update.current})`);
  assert.equal(await page.textContent("#updNowBtn"), "Обновить сейчас");
  // The next snapshot writes the offer back over the "…": every text the bar shows is kept.
  await page.evaluate(() => {
    const bar = document.getElementById("updText");
    window.barTexts = [];
    new MutationObserver(() => window.barTexts.push(bar.textContent)).observe(bar, { childList: true, characterData: true, subtree: true });
  });
  await page.click("#updNowBtn");
  await page.waitForFunction(() => window.barTexts.includes("Доступна версия…"));
  await eventually(() => w.service.requestsTo("/download/").length > 0, 15000, "the download");
  const failed = await w.waitState((s) => /^Не удалось обновить: /.test(s.update_msg), 30000, "the install's outcome");
  assert.equal(failed.running, false);
  // A later check offering nothing does not take the bar away.
  w.service.onJson("/api/app/version*", { linux: { version: "1.0.0", available: false }, windows: { version: "1.0.0", available: false } });
  assert.equal((await w.post("/api/update/check")).update.available, false);
  await page.waitForFunction(() => document.getElementById("updMsg").textContent.startsWith("У вас последняя версия"));
  assert.equal(await page.isVisible("#updBar"), true);

  // Connected, the check goes out through the tunnel and says so.
  w.service.onJson("/api/ip", { ip: "198.51.100.20" });
  await w.post("/api/connect", { token: "page-token" });
  await w.waitState((s) => s.running === true, 20000, "a connection");
  [line1, line2] = await check();
  assert.equal(line1, "🌐 Внешний IP: 198.51.100.20 · DNS: Системный · ✅ туннель активен");
  assert.match(line2, targets);
  assert.deepEqual(w.pageErrors, []);
});
