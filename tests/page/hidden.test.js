"use strict";
// A hidden page does not poll: no snapshot requests while the window is hidden (minimised,
// or behind another tab), one at once when it is shown again, and the usual rhythm after.
//
// Headless Chromium keeps every page "visible" whatever is done to its window or tabs, so
// the test hides the page the way the browser tells it: document.visibilityState reads
// "hidden" and a "visibilitychange" event fires. The page's timers run on Playwright's
// clock, paused, so thirty seconds of ticks take no time and no tick lands by chance, and the
// page counts its own polls, so the count is exact as soon as the ticks have run.

const test = require("node:test");
const assert = require("node:assert/strict");
const { World, pausePageClock, requestCount, pollsAnswered, runTicks } = require("./harness");

function setVisibility(page, hidden) {
  return page.evaluate((hidden) => {
    if (hidden) {
      Object.defineProperty(document, "visibilityState", { configurable: true, get: () => "hidden" });
      Object.defineProperty(document, "hidden", { configurable: true, get: () => true });
    } else {
      delete document.visibilityState;
      delete document.hidden;
    }
    document.dispatchEvent(new Event("visibilitychange"));
  }, hidden);
}

test("no snapshot requests while the page is hidden; one at once when it is shown", async (t) => {
  const w = await World.start();
  t.after(() => w.stop());
  await w.post("/api/connect", { token: w.token });
  await w.waitState((s) => s.running === true, 20000, "a connection");
  const page = await w.openPage();
  await pausePageClock(page, "#pill.on");

  // Visible and connected: one request a second.
  let before = (await requestCount(page)).polls;
  let now = (await runTicks(page, 5000)).polls;
  assert.equal(now - before, 5, "polls in 5 s while visible");

  await setVisibility(page, true);
  assert.equal(await page.evaluate(() => document.visibilityState), "hidden");
  before = now;
  await page.clock.runFor(30000);
  assert.equal((await requestCount(page)).polls - before, 0, "polls while hidden");

  // Shown again: a request at once, before any tick.
  await setVisibility(page, false);
  now = (await pollsAnswered(page)).polls;
  assert.equal(now - before, 1, "requests when shown, before a tick");

  before = now;
  now = (await runTicks(page, 3000)).polls;
  assert.equal(now - before, 3, "polls in 3 s after showing");
  assert.deepEqual(w.pageErrors, []);
});

test("a page hidden while disconnected stays silent too, and resumes its slower rhythm", async (t) => {
  const w = await World.start();
  t.after(() => w.stop());
  const page = await w.openPage();
  await pausePageClock(page, "#pill.off");

  let before = (await requestCount(page)).polls;
  let now = (await runTicks(page, 9000)).polls;
  assert.equal(now - before, 3, "one poll every third second while disconnected");

  await setVisibility(page, true);
  before = now;
  await page.clock.runFor(60000);
  assert.equal((await requestCount(page)).polls - before, 0, "polls while hidden");

  await setVisibility(page, false);
  assert.equal((await pollsAnswered(page)).polls - before, 1, "requests when shown, before a tick");
  assert.deepEqual(w.pageErrors, []);
});
