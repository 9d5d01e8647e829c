// The poll loop: the page asks the program for its snapshot every second while connected (or
// while the program does not answer), every third second otherwise, and never while hidden
// or busy with a change of the connection.

// A program that stopped answering (ended, killed, crashed) is said so after a few polls fail
// in a row; the page keeps asking every second and comes back by itself.
const DOWN_AFTER = 3;
const POLL_LIMIT_MS = 5000;

// The presets, the profile and the server list are most of a snapshot (hundreds of kilobytes
// with a large subscription) and change rarely. The poll sends back the revision of the ones
// it holds; while they are current the program leaves them out and the page puts its own in.
// A reply without a revision (an older program) carries them all, as it always did.
const HELD_KEYS = ["presets", "profile", "servers"];
const pollHeld = { revision: "", parts: null };

// What the page holds as a request is sent: its reply is completed from these, even when
// another reply has brought newer parts meanwhile.
const heldNow = () => ({ revision: pollHeld.revision, parts: pollHeld.parts });

// The whole snapshot of a reply, or null when it lacks parts the page did not hold when it
// asked (`held`).
function withHeldParts(s, held) {
  if (typeof s.revision !== "string") {
    pollHeld.revision = "";
    pollHeld.parts = null;
    return s;
  }
  if (HELD_KEYS.every((k) => k in s)) {
    pollHeld.revision = s.revision;
    pollHeld.parts = Object.fromEntries(HELD_KEYS.map((k) => [k, s[k]]));
    return s;
  }
  if (held.parts && held.revision === s.revision) {
    for (const k of HELD_KEYS) if (!(k in s)) s[k] = held.parts[k];
    return s;
  }
  // Not what the page asked for: the next poll asks for everything.
  pollHeld.revision = "";
  pollHeld.parts = null;
  return null;
}

async function fetchState() {
  // One poll at a time: a program slow to answer is not asked again and again meanwhile.
  if (ui.polling) return;
  ui.polling = true;
  const sent = ++ui.reqSeq;
  let s;
  const held = heldNow();
  try {
    const since = encodeURIComponent(held.revision);
    const r = await fetch("/api/state?since=" + since, { cache: "no-store", signal: AbortSignal.timeout(POLL_LIMIT_MS) });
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
  if (s && typeof s === "object" && !Array.isArray(s)) s = withHeldParts(s, held);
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
