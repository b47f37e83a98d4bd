// A run: the chosen files decoded one after another (the decode job), with
// the progress bar and line, each row's outcome as it comes, the summary
// and the message at the end, and the download of a file decoded from a
// File.
import { read_mode } from "./core.js";
import { start_batch } from "./decode_job.js";
import { reset_rows, show_status } from "./file_list.js";
import { messages, outcome_of } from "./messages.js";

const progress = document.getElementById("progress");
const rate = document.getElementById("rate");
const message = document.getElementById("message");
const summary = document.getElementById("summary");

let job = null;    // the run under way: {stop()}
let saving = null; // the URL of the one decoded file held for a download

// Returns whether a run is under way.
export const busy = () => job !== null;

// Stops the run under way, if any: the file under way completes, and no
// other starts.
export const stop_run = () => job?.stop();

// Clears the message and the summary of the run before.
export function clear_outcome() {
  message.textContent = "";
  summary.textContent = "";
}

// The bar counts a file that was left alone as done; the rate counts only
// the bytes written (|written|, or |done| where not given).
function show_progress(done, total, files_done, files, started, written = done) {
  progress.max = Math.max(total, 1);
  progress.value = total === 0 ? (files_done === files ? 1 : 0) : done;
  const seconds = (performance.now() - started) / 1000;
  rate.textContent = messages.progress(done, total, files_done, files, seconds, written);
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

// Returns the account of a run of |count| files, which tally() keeps from
// the batch's messages: each file's status (null until it starts,
// "running" while it is written, then its outcome), size and outcome
// message; the bytes and files done; the file the browser was last asked
// to put in place; and the rows changed since they were last shown.
function new_tally(count) {
  return {
    statuses: new Array(count).fill(null),
    sizes: new Array(count).fill(0),
    results: [],
    total: 0,
    done_bytes: 0,     // of the files finished
    under_way: 0,      // of the file being written
    written_bytes: 0,  // of the files decoded
    files_done: 0,
    closing: -1,
    current: -1,       // the file under way
    dirty: new Set(),
  };
}

// Takes the batch's message |m| into the account |t|.
function tally(t, m) {
  if (m.sizes) {
    m.sizes.forEach((size, i) => { t.sizes[i] = Math.max(size, 0); });
    t.total = t.sizes.reduce((a, b) => a + b, 0);
    t.done_bytes = t.sizes.reduce((a, size, i) =>
      a + (t.statuses[i] !== null && t.statuses[i] !== "running" ? size : 0), 0);
  } else if (m.progress) {
    const [index, done] = m.progress;
    if (t.current !== index) {
      t.current = index;
      t.statuses[index] = "running";
      t.dirty.add(index);
    }
    t.under_way = done;
  } else if (m.outcome !== undefined) {
    t.statuses[m.outcome] = m.status;
    t.results[m.outcome] = m;
    t.done_bytes += t.sizes[m.outcome];
    if (m.status === "ok") t.written_bytes += m.length;
    t.under_way = 0;
    t.files_done++;
    t.dirty.add(m.outcome);
  } else if (m.closing !== undefined) {
    t.closing = m.closing;
  } else if (m.failed) {
    // The decoder failed in the first file without an outcome: if it had
    // asked the browser to put that one in place, the file may be decoded
    // or not; if not, it is as it was, since the browser drops a swap file
    // that is not closed. The files are taken one after another, so none
    // after it was started.
    const failed = t.statuses.findIndex((s) => s === null || s === "running");
    for (let i = failed; failed >= 0 && i < t.statuses.length; i++)
      t.statuses[i] = i > failed ? "not_started" : i === t.closing ? "unknown" : "read";
  }
}

// Returns the message at the end of a run of |entries| that |t| tells of.
function end_message(entries, t) {
  const { statuses } = t;
  const ok = statuses.filter((s) => s === "ok").length;
  if (entries.length === 1) {
    if (statuses[0] === "ok") {
      const { length } = t.results[0];
      return entries[0].file ? messages.decoded_one_download(entries[0].path, length)
        : messages.decoded_one_in_place(entries[0].path, length);
    }
    return messages.failed(...outcome_of(statuses[0]));
  }
  const unknown = statuses.indexOf("unknown");
  return unknown >= 0 ? messages.failed_in_close(entries[unknown].path)
    : statuses.includes("stopped") ? messages.stopped
    : ok > 0 ? messages.restores : "";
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

// Decodes |entries| (of the choice, from |sources|, the handles that need
// leave to write) with |mode_text| one after another; calls on_busy() as
// the run starts and ends. Resolves to each file's message line ("" on
// success) in order. Files given as Files become downloads, one at a time
// (Save).
export async function run(entries, mode_text, sources, on_busy) {
  const read = read_mode(String(mode_text));
  const asked = ask_to_write(sources);
  // Stop while the browser asks for leave to write is kept for when the
  // answer is in: then no file starts.
  let stopped_early = false;
  job = { stop: () => { stopped_early = true; } };
  on_busy();
  clear_outcome();
  const started = performance.now();
  const t = new_tally(entries.length);
  let timer = null;
  // The rows that changed, and the progress line.
  const render = () => {
    timer = null;
    for (const index of t.dirty) show_status(entries[index], t.statuses[index]);
    t.dirty = new Set();
    show_progress(t.done_bytes + t.under_way, t.total, t.files_done, entries.length, started,
                  t.written_bytes + t.under_way);
  };
  const soon = () => { timer ??= setTimeout(render, 100); };
  reset_rows(entries);
  show_progress(0, 0, 0, entries.length, started);
  progress.value = 0;
  if (read !== null) await asked;
  if (read === null) {
    t.statuses.fill("memory");
  } else if (stopped_early) {
    t.statuses.fill("stopped");
  } else {
    // test build {
    // Where the run's time goes, summed over its files, for the benchmark.
    window.dorvDecRunProfile = {};
    // test build }
    const batch = start_batch(entries.map((e) => (e.handle ? { handle: e.handle } : { file: e.file })),
                              read.key, (m) => {
      tally(t, m);
      // The bar at once, for a person watching a large file; the rows a
      // few times a second, however many files end meanwhile.
      if (m.progress) progress.value = t.done_bytes + t.under_way;
      if (m.sizes || m.progress || m.outcome !== undefined) soon();
      // test build {
      if (m.profile) {
        window.dorvDecLastProfile = m.profile;
        for (const [phase, ms] of Object.entries(m.profile))
          window.dorvDecRunProfile[phase] = (window.dorvDecRunProfile[phase] ?? 0) + ms;
      }
      // test build }
    });
    job = batch;
    await batch.done;
  }
  clearTimeout(timer);
  entries.forEach((_, i) => t.dirty.add(i));
  render();
  const ok = t.statuses.filter((s) => s === "ok").length;
  summary.textContent = t.statuses.includes("unknown")
    ? messages.summary_unknown(ok, entries.length - ok - 1)
    : messages.summary(ok, entries.length - ok);
  if (entries.length === 1 && t.statuses[0] === "ok") {
    const { length } = t.results[0];
    show_progress(length, length, 1, 1, started);
  }
  message.textContent = end_message(entries, t);
  if (entries.length === 1 && t.statuses[0] === "ok" && t.results[0].blob) offer(t.results[0].blob, entries[0].path);
  job = null;
  on_busy();
  return t.statuses.map((s) => outcome_of(s)[0]);
}
