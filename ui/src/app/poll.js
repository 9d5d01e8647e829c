// The poll loop: the page asks the program for its snapshot every second while connected (or
// while the program does not answer), every third second otherwise, and never while hidden
// or busy with a change of the connection.

// A program that stopped answering (ended, killed, crashed) is said so after a few polls fail
// in a row; the page keeps asking every second and comes back by itself.
const DOWN_AFTER = 3;
const POLL_LIMIT_MS = 5000;

async function fetchState() {
  // One poll at a time: a program slow to answer is not asked again and again meanwhile.
  if (ui.polling) return;
  ui.polling = true;
  const sent = ++ui.reqSeq;
  let s;
  try {
    const r = await fetch("/api/state", { cache: "no-store", signal: AbortSignal.timeout(POLL_LIMIT_MS) });
    s = await r.json();
  } catch (e) {
    ui.polling = false;
    // Not answered, refused or not a snapshot: the next tick tries again.
    ui.failedPolls++;
    if (ui.failedPolls >= DOWN_AFTER && !ui.down) {
      ui.down = true;
      render(ui.snapshot);
    }
    return;
  }
  ui.polling = false;
  ui.failedPolls = 0;
  ui.down = false;
  if (!s || typeof s !== "object" || Array.isArray(s)) s = ui.snapshot;
  else replyOf.set(s, { sent, poll: true });
  render(s);
}

function onTick() {
  if (ui.stopped || document.visibilityState === "hidden") return;
  ui.tick++;
  // After a failed poll the page asks every second, to notice a gone program (and its
  // return) quickly.
  if (!ui.busy && (ui.running || ui.failedPolls > 0 || ui.tick % 3 === 0)) fetchState();
  if (ui.running && !ui.busy && !ui.down) $("subStatus").textContent = uptimeText();
}

// A hidden page does not poll; shown again, it asks at once.
document.addEventListener("visibilitychange", () => {
  if (document.visibilityState === "visible" && !ui.stopped && !ui.busy) fetchState();
});

const uptimeText = () => (ui.connectedAt ? L("uptime") + " " + fmtClock(Date.now() - ui.connectedAt) : "");
