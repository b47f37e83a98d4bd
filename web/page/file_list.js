// The list view: one row per chosen file, with its name (its path), its
// message line and what it was left as; where the browser cannot write in
// place, each row has its own Save button.
import { messages, outcome_of } from "./messages.js";

const list = document.getElementById("list");

function set_row(entry, line, state, kind) {
  entry.row.dataset.state = kind;
  entry.row.querySelector(".line").textContent = line;
  entry.row.querySelector(".state").textContent = state;
}

// Shows each of |entries| as waiting.
export function reset_rows(entries) {
  for (const entry of entries) set_row(entry, "", entry.file ? "" : messages.waiting, "waiting");
}

// Lists |entries|, each waiting; a File's row has a Save button, which
// calls on_save(entry).
export function list_entries(entries, on_save) {
  const rows = document.createDocumentFragment();
  for (const entry of entries) {
    const row = document.createElement("li");
    row.dataset.name = entry.path;
    const name = document.createElement("span");
    name.className = "name";
    name.textContent = entry.path;
    const line = document.createElement("span");
    line.className = "line";
    const state = document.createElement("span");
    state.className = "state";
    row.append(name, " ", line, " ", state);
    if (entry.file) {
      const save = document.createElement("button");
      save.type = "button";
      save.className = "save";
      save.dataset.name = entry.path;
      save.textContent = messages.save;
      save.setAttribute("aria-label", messages.save_label(entry.path));
      save.addEventListener("click", () => on_save(entry));
      row.append(save);
    }
    entry.row = row;
    rows.append(row);
  }
  list.replaceChildren(rows);
  reset_rows(entries);
}

// Shows |entry| as |status| tells: null (not started) leaves its row as it
// is, "running" is under way, "ok" decoded, anything else its outcome.
export function show_status(entry, status) {
  if (status === "running") {
    set_row(entry, "", messages.decoding, "running");
  } else if (status === "ok") {
    set_row(entry, messages.decoded, entry.file ? messages.decoded_download : messages.decoded_in_place,
            "decoded");
  } else if (status !== null) {
    const [line, state] = outcome_of(status);
    set_row(entry, line, state, status === "unknown" ? "unknown" : "failed");
  }
}

// Turns the Save buttons off (while a run is under way) or on.
export function disable_saves(disabled) {
  for (const save of list.querySelectorAll("button.save")) save.disabled = disabled;
}
