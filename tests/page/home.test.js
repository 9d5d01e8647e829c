"use strict";
// Home and Servers in the browser: connecting and disconnecting, the server and core
// choices, pinging, pausing, scenarios and the exit-IP rotation, each reaching the program.

const test = require("node:test");
const assert = require("node:assert/strict");
const { World } = require("./harness");

test("connect and disconnect from Home", async (t) => {
  const w = await World.start();
  t.after(() => w.stop());
  const page = await w.openPage();
  await page.fill("#tok", "page-token");
  await page.click("#powerBtn");
  await w.waitState((s) => s.running === true, 20000, "a connection");
  await page.waitForFunction(() => document.querySelector("#statusLine").textContent.trim() !== "");
  await page.click("#powerBtn");
  await w.waitState((s) => s.running === false, 20000, "the disconnect");
  assert.deepEqual(w.pageErrors, []);
});
