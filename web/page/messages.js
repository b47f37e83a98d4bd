// Every text the page's script shows, in one table: the tool's message
// lines with what each outcome left the file as, and the page's own notes.
// A text that names a value is a function of that value.
import { tool_line } from "./core.js";

// Each outcome of a file: its message line ("" on success), and the state
// the file was left in, in plain words. The lines of the outcomes the tool
// has too are the tool's own, from its core, so that they cannot drift
// apart. A file that a Stop kept from being started, and the decoder's own
// failures, are the page's outcomes, with lines of the page's own.
export const outcomes = {
  ok: ["", ""],
  open: [tool_line("open"), "The file was not changed."],
  read: [tool_line("read"), "The file was not changed."],
  too_large: [tool_line("too_large"), "The file was not changed."],
  memory: [tool_line("memory"), "The file was not changed."],
  write_open: [tool_line("write_open"), "The file was not changed."],
  write: [tool_line("write"),
          "The file was not changed: the browser replaces it only once the " +
          "whole decoded file is written."],
  changed: [tool_line("changed"),
            "Nothing was written: the file is as the other program left it."],
  stopped: ["Stopped.", "The file was not started, and is unchanged."],
  // The worker failed while the browser was putting the decoded file in
  // place: the browser may have finished that or not, and the page cannot
  // ask it.
  unknown: ["Decoder failed.",
            "It failed while the browser was putting the decoded file in place, " +
            "so the file may be decoded or still as it was: look at it before " +
            "decoding it again."],
  not_started: ["Not started.",
                "The decoder failed at an earlier file, so this one was not " +
                "started, and is unchanged."],
};

// Returns [line, state] for |status|; a status the table lacks is told as
// the read failing.
export const outcome_of = (status) => outcomes[status] ?? outcomes.read;

const mib = (n) => (n / 1048576).toFixed(1);

export const messages = {
  no_core: "This browser cannot run the decoder: it lacks WebAssembly with SIMD128.",
  busy: "a decode is under way",
  where_in_place:
    "This browser rewrites each file under its own name. It writes the decoded " +
    "file beside the original first and puts it in place only when it is " +
    "complete, so a closed tab or an error leaves the original untouched; " +
    "this needs free space of the file's size, and the file becomes a new " +
    "file on disk (a new inode).",
  where_downloads:
    "This browser cannot rewrite a file in place: each decoded file is " +
    "offered as a download under the same name, one file at a time.",

  // The mode field's readout, and the look's hint.
  key: (mode, key) => `Mode ${mode}: key byte 0x${key.toString(16).toUpperCase().padStart(2, "0")}`,
  hint: (name, text) => `${name}: ${text}`,
  hint_empty: "The file is empty: every mode leaves it empty.",
  hint_none: "No mode makes this file start like a known kind of file.",
  hint_fits: (modes, kind) => `${modes} gives ${kind}`,
  // A group of modes that select one key: "mode 2", or for the key that
  // most numbers select, its first mode and the others.
  one_mode: (mode) => `mode ${mode}`,
  modes_but: (first, others) =>
    `mode ${first} (or any other number but ${others.join(", ").replace(/, (\d+)$/, " and $1")})`,

  // What is chosen.
  no_choice: "No file chosen.",
  nothing_taken: (folder) => `${folder}: no file here is taken.`,
  names: (entries) => (entries.length === 1 ? entries[0].path : `${entries.length} files`),
  one_download: (names) => `${names}: the decoded file will be offered as a download.`,
  several_downloads: (names) => `${names}: press Save beside a file for its decoded copy as a download.`,
  in_place: (folder, names) => `${folder === null ? "" : `${folder}: `}${names}: will be decoded in place.`,

  // The list's rows.
  save: "Save",
  save_label: (path) => `Save ${path} decoded`,
  waiting: "Waiting.",
  decoding: "Decoding\u2026",
  decoded: "Decoded",
  decoded_download: "The decoded file is offered as a download; the chosen file is unchanged.",
  decoded_in_place: "The file is decoded in place.",

  // The progress line: the bar counts a file that was left alone as done;
  // the rate counts only the bytes written.
  progress: (done, total, files_done, files, seconds, written) =>
    `${files_done} of ${files} files, ` +
    `${done} of ${total} bytes (${mib(done)} of ${mib(total)} MiB)` +
    (seconds > 0 ? `, ${mib(written / seconds)} MiB/s` : ""),

  // The end of a run.
  summary: (ok, not) => `${ok} decoded, ${not} not`,
  summary_unknown: (ok, not) => `${ok} decoded, ${not} not, 1 not known`,
  failed: (line, state) => `${line} ${state}`,
  decoded_one_download: (path, length) =>
    `Decoded ${path} (${length} bytes) into a download of the same name; the chosen file itself is unchanged.`,
  decoded_one_in_place: (path, length) =>
    `Decoded ${path} (${length} bytes) in place. The same mode again restores it.`,
  failed_in_close: (path) =>
    `The decoder failed while ${path} was being put in place: look at ` +
    "that file before decoding it again. The files listed as decoded are decoded, " +
    "and every other file is as it was.",
  stopped: "Stopped: the files listed as decoded are decoded, and every other file is as it was.",
  restores: "The same mode again restores the decoded files.",
};
