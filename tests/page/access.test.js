"use strict";
// Keyboard and screen-reader basics of the page, with a connected profile so that every
// tab is filled in: what reacts to a click is a control, every field has a name, and the
// Tab key walks the controls in the order they are laid out.

const test = require("node:test");
const assert = require("node:assert/strict");
const { World, makeProfile } = require("./harness");

const CONTROLS = new Set(["BUTTON", "A", "INPUT", "SELECT", "TEXTAREA", "LABEL", "SUMMARY", "DIALOG"]);

test("controls, names and focus order", async (t) => {
  const w = await World.start();
  t.after(() => w.stop());
  const page = await w.openPage();
  await w.connectFromPage(page);
  await page.waitForFunction(() => document.querySelectorAll("#srvList .srv").length > 0);

  // Every element listening for clicks (the listeners the page added itself) is a control a
  // keyboard can reach, never a bare div or span.
  const cdp = await page.context().newCDPSession(page);
  const { result } = await cdp.send("Runtime.evaluate", { expression: "Array.from(document.querySelectorAll('body *'))" });
  const { result: items } = await cdp.send("Runtime.getProperties", { objectId: result.objectId, ownProperties: true });
  const clickable = [];
  for (const item of items) {
    if (!/^\d+$/.test(item.name) || !item.value || !item.value.objectId) continue;
    const { listeners } = await cdp.send("DOMDebugger.getEventListeners", { objectId: item.value.objectId });
    if (!listeners.some((l) => l.type === "click")) continue;
    const { result: desc } = await cdp.send("Runtime.callFunctionOn", {
      objectId: item.value.objectId,
      functionDeclaration: "function () { return this.tagName + (this.id ? '#' + this.id : '') + ' ' + (this.className || ''); }",
      returnByValue: true,
    });
    clickable.push(desc.value);
  }
  assert.ok(clickable.length > 20, `only ${clickable.length} elements listen for clicks: the walk missed them`);
  const bare = clickable.filter((d) => !CONTROLS.has(d.split(/[# ]/)[0]));
  assert.deepEqual(bare, [], "elements that react to clicks without being controls");

  // Every field has a name a screen reader can say.
  for (const tab of ["#navHome", "#navSrv", "#navAcc", "#navSet"]) {
    await page.click(tab);
    const unnamed = await page.evaluate(() =>
      Array.from(document.querySelectorAll("input, select, textarea"))
        .filter((e) => e.type !== "hidden" && e.getClientRects().length > 0)
        .filter((e) => !(e.labels && e.labels.length) && !e.getAttribute("aria-label") && !e.getAttribute("aria-labelledby") && !e.title)
        .map((e) => e.id || e.outerHTML.slice(0, 80)),
    );
    assert.deepEqual(unnamed, [], `fields without a name on ${tab}`);
    const iconOnly = await page.evaluate(() =>
      Array.from(document.querySelectorAll("button"))
        .filter((b) => b.getClientRects().length > 0)
        .filter((b) => !b.textContent.trim() && !b.getAttribute("aria-label") && !b.title)
        .map((b) => b.id || b.outerHTML.slice(0, 80)),
    );
    assert.deepEqual(iconOnly, [], `buttons without a name on ${tab}`);
  }

  // Tab walks the Home and Settings controls in document order, top to bottom, and reaches
  // every visible one; no element jumps the queue with a positive tabindex.
  assert.equal(await page.locator("[tabindex]:not([tabindex='0']):not([tabindex='-1'])").count(), 0);
  for (const tab of ["#navHome", "#navSet"]) {
    await page.click(tab);
    await page.evaluate(() => document.activeElement && document.activeElement.blur());
    await page.focus("#gearBtn");
    const seen = [];
    for (let i = 0; i < 80; i++) {
      await page.keyboard.press("Tab");
      const info = await page.evaluate(() => {
        const e = document.activeElement;
        if (!e || e === document.body) return null;
        const all = Array.from(document.querySelectorAll("*"));
        const r = e.getBoundingClientRect();
        return { id: e.id || e.tagName + "." + e.className + ":" + e.textContent.trim().slice(0, 20), index: all.indexOf(e), top: r.top + window.scrollY, inNav: !!e.closest("nav") };
      });
      if (!info || info.inNav) break;
      seen.push(info);
    }
    assert.ok(seen.length > 3, `Tab reached only ${seen.map((s) => s.id)} on ${tab}`);
    for (let i = 1; i < seen.length; i++) {
      assert.ok(seen[i].index > seen[i - 1].index, `${seen[i].id} comes before ${seen[i - 1].id} in the document: ${JSON.stringify(seen)}`);
      assert.ok(seen[i].top >= seen[i - 1].top - 60, `${seen[i].id} lies above ${seen[i - 1].id} on ${tab}`);
    }
  }
  assert.deepEqual(w.pageErrors, []);
});

// Texts a screen reader announces by themselves (the alert, the live regions) change only when
// their words do: polls that bring the same snapshot write nothing into them.
test("announced texts are left alone while polls bring the same words", async (t) => {
  const w = await World.start();
  t.after(() => w.stop());
  const page = await w.openPage();
  await w.connectFromPage(page);
  // Every snapshot from here on carries the same error, note and update message.
  await page.route(/\/api\/state(\?.*)?$/, async (route) => {
    const response = await route.fetch();
    const s = await response.json();
    Object.assign(s, { error: "Сервер не ответил", note: "Список серверов обновлён", update_msg: "Версия актуальна" });
    await route.fulfill({ response, body: JSON.stringify(s) });
  });
  await page.waitForFunction(() => document.getElementById("errLine").textContent === "Сервер не ответил");
  const IDS = ["errLine", "pill", "subStatusTxt", "srvNote", "updMsg", "statusLine"];
  await page.evaluate((ids) => {
    window.changes = {};
    window.renders = 0;
    for (const id of ids) {
      window.changes[id] = 0;
      new MutationObserver((l) => (window.changes[id] += l.length)).observe(document.getElementById(id), {
        childList: true, characterData: true, subtree: true, attributes: true,
      });
    }
    // A running tunnel's sparkline is written by every render: it counts the polls drawn.
    new MutationObserver(() => window.renders++).observe(document.getElementById("sparkLine"), { attributes: true });
  }, IDS);
  await page.waitForFunction(() => window.renders >= 4, undefined, { timeout: 20000 });
  const changes = await page.evaluate(() => window.changes);
  assert.deepEqual(changes, Object.fromEntries(IDS.map((id) => [id, 0])));
  assert.notEqual(await page.textContent("#subStatusTxt"), "—", "the subscription status is drawn");
  assert.deepEqual(w.pageErrors, []);
});

// Choosing from a list that is rebuilt afterwards leaves the keyboard focus on what was
// chosen (or, when the choice leaves the list, on the entry that took its place), not on the
// page's body.
test("the keyboard focus stays on the chosen server, preset and quick-add entry", async (t) => {
  const w = await World.start();
  t.after(() => w.stop());
  const page = await w.openPage();
  await w.connectFromPage(page);
  const focused = () =>
    page.evaluate(() => {
      const e = document.activeElement;
      return { text: e.textContent, box: e.parentElement && e.parentElement.id, old: e.dataset.old === "1", pressed: e.getAttribute("aria-pressed") };
    });
  // Marks the entry (so a rebuilt one can be told from it), focuses it and presses Enter.
  async function choose(selector) {
    await page.evaluate((sel) => {
      const e = document.querySelector(sel);
      e.dataset.old = "1";
    }, selector);
    await page.focus(selector);
    await page.keyboard.press("Enter");
  }

  // Opening the tab runs a ping, which redraws the list once more: chosen after it.
  await page.click("#navSrv");
  await page.waitForFunction(() => !document.getElementById("pingBtn").disabled);
  await page.waitForFunction(() => document.querySelectorAll("#srvList .srv").length === 4);
  await choose("#srvList .srv:nth-child(3)");
  await w.waitState((s) => s.selected_server === "de-1", 15000, "the chosen server");
  await page.waitForFunction(() => document.querySelector("#srvList .srv.sel b")?.textContent === "de-1" && !document.querySelector("#srvList [data-old]"));
  let f = await focused();
  assert.deepEqual([f.box, f.old, f.pressed, f.text.startsWith("de-1")], ["srvList", false, "true", true], JSON.stringify(f));

  await page.click("#navSet");
  const first = (await w.state()).presets[0];
  await choose("#presetTags button:first-child");
  await w.waitState((s) => JSON.stringify(s.split_presets) === JSON.stringify([first.id]), 10000, "the preset");
  await page.waitForFunction(() => !document.querySelector("#presetTags [data-old]"));
  f = await focused();
  assert.deepEqual([f.box, f.old, f.pressed], ["presetTags", false, "true"], JSON.stringify(f));

  // The added domain leaves the quick-add list: the next one there takes the focus.
  await choose("#domQuick button:first-child");
  await w.waitState((s) => JSON.stringify(s.split_domains) === '["youtube.com"]', 10000, "the domain");
  await page.waitForFunction(() => !document.querySelector("#domQuick [data-old]"));
  f = await focused();
  assert.deepEqual([f.box, f.text], ["domQuick", "＋ discord.com"], JSON.stringify(f));
  assert.deepEqual(w.pageErrors, []);
});

// WCAG contrast of two sRGB colours given as [r, g, b].
function contrast(a, b) {
  const lum = (c) => {
    const [r, g, bl] = c.map((v) => {
      v /= 255;
      return v <= 0.03928 ? v / 12.92 : Math.pow((v + 0.055) / 1.055, 2.4);
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * bl;
  };
  const [x, y] = [lum(a), lum(b)].sort((p, q) => q - p);
  return (x + 0.05) / (y + 0.05);
}

test("red button texts are readable and the auto-renewal box is a switch like the others", async (t) => {
  const profile = makeProfile({
    extra: {
      status: "active",
      days_left: 20,
      devices_limit: 3,
      bound_devices: [{ hwid: "aaaa1111bbbb2222", app: "Quillnet", os: "linux" }],
      subscription: { active: true, card_label: "MIR *1234" },
      pricing: {
        periods: [{ days: 30, title: "1 месяц", prices: { 1: 199 } }],
        devices: [1],
        recurring_available: true,
        pay_base: "https://pay.example.test/pay?u=1",
      },
    },
  });
  const w = await World.start({ profile });
  t.after(() => w.stop());
  const page = await w.openPage();
  await w.connectFromPage(page);
  await page.click("#navAcc");
  await page.waitForSelector("#devList .errtxt");
  // Text colour against every colour of the button's own background (its gradient's stops).
  const colours = await page.evaluate(() =>
    ["#quitBtn", "#devList .errtxt", "#cancelRenewBtn"].map((sel) => {
      const cs = getComputedStyle(document.querySelector(sel));
      const rgb = (t) => (t.match(/rgba?\([^)]*\)/g) || []).map((c) => c.match(/[\d.]+/g).slice(0, 3).map(Number));
      return { sel, text: rgb(cs.color)[0], back: rgb(cs.backgroundImage).concat(cs.backgroundImage === "none" ? rgb(cs.backgroundColor) : []) };
    }));
  for (const c of colours) {
    assert.ok(c.back.length > 0, c.sel);
    for (const b of c.back) assert.ok(contrast(c.text, b) >= 4.5, `${c.sel}: ${contrast(c.text, b).toFixed(2)}:1 on rgb(${b})`);
  }

  await page.click("#renewBtn");
  await page.waitForSelector("#recurRow", { state: "visible" });
  const look = (sel) =>
    page.evaluate((s) => {
      const cs = getComputedStyle(document.querySelector(s));
      return [cs.appearance, cs.width, cs.height, cs.borderRadius, cs.backgroundColor];
    }, sel);
  assert.deepEqual(await look("#recurChk"), await look("#ab"));
  await page.click("#recurRow");
  assert.equal(await page.isChecked("#recurChk"), true);
  assert.deepEqual(w.pageErrors, []);
});
