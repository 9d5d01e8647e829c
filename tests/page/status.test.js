"use strict";
// What the page says about the program and the tunnel when things are not simply on or off:
// replies that come back out of order, a program that stopped answering, a pause with its
// end, and an account without a profile.

const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const vm = require("node:vm");
const { World, eventually, pausePageClock, requestCount, runTicks } = require("./harness");

const I18N = (() => {
  const ctx = { I18N: {} };
  vm.createContext(ctx);
  const dir = path.join(__dirname, "..", "..", "ui", "src", "i18n");
  for (const f of fs.readdirSync(dir)) vm.runInContext(fs.readFileSync(path.join(dir, f), "utf8"), ctx);
  return ctx.I18N;
})();
// A text of the page's present language.
async function text(page, key) {
  const lang = await page.evaluate(() => document.documentElement.lang);
  return I18N[lang][key] || I18N.en[key];
}

// Counts the page's renders from now on: every drawn snapshot, of the program or the one
// already shown, writes the sparkline of a running tunnel.
async function countRenders(page) {
  await page.evaluate(() => {
    window.renders = 0;
    new MutationObserver(() => window.renders++).observe(document.getElementById("sparkLine"), { attributes: true });
  });
}

test("a poll answered after the user's action never puts the old state back", async (t) => {
  const w = await World.start();
  t.after(() => w.stop());
  const page = await w.openPage();
  await w.connectFromPage(page);
  await page.click("#navSet");
  assert.equal(await page.isChecked("#healChk"), true);

  // The next poll is answered by the program at once (auto-heal still on), and its answer
  // held back; every later poll is held without an answer until the end.
  let mode = "pass";
  let held = null;
  const waiting = [];
  await page.route(/\/api\/state(\?.*)?$/, async (route) => {
    if (mode === "pass") return route.continue();
    if (mode === "arm") {
      mode = "hold";
      const response = await route.fetch();
      held = { route, response };
      return;
    }
    waiting.push(route);
  });
  mode = "arm";
  await eventually(() => held, 15000, "a poll answered and held");

  // The user turns auto-heal off; the program answers that action.
  const tun = page.waitForResponse((r) => new URL(r.url()).pathname === "/api/tun");
  await page.click("#healChk");
  await tun;
  assert.equal((await w.state()).auto_heal, false);
  await page.waitForFunction(() => !document.getElementById("healChk").checked);

  // Then the poll's older answer arrives.
  await countRenders(page);
  await held.route.fulfill({ response: held.response });
  await page.waitForFunction(() => window.renders > 0);
  assert.equal(await page.isChecked("#healChk"), false, "the poll sent before the action was drawn over its reply");

  // Polls sent after the action's reply are drawn again.
  mode = "pass";
  for (const r of waiting.splice(0)) await r.continue();
  await w.post("/api/tun", { ...(await w.state()), auto_heal: true });
  await page.waitForFunction(() => document.getElementById("healChk").checked);
  assert.deepEqual(w.pageErrors, []);
});

test("a program that stops answering is shown as gone, and the page comes back with it", async (t) => {
  const w = await World.start();
  t.after(() => w.stop());
  const page = await w.openPage();
  await w.connectFromPage(page);
  await page.click("#navSet");
  const seen = [];
  page.on("request", (r) => seen.push(new URL(r.url()).pathname));

  // A switch whose change did not reach the program goes back to the program's position at
  // once, not only with a later poll (polls wait unanswered meanwhile).
  const parked = [];
  await page.route(/\/api\/state(\?.*)?$/, (route) => parked.push(route));
  await eventually(() => parked.length > 0, 15000, "a poll held back");
  const TUN = /\/api\/tun(\?.*)?$/;
  await page.route(TUN, (route) => route.abort());
  const failed = page.waitForEvent("requestfailed", (r) => new URL(r.url()).pathname === "/api/tun");
  await page.click("#healChk");
  await failed;
  await page.waitForFunction(() => document.getElementById("healChk").checked);
  await page.unroute(TUN);
  await page.unroute(/\/api\/state(\?.*)?$/);
  for (const r of parked) await r.continue().catch(() => {});

  // Nothing answers any more: after a few failed polls the page says so, stops the
  // connected clock and the traffic, and offers nothing that needs the program.
  await page.route("**/api/**", (route) => route.abort());
  await page.waitForSelector("#pill.down", { timeout: 20000 });
  const shown = await page.evaluate(() => ({
    pill: document.getElementById("pill").textContent,
    line: document.getElementById("statusLine").textContent,
    sub: document.getElementById("subStatus").textContent,
    traffic: document.getElementById("trafficBlock").hidden,
    pause: document.getElementById("pauseRow").hidden,
    power: document.getElementById("powerBtn").disabled,
    lang: document.getElementById("langSel").disabled,
    enabledSwitches: [...document.querySelectorAll("input[type=checkbox]")].filter((e) => !e.disabled).map((e) => e.id),
  }));
  assert.deepEqual(shown, {
    pill: await text(page, "appOff"),
    line: await text(page, "appDown"),
    sub: await text(page, "appDownSub"),
    traffic: true,
    pause: true,
    power: true,
    lang: true,
    enabledSwitches: [],
  });
  // Even a click that reaches the power button (enabled by hand here, as a stale render
  // could leave it) sends nothing: by the next poll it tries, a connect or disconnect would
  // have gone out.
  const before = seen.length;
  await page.evaluate(() => {
    const b = document.getElementById("powerBtn");
    b.disabled = false;
    b.click();
  });
  await eventually(() => seen.slice(before).includes("/api/state"), 10000, "the next poll");
  assert.deepEqual(seen.slice(before).filter((p) => p === "/api/disconnect" || p === "/api/connect"), []);

  // The program answers again: the page shows the tunnel and lets the user act.
  await page.unroute("**/api/**");
  await page.waitForSelector("#pill.on", { timeout: 20000 });
  assert.equal(await page.isEnabled("#powerBtn"), true);
  assert.equal(await page.isEnabled("#healChk"), true);
  await page.click("#navHome");
  await page.waitForSelector("#trafficBlock", { state: "visible" });

  // A program that really ended is noticed the same way.
  w.app.kill("SIGKILL");
  await page.waitForSelector("#pill.down", { timeout: 20000 });
  assert.equal(await page.isDisabled("#powerBtn"), true);
  assert.deepEqual(w.pageErrors, []);
});

test("a pause says when it ends and that the tunnel comes back by itself", async (t) => {
  const w = await World.start();
  t.after(() => w.stop());
  const page = await w.openPage();
  await w.connectFromPage(page);
  await page.click("[data-pause='5']");
  const paused = await w.waitState((s) => s.running === false && s.paused_until > 0, 15000, "the pause");
  await page.waitForSelector("#pill.paused");
  // The end as the local clock shows it (the browser runs in this process's time zone).
  const end = new Date(paused.paused_until * 1000);
  const hhmm = String(end.getHours()).padStart(2, "0") + ":" + String(end.getMinutes()).padStart(2, "0");
  const shown = await page.evaluate(() => [
    document.getElementById("pill").textContent,
    document.getElementById("statusLine").textContent,
    document.getElementById("subStatus").textContent,
  ]);
  assert.deepEqual(shown, [
    await text(page, "pausedSt"),
    await text(page, "pausedSt"),
    (await text(page, "pausedTill")).replace("{time}", "\u2068" + hhmm + "\u2069"),
  ]);
  assert.equal(await page.isVisible("#resumeRow"), true);

  // Resumed: the pause texts give way to the connection.
  await page.click("[data-pause='0']");
  await page.waitForSelector("#pill.on", { timeout: 20000 });
  assert.notEqual(await page.textContent("#subStatus"), shown[2]);
  assert.deepEqual(w.pageErrors, []);
});

test("without a profile the devices card says where devices come from", async (t) => {
  const w = await World.start();
  t.after(() => w.stop());
  const page = await w.openPage();
  await page.click("#navAcc");
  await page.waitForFunction(() => document.getElementById("devList").textContent !== "");
  assert.equal(await page.textContent("#devList"), await text(page, "devNoProf"));
  // Signed in, the card lists the devices instead.
  await page.click("#navHome");
  await w.connectFromPage(page);
  await page.click("#navAcc");
  await page.waitForFunction((t) => document.getElementById("devList").textContent !== t, await text(page, "devNoProf"));
  assert.equal(await page.textContent("#devList"), await text(page, "noDevs"));
});

// Every poll draws the snapshot again. What did not change must stay untouched in the
// document: a language, a direction or a text written again, even unchanged, makes the
// browser work out the style of the whole page anew, every second.
test("a poll that brings nothing new changes nothing in the page", async (t) => {
  const w = await World.start();
  t.after(() => w.stop());
  const page = await w.openPage();
  await pausePageClock(page, "#pill.off");
  // The first polls may still bring what the first drawing lacked.
  await runTicks(page, 3000);
  await page.evaluate(() => {
    window.__mutations = [];
    new MutationObserver((records) => {
      for (const r of records) {
        window.__mutations.push(`${r.type} ${r.target.id || r.target.nodeName} ${r.attributeName || ""}`.trim());
      }
    }).observe(document, { subtree: true, attributes: true, childList: true, characterData: true });
  });
  const before = (await requestCount(page)).polls;
  const now = (await runTicks(page, 9000)).polls;
  assert.ok(now - before >= 3, `polls while watching: ${now - before}`);
  assert.deepEqual(await page.evaluate(() => window.__mutations), []);
  assert.deepEqual(w.pageErrors, []);
});
