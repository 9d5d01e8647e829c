"use strict";
// The poll with a large subscription: the page sends back the revision of the presets,
// profile and server list it holds, the program leaves them out while they are current, and
// the page still shows them, and shows their changes.

const test = require("node:test");
const assert = require("node:assert/strict");
const { World, makeProfile, eventually } = require("./harness");

const STATE = /\/api\/state(\?.*)?$/;
const HELD = ["presets", "profile", "servers"];

// Every poll's reply as the page received it: what it sent back, and the reply's text. With
// `actions`, the replies of the connect and disconnect too (with their path).
function recordPolls(page, actions = null) {
  const polls = [];
  page.on("response", async (r) => {
    const u = new URL(r.url());
    const action = r.request().method() === "POST" && /^\/api\/(connect|disconnect)$/.test(u.pathname);
    if (u.pathname !== "/api/state" && !(action && actions)) return;
    try {
      const reply = { path: u.pathname, since: u.searchParams.get("since"), body: await r.text() };
      (action ? actions : polls).push(reply);
    } catch {
      /* the page went away */
    }
  });
  return polls;
}

const rowsShown = (page) => page.evaluate(() => document.getElementById("srvList").textContent);

// A world with 300 servers, connected from its page, which records its replies and shows the
// Servers tab.
async function connectedWithServers(t) {
  const tags = Array.from({ length: 300 }, (_, i) => "srv-" + String(i).padStart(4, "0"));
  const w = await World.start({ profile: makeProfile({ tags }) });
  t.after(() => w.stop());
  const page = await w.openPage();
  const actions = [];
  const polls = recordPolls(page, actions);
  await w.connectFromPage(page);
  await page.click("#navSrv");
  await page.waitForFunction(() => document.getElementById("srvList").textContent.includes("srv-0001"));
  return { w, page, polls, actions };
}

test("the poll leaves out what the page holds, and the page still shows it and its changes", async (t) => {
  const { w, page, polls, actions } = await connectedWithServers(t);

  // Once the page holds the current revision it sends it back; the reply is small and
  // carries the same revision, and the list is still there.
  const current = (p) => p.since && JSON.parse(p.body).revision === p.since;
  const small = await eventually(() => polls.find(current), 15000, "a poll at the current revision");
  const s = JSON.parse(small.body);
  for (const k of HELD) assert.equal(k in s, false, k);
  assert.equal(s.running, true);
  assert.ok(small.body.length < 20000, `${small.body.length} bytes`);
  // What it holds came whole in an earlier reply to the same page (a poll's or the connect's).
  const full = [...polls, ...actions].find((p) => JSON.parse(p.body).revision === s.revision && "servers" in JSON.parse(p.body));
  assert.equal(JSON.parse(full.body).servers.length, 301);
  assert.ok(full.body.length > 40000, `${full.body.length} bytes`);
  const before = polls.length;
  await eventually(() => polls.length > before + 1, 15000, "two more polls");
  for (const p of polls.slice(polls.indexOf(small))) assert.ok(current(p) && p.body.length < 20000, p.body.slice(0, 200));
  assert.match(await rowsShown(page), /srv-0001/);
  assert.equal(await page.textContent("#chipTag"), "auto");

  // The program's profile changes without the page asking: the next poll brings it whole.
  w.serveProfile(makeProfile({ tags: ["new-1", "new-2"] }));
  await w.post("/api/refresh");
  await w.waitState((st) => st.servers && st.servers.some((n) => n.tag === "new-1"), 15000, "the new profile");
  await page.waitForFunction(() => document.getElementById("srvList").textContent.includes("new-2"));
  assert.doesNotMatch(await rowsShown(page), /srv-0001/);
  const changed = polls.find((p) => p.body.includes('"new-1"'));
  assert.ok(changed.since, "the poll that brought the change sent its older revision");
  assert.notEqual(JSON.parse(changed.body).revision, changed.since);
  // And the page holds the new revision from then on.
  const after = polls.length;
  await eventually(() => polls.slice(after).some((p) => p.since === JSON.parse(changed.body).revision), 15000, "a poll at the new revision");
  assert.deepEqual(w.pageErrors, []);
});

test("replies without a revision, and parts left out that the page does not hold", async (t) => {
  const w = await World.start();
  t.after(() => w.stop());
  const page = await w.openPage();
  await w.connectFromPage(page);
  await page.click("#navSrv");
  await page.waitForFunction(() => document.getElementById("srvList").textContent.includes("fi-1"));

  // An older program: no revision, whole snapshots. The page draws them and sends back
  // no revision it does not have.
  const sent = [];
  await page.route(STATE, async (route) => {
    sent.push(new URL(route.request().url()).searchParams.get("since"));
    const response = await route.fetch({ url: w.url + "/api/state" });
    await route.fulfill({ response });
  });
  w.serveProfile(makeProfile({ tags: ["nl-1", "old-2"] }));
  await w.post("/api/refresh");
  await page.waitForFunction(() => document.getElementById("srvList").textContent.includes("old-2"));
  const seen = sent.length;
  await eventually(() => sent.length > seen + 1, 15000, "two more polls");
  assert.deepEqual(sent.slice(seen), sent.slice(seen).map(() => ""));
  // A poll whose handler is still fetching is answered by that handler, not passed on by the
  // removal (which would leave the handler answering a request already answered).
  await page.unrouteAll({ behavior: "wait" });

  // A reply that leaves the parts out under a revision the page never got is not drawn
  // over what it shows; the page asks for everything next.
  const asked = [];
  let answered = 0;
  await page.route(STATE, async (route) => {
    asked.push(new URL(route.request().url()).searchParams.get("since"));
    const response = await route.fetch();
    const s = await response.json();
    // The first is passed on (the page then holds its revision), the second is not one the
    // page holds.
    if (answered++ === 1) {
      for (const k of ["presets", "profile", "servers"]) delete s[k];
      s.revision = "not-held";
    }
    await route.fulfill({ response, body: JSON.stringify(s) });
  });
  await eventually(() => answered >= 4, 15000, "four polls");
  assert.match(await page.evaluate(() => document.getElementById("srvList").textContent), /old-2/);
  assert.equal(asked[0], "");
  assert.notEqual(asked[1], "");
  assert.equal(asked[2], "");
  assert.notEqual(asked[3], "");
  assert.deepEqual(w.pageErrors, []);
});

test("an action's reply leaves out what the page holds, and the page still shows it", async (t) => {
  const { w, page, polls, actions } = await connectedWithServers(t);
  const current = (p) => p.since && JSON.parse(p.body).revision === p.since;
  const rev = (await eventually(() => polls.find(current), 15000, "a poll at the current revision")).since;

  // Off and on again from the home screen, holding the current revision: both replies are
  // small, and the page shows the state they bring with the list it holds.
  await page.click("#navHome");
  await page.click("#powerBtn");
  await page.waitForSelector("#pill:not(.on)");
  await page.click("#powerBtn");
  await page.waitForSelector("#pill.on");
  const later = await eventually(() => actions.length >= 3 && actions.slice(1), 20000, "the two replies");
  assert.deepEqual(later.map((a) => a.path), ["/api/disconnect", "/api/connect"]);
  for (const a of later) {
    assert.equal(a.since, rev, a.path);
    const s = JSON.parse(a.body);
    assert.equal(s.revision, rev, a.path);
    for (const k of HELD) assert.equal(k in s, false, `${a.path}: ${k}`);
    assert.ok(a.body.length < 20000, `${a.path}: ${a.body.length} bytes`);
  }
  assert.equal(JSON.parse(later[1].body).running, true);
  await page.click("#navSrv");
  assert.match(await rowsShown(page), /srv-0001/);
  assert.deepEqual(w.pageErrors, []);
});
