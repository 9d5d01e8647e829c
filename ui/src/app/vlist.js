// A long list drawn in part: only the rows in view, with a screen's worth either side, are in
// the page; the list's padding stands in for the rows above and below, so its height, and the
// page's scroll bar, are those of the whole list. A thousand servers thus cost the browser's
// style and layout a few dozen rows, on a redraw as on a scroll.
//
// The owner hands over entries {key, sig} and a function that builds an entry's row: a row
// whose entry keeps its key and its sig (what the row shows) stays the same element, one whose
// sig changed is built anew, and rows that leave the window are dropped. The rows are of one
// height (the list's style keeps them so), measured on those drawn.

// Of a list new to the user, the first rows fade in one after another; the rest, and rows
// that scroll into view, show at once, so no row waits long for its turn.
const FADE_ROWS = 12;
const FADE_STEP_MS = 30;

function windowedList(box, build) {
  const list = { box, build, entries: [], empty: "", rows: new Map(), first: 0, last: 0, pitch: 64, fade: false, queued: false };
  // The browser keeps a row in place on the screen when content above it changes size
  // (scroll anchoring). Here every redraw swaps rows and padding, and the row it keeps in
  // place may be one about to go: the page then jumps, and the focus walks off the rows
  // drawn. The padding already keeps the page's height and every row's place.
  box.style.overflowAnchor = "none";
  // Scrolling, a resized window and a list shown or hidden (its tab) move the window, once a
  // frame at most.
  const later = () => {
    if (list.queued) return;
    list.queued = true;
    requestAnimationFrame(() => {
      list.queued = false;
      drawWindow(list, false);
    });
  };
  window.addEventListener("scroll", later, { passive: true });
  window.addEventListener("resize", later);
  new ResizeObserver(later).observe(box);
  // The keyboard moves the focus (and scrolls to it) faster than frames come: the window
  // follows at once, so the next row is always there for the next key.
  box.addEventListener("focusin", () => drawWindow(list, false));
  return list;
}

// Shows these entries, or the text `empty` when there are none. A `fresh` list (another one,
// not the same with a few rows changed) is built anew and its first rows fade in, unless the
// user asked for less motion.
function showEntries(list, entries, empty, fresh) {
  list.entries = entries;
  list.empty = empty;
  const now = new Map(entries.map((e) => [e.key, e.sig]));
  for (const [key, row] of list.rows) if (fresh || now.get(key) !== row.sig) list.rows.delete(key);
  list.fade = fresh && !matchMedia("(prefers-reduced-motion: reduce)").matches;
  drawWindow(list, true);
  // Measures the rows just drawn, and draws the window again if their height was not the
  // one assumed.
  drawWindow(list, false);
  list.fade = false;
}

function drawWindow(list, force) {
  const { box, entries } = list;
  const n = entries.length;
  // The rows' height as drawn (fonts and languages differ), once the list is shown: with
  // another one than assumed, the window is laid out again on it.
  const drawn = box.querySelectorAll(":scope > [data-key]");
  if (drawn.length >= 2 && box.offsetParent !== null) {
    const measured = (drawn[drawn.length - 1].offsetTop - drawn[0].offsetTop) / (drawn.length - 1);
    if (measured > 0 && Math.abs(measured - list.pitch) > 0.5) {
      list.pitch = measured;
      force = true;
    }
  }
  if (!n) {
    if (!force) return;
    list.rows.clear();
    list.first = list.last = 0;
    box.style.paddingTop = box.style.paddingBottom = "";
    box.replaceChildren(el("div", "hint center", list.empty));
    return;
  }
  // Rows seen: where the first row is (or would be) against the viewport. A hidden list
  // counts as at the top, so it is ready when shown.
  const pitch = list.pitch;
  const top = box.getBoundingClientRect().top;
  const view = window.innerHeight;
  const clamp = (i) => Math.min(n, Math.max(0, i));
  const seenFrom = clamp(Math.floor(-top / pitch));
  const seenTo = clamp(Math.ceil((view - top) / pitch));
  const margin = Math.ceil(view / pitch);
  // Small scrolls keep the rows as they are until the seen ones near the window's edge.
  const half = Math.ceil(margin / 2);
  if (!force && list.first <= clamp(seenFrom - half) && list.last >= clamp(seenTo + half)) return;
  const first = clamp(seenFrom - margin);
  const last = Math.max(first, clamp(seenTo + margin));

  // The focused row, to give the focus back should its element change.
  const focused = box.contains(document.activeElement) ? document.activeElement.closest("[data-key]") : null;
  const els = [];
  for (let i = first; i < last; i++) {
    const e = entries[i];
    let row = list.rows.get(e.key);
    if (!row) {
      row = { sig: e.sig, el: list.build(e) };
      if (list.fade && i < FADE_ROWS) {
        row.el.classList.add("fade");
        row.el.style.animationDelay = i * FADE_STEP_MS + "ms";
      }
      list.rows.set(e.key, row);
    }
    els.push(row.el);
  }
  const kept = new Set(els);
  for (const [key, row] of list.rows) if (!kept.has(row.el)) list.rows.delete(key);
  for (const c of [...box.children]) if (!kept.has(c)) c.remove();
  // Rows that stay are not moved (a moved element loses the focus and restarts its fade).
  let at = box.firstElementChild;
  for (const e of els) {
    if (e === at) at = at.nextElementSibling;
    else box.insertBefore(e, at);
  }
  list.first = first;
  list.last = last;
  box.style.paddingTop = first * pitch + "px";
  box.style.paddingBottom = (n - last) * pitch + "px";

  if (focused && !focused.isConnected) {
    const same = list.rows.get(focused.dataset.key);
    if (same) same.el.focus();
  }
}
