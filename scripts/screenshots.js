"use strict";
// The README's pictures, made in Debian's Chromium through Playwright (tests/page/node_modules).
//
//   node scripts/screenshots.js crop IN.png OUT.png WIDTH
//       the middle WIDTH pixels of IN.png, full height (the page tests' shots are 1100 wide
//       and as tall as the tab; the page itself is a column of about 420 in the middle).
//   node scripts/screenshots.js demo PAGE_URL OUT.png [WIDTH]
//       the page of a running scripts/demo.sh (PAGE_URL is the address it prints), in
//       English: types the demo's token, connects, waits until the traffic block shows
//       traffic, and shoots the home tab (the middle WIDTH pixels, 480 by default).
//
// CHROMIUM names the browser (default /usr/bin/chromium).

const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { chromium } = require(path.join(__dirname, "..", "tests", "page", "node_modules", "playwright-core"));

const CHROMIUM = process.env.CHROMIUM || "/usr/bin/chromium";

async function withPage(viewport, fn) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "quillnet-shots-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    viewport,
    reducedMotion: "reduce",
    args: ["--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking"],
  });
  try {
    return await fn(context.pages()[0] || (await context.newPage()));
  } finally {
    await context.close();
    fs.rmSync(profile, { recursive: true, force: true });
  }
}

// Shows IN at its own size in a page WIDTH wide, centred, and shoots that page.
async function crop(input, output, width) {
  const data = fs.readFileSync(input).toString("base64");
  await withPage({ width, height: 100 }, async (page) => {
    await page.setContent(
      `<html><body style="margin:0;overflow:hidden"><img id="i" style="display:block;position:relative;left:50%;transform:translateX(-50%)" src="data:image/png;base64,${data}"></body></html>`,
    );
    await page.waitForFunction(() => document.getElementById("i").complete);
    const height = await page.evaluate(() => document.getElementById("i").naturalHeight);
    await page.setViewportSize({ width, height });
    await page.screenshot({ path: output });
  });
}

async function demo(pageUrl, output, width) {
  await withPage({ width: 1100, height: 900 }, async (page) => {
    await page.goto(pageUrl);
    await page.waitForSelector("#navSet");
    await page.click("#navSet");
    await page.selectOption("#langSel", "en");
    await page.waitForFunction(() => document.documentElement.lang === "en");
    await page.click("#navHome");
    // A newcomer pastes the token; a demo that has connected before remembers it.
    if (await page.isVisible("#tok")) await page.fill("#tok", "demo");
    // The page has the key's cookie by now, so it asks the program as the page does.
    const running = await page.evaluate(async () => (await (await fetch("/api/state")).json()).running);
    if (!running) await page.click("#powerBtn");
    // Connected, and the demo's own fetches counted (its totals are more than a kilobyte).
    await page.waitForFunction(
      () => !document.getElementById("trafficBlock").hidden && /[KM]B/.test(document.getElementById("downTot").textContent),
      null,
      { timeout: 60000 },
    );
    const height = await page.evaluate(() => document.documentElement.scrollHeight);
    await page.setViewportSize({ width: 1100, height });
    const full = output + ".full.png";
    await page.screenshot({ path: full });
    await crop(full, output, width);
    fs.rmSync(full);
  });
}

async function main() {
  const [mode, ...args] = process.argv.slice(2);
  if (mode === "crop" && args.length === 3) return crop(args[0], args[1], Number(args[2]));
  if (mode === "demo" && args.length >= 2) return demo(args[0], args[1], Number(args[2] || 480));
  console.error("usage: screenshots.js crop IN.png OUT.png WIDTH | demo PAGE_URL OUT.png [WIDTH]");
  process.exit(2);
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
