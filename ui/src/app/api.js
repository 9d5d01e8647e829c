// Calls to the control API (each carries the CSRF token of the last snapshot), the order in
// which their replies may be drawn, and the page's direct calls to the service.

// Snapshots may come back out of order: a poll sent just before the user's action can be
// answered after the action's own reply, and drawing it would put a flipped switch back for
// a while. Every request is numbered in the order sent; a poll is drawn only when it was sent
// after the last drawn reply arrived (the program had already answered that one), and an
// action's reply only when no action sent after it has been drawn.
const replyOf = new WeakMap();  // reply record -> {sent, poll}

// An action's reply is the snapshot too, and like the poll it is asked without the large
// parts the page holds (see poll.js); a reply that carries a revision is made whole from
// the parts held when it was asked. Routes that answer something else ignore the revision.
async function apiPost(path, payload) {
  const sent = ++ui.reqSeq;
  const held = heldNow();
  const r = await fetch(path + "?since=" + encodeURIComponent(held.revision), {
    method: "POST",
    headers: { "Content-Type": "application/json", "X-CSRF-Token": ui.csrf },
    body: JSON.stringify(payload || {}),
  });
  let reply = await r.json();
  if (reply && typeof reply === "object" && !Array.isArray(reply) && typeof reply.revision === "string") {
    reply = withHeldParts(reply, held);
    if (!reply) throw new Error("a reply without the parts the page holds");
  }
  if (reply && typeof reply === "object") replyOf.set(reply, { sent, poll: false });
  return reply;
}
async function apiGet(path) {
  const r = await fetch(path, { headers: { "X-CSRF-Token": ui.csrf }, cache: "no-store" });
  return r.json();
}

// Whether a reply may be drawn: nothing newer is on screen. A reply that may not is
// replaced by the snapshot already shown (the look still follows busy and the clock).
function current(s) {
  const origin = replyOf.get(s);
  if (!origin) return s;
  replyOf.delete(s);
  if (origin.poll) {
    if (origin.sent < ui.shownSeq || ui.changesInFlight > 0) return ui.snapshot;
    ui.shownSeq = origin.sent;
  } else {
    if (origin.sent < ui.actionSeq) return ui.snapshot;
    ui.actionSeq = origin.sent;
    ui.shownSeq = ++ui.reqSeq;
  }
  return s;
}

// Actions that answer with a snapshot render it. A failure draws the last snapshot again, so a
// switch the user flipped goes back to the position the program still holds.
async function postRender(path, payload) {
  // Until its reply is drawn, a poll answer may still predate the change: it is not drawn.
  ui.changesInFlight++;
  let reply = ui.snapshot;
  try {
    reply = await apiPost(path, payload);
  } catch (e) {
    reply = ui.snapshot;
  } finally {
    ui.changesInFlight--;
  }
  render(reply);
}

// Runs a connection-changing action: busy (when asked) while it is in flight, and never
// left busy whatever the request does.
async function busyAction(setBusy, work) {
  if (setBusy) {
    ui.busy = true;
    render(ui.snapshot);
  }
  try {
    await work();
  } catch (e) {
    /* the last state stays on screen */
  } finally {
    if (setBusy) {
      ui.busy = false;
      render(ui.snapshot);
    }
  }
}

// Addresses from the profile are opened only when they are web or Telegram links.
const isOpenable = (url) => /^(https?:\/\/|tg:\/\/)/i.test(url);

function openExternal(url) {
  const target = url || BOT_URL;
  if (isOpenable(target)) window.open(target, "_blank", "noopener");
}

function openViaProgram(url) {
  if (url && /^https?:\/\//i.test(url)) apiPost("/api/open", { url }).catch(() => {});
}

// Direct calls to the service. The token goes in the address as one path segment.
const desktopApiBase = () => serviceBase(str(rec(profile()).cabinet_url), API_BASE);
const cabinetBase = () => serviceBase(str(rec(profile()).cabinet_url), "");
const tokenSegment = () => encodeURIComponent(tokenInput().trim());

async function servicePost(url, payload) {
  const init = { method: "POST", mode: "cors", credentials: "omit", referrerPolicy: "no-referrer" };
  if (payload !== undefined) {
    init.headers = { "Content-Type": "application/json" };
    init.body = JSON.stringify(payload);
  }
  const r = await fetch(url, init);
  return r.json();
}
