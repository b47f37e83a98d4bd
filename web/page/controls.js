// The controls: the file control (the browser's picker where it can write
// in place), the folder picker with its two options, drops on the page,
// Decode and Stop; and what is chosen.
import { chosen_note, expand, given } from "./choice.js";
import { disable_saves, list_entries } from "./file_list.js";
import { messages } from "./messages.js";
import { load_look, mode_text } from "./preview.js";
import { busy, clear_outcome, run, stop_run } from "./run.js";

const element = (id) => document.getElementById(id);
const file_input = element("file");
const folder_button = element("folder");
const subfolders_box = element("subfolders");
const suffix_input = element("suffix");
const decode_button = element("decode");
const stop_button = element("stop");
const in_place = typeof window.showOpenFilePicker === "function";
const folders = typeof window.showDirectoryPicker === "function";

// What is chosen: the handles picked or dropped (files and folders,
// written in place) or the Files given (offered as downloads), and the
// files they come to, [{path, handle} or {path, file}], each with its row.
let chosen = { sources: [], entries: [] };
let choosing = 0;  // which choice is the latest, as the folder walks end

// Returns the files of the choice.
export const chosen_entries = () => chosen.entries;

// Sets the buttons and fields as the choice and a run under way allow.
export function update_buttons() {
  const downloads = chosen.entries.length > 0 && !chosen.entries[0].handle;
  decode_button.disabled = busy() || chosen.entries.length === 0 ||
    (downloads && chosen.entries.length > 1);
  stop_button.disabled = !busy();
  for (const control of [file_input, folder_button, subfolders_box, suffix_input]) control.disabled = busy();
  disable_saves(busy());
}

// Sets the folder options, as a person would: {subfolders, suffix}.
export function set_folder_options({ subfolders, suffix }) {
  subfolders_box.checked = Boolean(subfolders);
  suffix_input.value = String(suffix);
}

// A row's Save button: that one file, decoded into its download now, on
// the person's own click, so the browser never sees a row of downloads.
async function save_one(entry) {
  if (busy()) return;
  await run([entry], mode_text(), [], update_buttons);
}

// Makes |target| the choice: {sources} (handles) or {files}. A choice
// overtaken by a later one while its folders are walked is dropped.
export async function choose(target) {
  const turn = ++choosing;
  let entries;
  if (target.files) {
    entries = given(target.files);
  } else {
    entries = await expand(target.sources, { subfolders: subfolders_box.checked, suffix: suffix_input.value });
    if (turn !== choosing) return;
    // The file control shows only files it was given itself; picked or
    // dropped handles are named below it instead.
    file_input.value = "";
  }
  chosen = { sources: target.sources ?? [], entries };
  list_entries(entries, save_one);
  element("chosen").textContent = chosen_note(chosen.sources, entries, Boolean(target.files));
  clear_outcome();
  update_buttons();
  await load_look(entries[0]);
}

// Decodes the files of the choice with |text|; resolves to their lines.
export async function decode_chosen(text) {
  if (busy()) throw new Error(messages.busy);
  return run(chosen.entries, text, chosen.sources, update_buttons);
}

// Makes the controls answer the person.
export function start_controls() {
  // Where the browser can rewrite a file under its own name, the file
  // control opens that picker instead; elsewhere it is a plain file input.
  file_input.addEventListener("click", async (event) => {
    if (!in_place) return;
    event.preventDefault();
    try {
      choose({ sources: await window.showOpenFilePicker({ multiple: true }) });
    } catch (error) {
      // The picker was closed without a choice.
    }
  });
  file_input.addEventListener("change", () => {
    if (file_input.files.length > 0) choose({ files: [...file_input.files] });
  });
  folder_button.addEventListener("click", async () => {
    try {
      choose({ sources: [await window.showDirectoryPicker({ mode: "readwrite" })] });
    } catch (error) {
      // The picker was closed without a choice.
    }
  });
  const rechoose = () => {
    if (!busy() && chosen.sources.some((s) => s.kind === "directory")) choose({ sources: chosen.sources });
  };
  subfolders_box.addEventListener("change", rechoose);
  suffix_input.addEventListener("input", rechoose);
  document.addEventListener("dragover", (event) => {
    event.preventDefault();
    document.body.classList.add("dragging");
  });
  document.addEventListener("dragleave", () => document.body.classList.remove("dragging"));
  document.addEventListener("drop", async (event) => {
    event.preventDefault();
    document.body.classList.remove("dragging");
    if (busy()) return;
    const files = [...event.dataTransfer.files];
    // The handles must be asked for while the event runs.
    const pending = in_place
      ? [...event.dataTransfer.items].filter((item) => item.kind === "file" && item.getAsFileSystemHandle)
        .map((item) => item.getAsFileSystemHandle().catch(() => null))
      : [];
    const handles = (await Promise.all(pending)).filter((h) => h !== null);
    if (handles.length > 0) choose({ sources: handles });
    else if (files.length > 0) choose({ files });
  });
  element("form").addEventListener("submit", (event) => {
    event.preventDefault();
    if (!busy() && !decode_button.disabled) decode_chosen(mode_text());
  });
  stop_button.addEventListener("click", stop_run);
  element("folder_field").hidden = !folders;
  element("where").textContent = in_place ? messages.where_in_place : messages.where_downloads;
}
