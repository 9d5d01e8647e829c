"use strict";
// A hidden page does not poll: no snapshot requests while the window is hidden (minimised,
// or behind another tab), one at once when it is shown again, and the usual rhythm after.
//
// Headless Chromium keeps every page "visible" whatever is done to its window or tabs, so
// the test hides the page the way the browser tells it: document.visibilityState reads
// "hidden" and a "visibilitychange" event fires. The page's timers run on Playwright's
// clock, paused, so thirty seconds of ticks take no time and no tick lands by chance.

const test = require("node:test");
const assert = require("node:assert/strict");
const { World } = require("./harness");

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

// The page reloaded with its timers on Playwright's clock, showing the `look` ("on"/"off"),
// then the clock paused; returns the list its snapshot requests are counted into.
async function pollsOnPausedClock(page, look) {
  await page.clock.install();
  const polls = [];
  polls.ended = 0;
  const isPoll = (r) => new URL(r.url()).pathname === "/api/state";
  page.on("request", (r) => {
    if (isPoll(r)) polls.push(Date.now());
  });
  page.on("requestfinished", (r) => {
    if (isPoll(r)) polls.ended++;
  });
  page.on("requestfailed", (r) => {
    if (isPoll(r)) polls.ended++;
  });
  await page.reload();
  await page.waitForSelector(`#pill.${look}`);
  // The installed clock still follows real time; from here on only runFor moves it.
  await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 100);
  return polls;
}

// Real time passes, page time does not: the requests just made and their replies land, and
// no tick fires meanwhile.
const settleRequests = (page) => page.waitForTimeout(1000);

// Moves the page's clock on by `ms`, a second at a time, each time waiting until the polls it
// sent have been answered: the page asks again only once its previous poll has ended, and on
// a paused clock a whole stretch of ticks would otherwise pass while the first is in flight.
async function runSeconds(page, polls, ms) {
  for (let t = 0; t < ms; t += 1000) {
    await page.clock.runFor(Math.min(1000, ms - t));
    const deadline = Date.now() + 10000;
    while (polls.ended < polls.length && Date.now() < deadline) await page.waitForTimeout(20);
  }
}

test("no snapshot requests while the page is hidden; one at once when it is shown", async (t) => {
  const w = await World.start();
  t.after(() => w.stop());
  await w.post("/api/connect", { token: w.token });
  await w.waitState((s) => s.running === true, 20000, "a connection");
  const page = await w.openPage();
  const polls = await pollsOnPausedClock(page, "on");
  const settle = () => settleRequests(page);

  // Visible and connected: one request a second.
  let before = polls.length;
  await runSeconds(page, polls, 5000);
  await settle();
  assert.ok(polls.length - before >= 4, `${polls.length - before} polls in 5 s while visible`);

  await setVisibility(page, true);
  assert.equal(await page.evaluate(() => document.visibilityState), "hidden");
  await settle();
  before = polls.length;
  await page.clock.runFor(30000);
  await settle();
  assert.equal(polls.length - before, 0, "polls while hidden");

  // Shown again: a request at once, before any tick.
  const shown = page.waitForRequest((r) => new URL(r.url()).pathname === "/api/state", { timeout: 5000 });
  await setVisibility(page, false);
  await shown;
  await settle();
  assert.equal(polls.length - before, 1, "requests when shown, before a tick");

  before = polls.length;
  await runSeconds(page, polls, 3000);
  await settle();
  assert.ok(polls.length - before >= 2, `${polls.length - before} polls in 3 s after showing`);
  assert.deepEqual(w.pageErrors, []);
});

test("a page hidden while disconnected stays silent too, and resumes its slower rhythm", async (t) => {
  const w = await World.start();
  t.after(() => w.stop());
  const page = await w.openPage();
  const polls = await pollsOnPausedClock(page, "off");
  const settle = () => settleRequests(page);

  let before = polls.length;
  await runSeconds(page, polls, 9000);
  await settle();
  assert.equal(polls.length - before, 3, "one poll every third second while disconnected");

  await setVisibility(page, true);
  before = polls.length;
  await page.clock.runFor(60000);
  await settle();
  assert.equal(polls.length - before, 0, "polls while hidden");

  const shown = page.waitForRequest((r) => new URL(r.url()).pathname === "/api/state", { timeout: 5000 });
  await setVisibility(page, false);
  await shown;
  assert.deepEqual(w.pageErrors, []);
});
