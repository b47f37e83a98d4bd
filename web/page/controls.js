// The controls: choosing files or a folder, the look before the decode,
// the run with its list, progress and Stop, the Save buttons where the
// browser cannot write in place, and the interface for scripts.
import { core, read_mode, xor_copy } from "./core.js";
import { outcomes, start_batch } from "./decode_job.js";
import { walk_folder } from "./folder_walk.js";
import { hex_dump, look_length, mode_hint, read_first_bytes } from "./first_bytes.js";

const element = (id) => document.getElementById(id);
if (!core) {
  element("message").textContent =
    "This browser cannot run the decoder: it lacks WebAssembly with SIMD128.";
  throw new Error("the core does not compile here");
}

const file_input = element("file");
const folder_button = element("folder");
const subfolders_box = element("subfolders");
const suffix_input = element("suffix");
const mode_input = element("mode");
const decode_button = element("decode");
const stop_button = element("stop");
const progress = element("progress");
const rate = element("rate");
const message = element("message");
const summary = element("summary");
const list = element("list");
const preview = element("preview");
const hint = element("hint");
const in_place = typeof window.showOpenFilePicker === "function";
const folders = typeof window.showDirectoryPicker === "function";

// What is chosen: the handles picked or dropped (files and folders,
// written in place) or the Files given (offered as downloads), and the
// files they come to, [{path, handle} or {path, file}], each with its row.
let chosen = { sources: [], entries: [] };
let choosing = 0;  // which choice is the latest, as the folder walks end
let job = null;    // the run under way
let saving = null; // the URL of the one decoded file held for a download
let look = null;   // the first bytes of the file shown in the preview

const hex_key = (key) => `0x${key.toString(16).toUpperCase().padStart(2, "0")}`;

function show_key() {
  const read = read_mode(mode_input.value);
  element("key").textContent = read ? `Mode ${read.mode}: key byte ${hex_key(read.key)}` : "";
  show_look();
}

// The preview: the first bytes as the typed mode decodes them, and the
// modes that make them start like a known kind of file.
function show_look() {
  if (look === null) {
    preview.textContent = "";
    hint.textContent = "";
    return;
  }
  const read = read_mode(mode_input.value);
  const bytes = read && xor_copy(look.bytes, read.key);
  preview.textContent = bytes ? hex_dump(bytes) : "";
  hint.textContent = `${look.name}: ${mode_hint(look.bytes, look.whole)}`;
}

async function load_look(entry) {
  if (!entry) {
    look = null;
  } else {
    const source = entry.handle ?? entry.file;
    const bytes = await read_first_bytes(source);
    const size = entry.file ? entry.file.size : await entry.handle.getFile().then((f) => f.size, () => -1);
    look = bytes && { name: entry.path, bytes, whole: size >= 0 && size <= look_length };
  }
  show_look();
}

function busy() {
  return job !== null;
}

function update_buttons() {
  const downloads = chosen.entries.length > 0 && !chosen.entries[0].handle;
  decode_button.disabled = busy() || chosen.entries.length === 0 ||
    (downloads && chosen.entries.length > 1);
  stop_button.disabled = !busy();
  for (const button of [file_input, folder_button, subfolders_box, suffix_input]) button.disabled = busy();
  for (const save of list.querySelectorAll("button.save")) save.disabled = busy();
}

function set_row(entry, line, state, kind) {
  entry.row.dataset.state = kind;
  entry.row.querySelector(".line").textContent = line;
  entry.row.querySelector(".state").textContent = state;
}

// Lists |entries|, each waiting; where the browser cannot write in place
// each row has its own Save button.
function list_entries(entries) {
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
      save.textContent = "Save";
      save.setAttribute("aria-label", `Save ${entry.path} decoded`);
      save.addEventListener("click", () => save_one(entry));
      row.append(save);
    }
    entry.row = row;
    rows.append(row);
  }
  list.replaceChildren(rows);
  for (const entry of entries) set_row(entry, "", entry.file ? "" : "Waiting.", "waiting");
}

// Whether a file reached at |path| within one source and one reached at
// |other| within another can be the same file: a handle is the file at a
// place, so the same file is reached at the same place, and the shorter of
// the two paths is then the end of the longer (a folder and one of its own
// subfolders or files, or the same folder twice).
function may_be_same(path, other) {
  const [shorter, longer] = path.length <= other.length ? [path, other] : [other, path];
  return shorter === longer || longer.endsWith(`/${shorter}`);
}

// Returns the files that |sources| come to: each file handle, and the
// files in each folder handle that the subfolder and suffix controls take
// (paths within a folder that is the only source are relative to it).
// Each file comes once, where it is first reached, however many of the
// sources reach it: a file decoded twice would be left as it was.
async function expand(sources) {
  const options = { subfolders: subfolders_box.checked, suffix: suffix_input.value };
  const entries = [];
  // The files taken so far by name, each with its path within its source.
  const taken = new Map();
  const folders = [];
  // A drop names two of its items of the same name apart ("a.dat" and "a
  // (1).dat"); a file's own name is the end of its path within a chosen
  // folder that holds it, which only the folder can tell.
  const own_name = async (file) => {
    for (const folder of sources.filter((s) => s.kind === "directory")) {
      const inside = await folder.resolve(file).catch(() => null);
      if (inside?.length > 0) return inside.at(-1);
    }
    return file.name;
  };
  for (const [index, source] of sources.entries()) {
    let found;
    if (source.kind === "file") {
      found = [{ path: await own_name(source), handle: source, shown: source.name }];
    } else {
      // The same folder again adds nothing, and is not walked again.
      let again = false;
      for (const folder of folders) again ||= await folder.isSameEntry(source).catch(() => false);
      if (again) continue;
      folders.push(source);
      found = await walk_folder(source, options);
    }
    const prefix = source.kind === "file" || sources.length === 1 ? "" : `${source.name}/`;
    for (const { path, handle, shown = path } of found) {
      // Only files of the same name reached through other sources are asked
      // about: within one source each file has a place of its own, so a
      // folder of many files costs no trip to the browser.
      const name = path.slice(path.lastIndexOf("/") + 1);
      const same_name = taken.get(name) ?? [];
      let seen = false;
      for (const other of same_name) {
        if (other.source !== index && may_be_same(path, other.path) &&
            await handle.isSameEntry(other.handle).catch(() => false)) {
          seen = true;
          break;
        }
      }
      if (seen) continue;
      same_name.push({ source: index, path, handle });
      taken.set(name, same_name);
      entries.push({ path: prefix + shown, handle });
    }
  }
  return entries;
}

// Makes |target| the choice: {sources} (handles) or {files}.
async function choose(target) {
  const turn = ++choosing;
  let entries;
  if (target.files) {
    entries = target.files.map((file) => ({ path: file.name, file }));
  } else {
    entries = await expand(target.sources);
    if (turn !== choosing) return;
    // The file control shows only files it was given itself; picked or
    // dropped handles are named below it instead.
    file_input.value = "";
  }
  chosen = { sources: target.sources ?? [], entries };
  list_entries(entries);
  const folder = chosen.sources.length === 1 && chosen.sources[0].kind === "directory";
  const names = entries.length === 1 ? entries[0].path : `${entries.length} files`;
  element("chosen").textContent =
    folder && entries.length === 0 ? `${chosen.sources[0].name}: no file here is taken.`
    : entries.length === 0 ? "No file chosen."
    : target.files ? (entries.length === 1
      ? `${names}: the decoded file will be offered as a download.`
      : `${names}: press Save beside a file for its decoded copy as a download.`)
    : `${folder ? `${chosen.sources[0].name}: ` : ""}${names}: will be decoded in place.`;
  message.textContent = "";
  summary.textContent = "";
  update_buttons();
  await load_look(entries[0]);
}

// The bar counts a file that was left alone as done; the rate counts only
// the bytes written (|written|, or |done| where not given).
function show_progress(done, total, files_done, files, started, written = done) {
  progress.max = Math.max(total, 1);
  progress.value = total === 0 ? (files_done === files ? 1 : 0) : done;
  const seconds = (performance.now() - started) / 1000;
  const mib = (n) => (n / 1048576).toFixed(1);
  rate.textContent = `${files_done} of ${files} files, ` +
    `${done} of ${total} bytes (${mib(done)} of ${mib(total)} MiB)` +
    (seconds > 0 ? `, ${mib(written / seconds)} MiB/s` : "");
}

// Asks for leave to write each of |sources|, while the click that started
// the run still counts as the person's own act: the worker could not ask.
// Resolves once every answer is in; a file without leave then fails on its
// own with "File open error. (write)".
function ask_to_write(sources) {
  let asked = Promise.all(sources.map((source) => (source.requestPermission
    ? source.requestPermission({ mode: "readwrite" }).catch(() => "denied")
    : "granted")));
  // test build {
  // The prompt held open until the test lets go, as a person would leave
  // it, where the browser cannot be made to hold it.
  if (window.dorvDecTestHooks?.prompt) asked = window.dorvDecTestHooks.prompt(asked);
  // test build }
  return asked;
}

// Decodes |entries| (of the choice) with |mode_text| one after another;
// returns each file's message line ("" on success) in order. Files given
// as Files become downloads, one at a time (Save).
async function run(entries, mode_text, sources) {
  const read = read_mode(String(mode_text));
  const asked = ask_to_write(sources);
  // Stop while the browser asks for leave to write is kept for when the
  // answer is in: then no file starts.
  let stopped_early = false;
  job = { stop: () => { stopped_early = true; } };
  update_buttons();
  message.textContent = "";
  summary.textContent = "";
  const started = performance.now();
  const sizes = entries.map(() => 0);
  const statuses = entries.map(() => null);
  const results = [];
  let total = 0;
  let done_bytes = 0;  // of the files finished
  let under_way = 0;   // of the file being written
  let written_bytes = 0;  // of the files decoded
  let files_done = 0;
  let closing = -1;    // the file the browser was last asked to put in place
  let dirty = new Set();
  let timer = null;
  const render = () => {
    timer = null;
    for (const index of dirty) {
      const entry = entries[index];
      const status = statuses[index];
      if (status === "running") {
        set_row(entry, "", "Decoding\u2026", "running");
      } else if (status === "ok") {
        set_row(entry, "Decoded", entry.file
          ? "The decoded file is offered as a download; the chosen file is unchanged."
          : "The file is decoded in place.", "decoded");
      } else if (status !== null) {
        const [line, state] = outcomes[status] ?? outcomes.read;
        set_row(entry, line, state, status === "unknown" ? "unknown" : "failed");
      }
    }
    dirty = new Set();
    show_progress(done_bytes + under_way, total, files_done, entries.length, started,
                  written_bytes + under_way);
  };
  const soon = () => { timer ??= setTimeout(render, 100); };
  for (const entry of entries) set_row(entry, "", entry.file ? "" : "Waiting.", "waiting");
  show_progress(0, 0, 0, entries.length, started);
  progress.value = 0;
  if (read !== null) await asked;
  if (read === null) {
    for (let i = 0; i < entries.length; i++) statuses[i] = "memory";
  } else if (stopped_early) {
    for (let i = 0; i < entries.length; i++) statuses[i] = "stopped";
  } else {
    // Where the run's time goes, summed over its files, for benchmarks.
    window.dorvDecRunProfile = {};
    let current = -1;
    const batch = start_batch(entries.map((e) => (e.handle ? { handle: e.handle } : { file: e.file })),
                              read.key, (m) => {
      if (m.sizes) {
        m.sizes.forEach((size, i) => { sizes[i] = Math.max(size, 0); });
        total = sizes.reduce((a, b) => a + b, 0);
        done_bytes = sizes.reduce((a, size, i) => a + (statuses[i] !== null && statuses[i] !== "running" ? size : 0), 0);
        soon();
      } else if (m.progress) {
        const [index, done] = m.progress;
        if (current !== index) {
          current = index;
          statuses[index] = "running";
          dirty.add(index);
        }
        under_way = done;
        // The bar at once, for a person watching a large file; the rows
        // a few times a second, however many files end meanwhile.
        progress.value = done_bytes + under_way;
        soon();
      } else if (m.outcome !== undefined) {
        statuses[m.outcome] = m.status;
        results[m.outcome] = m;
        done_bytes += sizes[m.outcome];
        if (m.status === "ok") written_bytes += m.length;
        under_way = 0;
        files_done++;
        dirty.add(m.outcome);
        if (m.profile) {
          window.dorvDecLastProfile = m.profile;
          for (const [phase, ms] of Object.entries(m.profile))
            window.dorvDecRunProfile[phase] = (window.dorvDecRunProfile[phase] ?? 0) + ms;
        }
        soon();
      } else if (m.closing !== undefined) {
        closing = m.closing;
      } else if (m.failed) {
        // The worker failed in the first file without an outcome: if it had
        // asked the browser to put that one in place, the file may be
        // decoded or not; if not, it is as it was, since the browser drops
        // a swap file that is not closed. The files are taken one after
        // another, so none after it was started.
        const failed = statuses.findIndex((s) => s === null || s === "running");
        for (let i = failed; failed >= 0 && i < entries.length; i++)
          statuses[i] = i > failed ? "not_started" : i === closing ? "unknown" : "read";
      }
    });
    job = batch;
    await batch.done;
  }
  clearTimeout(timer);
  entries.forEach((_, i) => dirty.add(i));
  render();
  const ok = statuses.filter((s) => s === "ok").length;
  const unknown = statuses.indexOf("unknown");
  summary.textContent = unknown < 0 ? `${ok} decoded, ${entries.length - ok} not`
    : `${ok} decoded, ${entries.length - ok - 1} not, 1 not known`;
  const stopped = statuses.includes("stopped");
  if (entries.length === 1) {
    const status = statuses[0];
    const length = results[0]?.length;
    if (status === "ok") {
      show_progress(length, length, 1, 1, started);
      message.textContent = entries[0].file
        ? `Decoded ${entries[0].path} (${length} bytes) into a download of the same name; the chosen file itself is unchanged.`
        : `Decoded ${entries[0].path} (${length} bytes) in place. The same mode again restores it.`;
    } else {
      const [line, state] = outcomes[status] ?? outcomes.read;
      message.textContent = `${line} ${state}`;
    }
  } else {
    message.textContent = unknown >= 0
      ? `The decoder failed while ${entries[unknown].path} was being put in place: look at ` +
        "that file before decoding it again. The files listed as decoded are decoded, " +
        "and every other file is as it was."
      : stopped
      ? "Stopped: the files listed as decoded are decoded, and every other file is as it was."
      : ok > 0 ? "The same mode again restores the decoded files." : "";
  }
  if (entries.length === 1 && statuses[0] === "ok" && results[0].blob) offer(results[0].blob, entries[0].path);
  job = null;
  update_buttons();
  return statuses.map((s) => (outcomes[s] ?? outcomes.read)[0]);
}

// Offers |blob| as a download named |name|. The page holds one decoded
// file at a time: the one before is let go here.
function offer(blob, name) {
  if (saving) URL.revokeObjectURL(saving);
  saving = URL.createObjectURL(blob);
  const link = document.createElement("a");
  link.href = saving;
  link.download = name.split("/").pop();
  document.body.append(link);
  link.click();
  link.remove();
}

// A row's Save button: that one file, decoded into its download now, on
// the person's own click, so the browser never sees a row of downloads.
async function save_one(entry) {
  if (busy()) return;
  await run([entry], mode_input.value, []);
}

async function decode_chosen(mode_text) {
  if (busy()) throw new Error("a decode is under way");
  return run(chosen.entries, mode_text, chosen.sources);
}

// Where the browser can rewrite a file under its own name, the file control
// opens that picker instead; elsewhere it is a plain file input.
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
mode_input.addEventListener("input", show_key);
element("form").addEventListener("submit", (event) => {
  event.preventDefault();
  if (!busy() && !decode_button.disabled) decode_chosen(mode_input.value);
});
stop_button.addEventListener("click", () => job?.stop());

element("folder_field").hidden = !folders;
element("where").textContent = in_place
  ? "This browser rewrites each file under its own name. It writes the decoded " +
    "file beside the original first and puts it in place only when it is " +
    "complete, so a closed tab or an error leaves the original untouched; " +
    "this needs free space of the file's size, and the file becomes a new " +
    "file on disk (a new inode)."
  : "This browser cannot rewrite a file in place: each decoded file is " +
    "offered as a download under the same name, one file at a time.";

// For scripts, the paths the controls take. Each decodes with |mode_text|
// read as the command line reads it (and shown in the mode field), and
// resolves to the tool's message lines ("" on success).
const not_busy = () => {
  if (busy()) throw new Error("a decode is under way");
};
const script_mode = (mode_text) => {
  mode_input.value = String(mode_text);
  show_key();
};
// The file behind |handle|, in place: one line.
window.decodeFileHandle = async (handle, mode_text) => {
  not_busy();
  await choose({ sources: [handle] });
  script_mode(mode_text);
  return (await decode_chosen(mode_text))[0];
};
// The files behind |handles|, one after another: a line for each, in order.
window.decodeFileHandles = async (handles, mode_text) => {
  not_busy();
  await choose({ sources: [...handles] });
  script_mode(mode_text);
  return decode_chosen(mode_text);
};
// The files of the folder behind |handle| that {subfolders, suffix} take,
// set in the controls as a person would: [{path, line}], sorted by path.
// Each rejects while a decode is under way, leaving that one alone.
window.decodeDirectoryHandle = async (handle, mode_text, { subfolders = false, suffix = "" } = {}) => {
  not_busy();
  subfolders_box.checked = Boolean(subfolders);
  suffix_input.value = String(suffix);
  await choose({ sources: [handle] });
  script_mode(mode_text);
  const entries = chosen.entries;
  const lines = await decode_chosen(mode_text);
  return entries.map((entry, i) => ({ path: entry.path, line: lines[i] }));
};
// The core itself, for tests and benchmarks that hold it against the tool.
window.dorvDecCore = core;
show_key();
update_buttons();
document.documentElement.dataset.ready = "true";
