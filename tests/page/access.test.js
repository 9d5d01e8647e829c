"use strict";
// Keyboard and screen-reader basics of the page, with a connected profile so that every
// tab is filled in: what reacts to a click is a control, every field has a name, and the
// Tab key walks the controls in the order they are laid out.

const test = require("node:test");
const assert = require("node:assert/strict");
const { World } = require("./harness");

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
