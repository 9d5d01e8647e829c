"use strict";
// The Servers tab with a big subscription: a thousand servers are drawn a screen at a time,
// yet scrolling, searching, choosing and the keyboard reach every one of them; only the first
// rows of the list fade in, and none waits for an animation with reduced motion.

const test = require("node:test");
const assert = require("node:assert/strict");
const { World, makeProfile } = require("./harness");

const COUNT = 1000;
const TAGS = Array.from({ length: COUNT }, (_, i) => "srv-" + String(i + 1).padStart(4, "0"));

// A world with the thousand servers, connected, and its page on the Servers tab.
async function bigList(t, reducedMotion = "reduce") {
  const w = await World.start({ profile: makeProfile({ tags: TAGS }) });
  t.after(() => w.stop());
  await w.post("/api/connect", { token: w.token });
  await w.waitState((s) => s.running === true, 30000, "a connection");
  const page = await w.openPage({ reducedMotion });
  await page.waitForSelector("#pill.on");
  await page.click("#navSrv");
  // Opening the tab pings every server; the list is drawn again with the answers.
  await page.waitForFunction(() => !document.getElementById("pingBtn").disabled && document.querySelector("#srvList .srv"));
  return { w, page };
}

// The rows in the page, in order: their tags.
const shownTags = (page) => page.$$eval("#srvList .srv", (l) => l.map((r) => r.querySelector("b").textContent));

test("a thousand servers: few rows in the page, and scrolling, search, a click and the keyboard reach them all", async (t) => {
  const { w, page } = await bigList(t);

  let tags = await shownTags(page);
  assert.deepEqual(tags.slice(0, 3), ["auto", "srv-0001", "srv-0002"]);
  assert.ok(tags.length < 100, `${tags.length} rows in the page`);
  // The page is as tall as the whole list.
  const rowPitch = await page.evaluate(() => {
    const r = document.querySelectorAll("#srvList .srv");
    return r[1].getBoundingClientRect().top - r[0].getBoundingClientRect().top;
  });
  assert.ok(
    (await page.evaluate(() => document.documentElement.scrollHeight)) > rowPitch * COUNT,
    "the page is shorter than the list",
  );

  // Polls that bring the same servers leave the rows as they are.
  await page.evaluate(() => document.querySelectorAll("#srvList .srv").forEach((r) => (r.dataset.mark = "kept")));
  for (let i = 0; i < 3; i++) await page.waitForResponse((r) => new URL(r.url()).pathname === "/api/state");
  assert.deepEqual(
    new Set(await page.$$eval("#srvList .srv", (l) => l.map((r) => r.dataset.mark))),
    new Set(["kept"]),
  );

  // Scrolled to the end: the last server is there, in view.
  await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
  await page.waitForFunction((last) => {
    const rows = document.querySelectorAll("#srvList .srv");
    const r = rows[rows.length - 1];
    return r && r.querySelector("b").textContent === last && r.getBoundingClientRect().bottom <= window.innerHeight;
  }, TAGS[COUNT - 1]);
  assert.ok((await shownTags(page)).length < 100);

  // A server far down is chosen with a click, in the program and on the page.
  const far = TAGS[989];
  await page.click(`#srvList .srv[data-key="${far}"]`);
  await w.waitState((s) => s.selected_server === far, 15000, "the far server chosen");
  await page.waitForFunction((tag) => {
    const r = document.querySelector(`#srvList .srv[data-key="${tag}"]`);
    return r && r.classList.contains("sel") && r.getAttribute("aria-pressed") === "true";
  }, far);
  assert.equal(await page.locator("#srvList .srv.sel").count(), 1);
  assert.equal(await page.textContent("#chipTag"), far);

  // The search finds a server far down the list, says when nothing matches, and an emptied
  // field brings the whole list back.
  await page.evaluate(() => window.scrollTo(0, 0));
  assert.equal(await page.isVisible("#srvFind"), true);
  await page.fill("#srvFind", "SRV-0777");
  await page.waitForFunction(() => document.querySelectorAll("#srvList .srv").length === 1);
  assert.deepEqual(await shownTags(page), ["srv-0777"]);
  await page.fill("#srvFind", "srv-07");
  await page.waitForFunction(() => document.querySelector("#srvList .srv b")?.textContent === "srv-0700");
  // The page grows to the found list's height only with the next layout, which may come
  // after a first scroll: the scroll goes on to the end, as a user's does.
  await page.waitForFunction(() => {
    window.scrollTo(0, document.documentElement.scrollHeight);
    return [...document.querySelectorAll("#srvList .srv b")].pop()?.textContent === "srv-0799";
  });
  // (Chromium here speaks English, and so does the page.)
  await page.fill("#srvFind", "nowhere");
  await page.waitForFunction(() => !document.querySelector("#srvList .srv"));
  assert.deepEqual(await page.$$eval("#srvList > *", (l) => l.map((e) => [e.className, e.textContent])), [["hint center", "No server matches"]]);
  await page.fill("#srvFind", "");
  await page.evaluate(() => window.scrollTo(0, 0));
  await page.waitForFunction(() => document.querySelector("#srvList .srv b")?.textContent === "auto");

  // The keyboard walks down the list beyond the rows first drawn: the window follows the
  // focus.
  await page.focus('#srvList .srv[data-key="auto"]');
  for (let i = 0; i < 60; i++) await page.keyboard.press("Tab");
  assert.equal(await page.evaluate(() => document.activeElement.dataset.key), TAGS[59]);
  assert.ok((await shownTags(page)).length < 100);
  assert.deepEqual(w.pageErrors, []);
});

// Each row's animations: its index in the list and the delays of its running animations.
function rowAnimations(page) {
  return page.$$eval("#srvList .srv", (rows) =>
    rows.map((r) => {
      const key = r.dataset.key;
      return {
        index: key === "auto" ? 0 : Number(key.slice(4)),
        delays: r.getAnimations().map((a) => a.effect.getTiming().delay),
      };
    }),
  );
}

test("only the first rows fade in, none with reduced motion, and rows scrolled to show at once", async (t) => {
  for (const motion of ["no-preference", "reduce"]) {
    await t.test(motion, async (t) => {
      const { page } = await bigList(t, motion);
      const first = await rowAnimations(page);
      assert.ok(first.length > 12, `only ${first.length} rows drawn`);
      for (const r of first) {
        if (motion === "reduce" || r.index >= 12) assert.deepEqual(r.delays, [], `row ${r.index} (${motion})`);
        else for (const d of r.delays) assert.ok(d <= 11 * 30, `row ${r.index} waits ${d} ms`);
      }
      // Rows brought into view by scrolling have no fade to wait for.
      await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight / 2));
      await page.waitForFunction(() => [...document.querySelectorAll("#srvList .srv")].every((r) => r.dataset.key !== "auto"));
      const middle = await rowAnimations(page);
      assert.ok(middle.length > 0);
      assert.deepEqual(middle.filter((r) => r.delays.length), []);
    });
  }
});
