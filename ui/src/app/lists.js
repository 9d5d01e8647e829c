// Lists of tags and quick-add buttons, drawn from the snapshot and edited one change at a
// time (split tunnelling's programs, domains and presets, the trusted networks).

function tagEl(text, onRemove) {
  const t = el("span", "tag");
  t.append(el("span", "", text));
  const x = button("x", "×", onRemove);
  x.dataset.key = text;
  x.setAttribute("aria-label", "× " + text);
  t.append(x);
  return t;
}
function quickTag(name, onAdd, active) {
  const t = button("tag " + (active ? "active" : "quick"), active ? name : "＋ " + name, onAdd);
  t.dataset.key = name;
  if (active !== undefined) t.setAttribute("aria-pressed", String(!!active));
  return t;
}

// Lists rebuilt from the snapshot are rebuilt only when what they show changed: a rebuild
// every second would take the keyboard focus away from a button in them.
const shownKeys = new WeakMap();
function changed(box, ...parts) {
  const key = JSON.stringify([ui.lang, ...parts]);
  if (shownKeys.get(box) === key) return false;
  shownKeys.set(box, key);
  return true;
}

// Rebuilding a list takes away the keyboard focus of the entry the user just chose. The
// rebuilt list gives it to the entry with the same key, or, when that one is gone (a quick-add
// tag that was added, a removed entry), to the entry that took its place.
function rebuild(box, build) {
  const had = box.contains(document.activeElement) ? document.activeElement.closest("[data-key]") : null;
  const at = had ? [...box.querySelectorAll("[data-key]")].indexOf(had) : -1;
  box.replaceChildren();
  build(box);
  if (!had) return;
  const now = [...box.querySelectorAll("[data-key]")];
  const next = now.find((e) => e.dataset.key === had.dataset.key) || now[Math.min(at, now.length - 1)];
  if (next) next.focus();
}

function fillTags(box, list, emptyKey, onRemove) {
  if (!changed(box, list, emptyKey)) return;
  rebuild(box, () => {
    if (!list.length) box.append(el("span", "hint", L(emptyKey)));
    list.forEach((name, i) => box.append(tagEl(name, () => onRemove(i))));
  });
}
function fillQuick(box, names, have, onAdd) {
  if (!changed(box, names, have)) return;
  const lower = new Set(have.map((x) => x.toLowerCase()));
  rebuild(box, () => box.append(...names.filter((n) => !lower.has(n.toLowerCase())).map((n) => quickTag(n, () => onAdd(n)))));
}

// Edits of a whole list (programs, domains, presets, trusted networks) go one at a time, each
// built on the list the one before left: two quick clicks must not both start from the same
// snapshot, or the second would drop what the first added. ui.listBase is the reply of the
// last edit while more are queued; otherwise the snapshot is.
function editList(path, makeBody) {
  const run = async () => {
    try {
      const reply = await apiPost(path, makeBody(ui.listBase || ui.snapshot));
      if (reply && typeof reply === "object" && !Array.isArray(reply)) ui.listBase = reply;
      render(reply);
    } catch (e) {
      /* the next poll shows the program's real lists */
    }
  };
  const done = (ui.listEdits = ui.listEdits.then(run));
  done.then(() => {
    if (ui.listEdits === done) ui.listBase = null;
  });
  return done;
}
// The list without the entry shown at position i, found by name when the list moved since.
function withoutEntry(list, i, name) {
  const at = list[i] === name ? i : list.indexOf(name);
  return at < 0 ? list : without(list, at);
}

function addFromInput(inputId, name) {
  const inp = $(inputId);
  const v = (name === undefined ? inp.value : name).trim();
  if (!v) return null;
  inp.value = "";
  return v;
}
