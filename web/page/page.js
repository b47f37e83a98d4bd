// The page's one script. The key table, the mode reading and the XOR are the
// tool's own C++ core, compiled to WebAssembly and inlined below; this script
// only moves bytes between the file and that module and tells the outcome.

const core_base64 = "@CORE_WASM_BASE64@";

// The largest file the tool takes (2 GiB - 1), and how much is read, XORed
// and written at a time: large enough that the per-call cost of the browser's
// file API is lost in the transfer, small enough that memory stays bounded.
const max_length = 2147483647;
const chunk_length = 8 * 1024 * 1024;

// The tool's messages, and what each outcome leaves the file as.
const outcomes = {
  ok: ["", ""],
  open: ["File open error.", "The file was not changed."],
  read: ["File read error.", "The file was not changed."],
  too_large: ["File too large.", "The file was not changed."],
  memory: ["Out of memory.", "The file was not changed."],
  write_open: ["File open error. (write)", "The file was not changed."],
  write: ["File write error.",
          "The file was not changed: the browser replaces it only once the " +
          "whole decoded file is written."],
  changed: ["File changed during decode.",
            "Nothing was written: the file is as the other program left it."],
};

// Decodes one file, in place through a handle (job.handle) or into a new
// Blob from a File (job.file). Runs in the worker, or in the page where no
// worker can be started; it uses nothing but its arguments, since its source
// text is what the worker runs. Returns {status, length, blob, profile}.
async function run_job(job, core, report) {
  const profile = { read: 0, wait: 0, copy: 0, xor: 0, submit: 0, write: 0, close: 0 };
  const clock = () => performance.now();
  let file;
  try {
    file = job.handle ? await job.handle.getFile() : job.file;
  } catch (error) {
    return { status: "open", profile };
  }
  const length = file.size;
  const last_modified = file.lastModified;
  if (length > job.max_length) return { status: "too_large", profile };
  // Two chunks' room: one is XORed while the other is being written.
  const room = Math.min(job.chunk_length, Math.max(length, 1));
  const at = core.scratch(2 * room) >>> 0;
  if (at === 0) return { status: "memory", profile };
  let writable = null;
  const parts = [];
  if (job.handle) {
    try {
      // Not keeping the existing data: the browser starts an empty swap file
      // instead of copying the whole file first.
      writable = await job.handle.createWritable({ keepExistingData: false });
    } catch (error) {
      return { status: "write_open", profile };
    }
  }
  // A failed or abandoned stream is dropped whole: the browser puts the swap
  // file in place only on a successful close.
  const give_up = async (status) => {
    if (writable) await writable.abort().catch(() => {});
    return { status, profile };
  };
  // Three trips overlap: the browser reads the next chunk and writes the
  // one before while this one is copied in and XORed. Each needs its own
  // memory; a chunk's room is used again only once its write is done.
  const read_chunk = (from) => {
    const t = clock();
    return file.slice(from, Math.min(from + job.chunk_length, length)).arrayBuffer()
      .then((buffer) => {
        profile.read += clock() - t;
        return { bytes: new Uint8Array(buffer) };
      }, (error) => ({ error }));
  };
  // A file changed after it was picked can no longer be read (the browser
  // says NotReadableError), and one replaced meanwhile may be gone; else the
  // file as it stands now tells whether it changed.
  const read_failure = async (error) => {
    if (error && error.name === "NotReadableError") return "changed";
    if (!job.handle) return error && error.name === "NotFoundError" ? "changed" : "read";
    try {
      const now = await job.handle.getFile();
      return now.size !== length || now.lastModified !== last_modified ? "changed" : "read";
    } catch (failure) {
      return "changed";
    }
  };
  let next = length > 0 ? read_chunk(0) : null;
  let writing = null;  // the previous chunk's write: resolves to its error, or null
  let written = 0;
  const finish_write = async () => {
    if (writing === null) return true;
    const t = clock();
    const failed = await writing;
    profile.write += clock() - t;
    writing = null;
    if (failed) return false;
    report(written, length);
    return true;
  };
  for (let done = 0, turn = 0; done < length; turn ^= 1) {
    const count = Math.min(job.chunk_length, length - done);
    let t = clock();
    const { bytes, error } = await next;
    profile.wait += clock() - t;
    if (error) {
      await finish_write();
      return give_up(await read_failure(error));
    }
    if (bytes.length !== count) {
      await finish_write();
      return give_up("changed");
    }
    next = done + count < length ? read_chunk(done + count) : null;
    t = clock();
    const chunk_at = at + turn * room;
    const view = new Uint8Array(core.memory.buffer, chunk_at, count);
    view.set(bytes);
    profile.copy += clock() - t;
    t = clock();
    core.xor_bytes(chunk_at, count, job.key);
    profile.xor += clock() - t;
    if (!(await finish_write())) return give_up("write");
    done += count;
    if (writable) {
      // What the call itself takes (the browser takes the bytes over here)
      // apart from the wait for the write to be done.
      t = clock();
      writing = writable.write(view).then(() => null, (failure) => failure ?? true);
      profile.submit += clock() - t;
      written = done;
    } else {
      // A Blob takes its own copy, which the browser may keep on disk, so
      // the page holds one chunk at a time here too.
      parts.push(new Blob([view]));
      report(done, length);
    }
  }
  if (!(await finish_write())) return give_up("write");
  if (writable) {
    const t = clock();
    let now;
    try {
      now = await job.handle.getFile();
    } catch (error) {
      return give_up("changed");
    }
    if (now.size !== length || now.lastModified !== last_modified)
      return give_up("changed");
    try {
      await writable.close();
    } catch (error) {
      return { status: "write", profile };
    }
    profile.close += clock() - t;
    return { status: "ok", length, profile };
  }
  return { status: "ok", length, blob: new Blob(parts), profile };
}

// The worker: takes {module, job}, posts progress and then the result.
function worker_main() {
  self.onmessage = async (event) => {
    const { module, job } = event.data;
    let result;
    try {
      const core = (await WebAssembly.instantiate(module)).exports;
      result = await run_job(job, core, (done, total) =>
        self.postMessage({ progress: [done, total] }));
    } catch (error) {
      result = { status: "read", profile: {} };
    }
    self.postMessage({ result });
  };
}

// A browser without WebAssembly's SIMD128 (every current one has it) cannot
// compile the core; the page says so and stops, with Decode left off.
const core_module = await WebAssembly.compile(
  Uint8Array.from(atob(core_base64), (c) => c.charCodeAt(0))).catch(() => null);
const core = core_module && (await WebAssembly.instantiate(core_module)).exports;
if (!core) {
  document.getElementById("message").textContent =
    "This browser cannot run the decoder: it lacks WebAssembly with SIMD128.";
  throw new Error("the core does not compile here");
}

// Returns {mode, key} for the mode text, read by the core exactly as the
// command line reads its argument (as UTF-8 bytes, up to a NUL).
function read_mode(text) {
  const bytes = new TextEncoder().encode(text);
  const at = core.scratch(bytes.length + 1) >>> 0;
  if (at === 0) return null;
  const view = new Uint8Array(core.memory.buffer, at, bytes.length + 1);
  view.set(bytes);
  view[bytes.length] = 0;
  const mode = core.mode_number(at);
  return { mode, key: core.key_for_mode(mode) };
}

const element = (id) => document.getElementById(id);
const file_input = element("file");
const mode_input = element("mode");
const decode_button = element("decode");
const progress = element("progress");
const rate = element("rate");
const message = element("message");
const in_place = typeof window.showOpenFilePicker === "function";
let chosen = null;  // {handle} or {file}
let busy = false;
let worker_url = null;

function show_key() {
  const read = read_mode(mode_input.value);
  element("key").textContent = read
    ? `Mode ${read.mode}: key byte 0x${read.key.toString(16).toUpperCase().padStart(2, "0")}`
    : "";
}

function update_button() {
  decode_button.disabled = busy || chosen === null;
}

function show_progress(done, total, started) {
  progress.max = Math.max(total, 1);
  progress.value = total === 0 ? 1 : done;
  const seconds = (performance.now() - started) / 1000;
  const mib = (n) => (n / 1048576).toFixed(1);
  rate.textContent = `${done} of ${total} bytes (${mib(done)} of ${mib(total)} MiB)` +
    (seconds > 0 ? `, ${mib(done / seconds)} MiB/s` : "");
}

// Runs |job| in a worker, so that the page stays responsive; in the page
// itself where no worker can be started.
function run_in_worker(job, on_progress) {
  return new Promise((resolve) => {
    let worker;
    try {
      worker_url ??= URL.createObjectURL(new Blob(
        [`${run_job.toString()}\n(${worker_main.toString()})();\n`],
        { type: "text/javascript" }));
      worker = new Worker(worker_url);
    } catch (error) {
      resolve(run_job(job, core, on_progress));
      return;
    }
    worker.onmessage = (event) => {
      if (event.data.progress) {
        on_progress(...event.data.progress);
      } else {
        worker.terminate();
        resolve(event.data.result);
      }
    };
    worker.onerror = (event) => {
      event.preventDefault();
      worker.terminate();
      resolve(run_job(job, core, on_progress));
    };
    worker.postMessage({ module: core_module, job });
  });
}

// Decodes the chosen file with the mode text; returns the tool's message
// line for the outcome ("" on success) and shows it with the file's state.
async function decode(target, mode_text) {
  const read = read_mode(String(mode_text));
  // Asked here, while the click that started the decode still counts as
  // the person's own act: the worker could not ask them.
  const allowed = target.handle && target.handle.requestPermission
    ? target.handle.requestPermission({ mode: "readwrite" }).then(
      (state) => state === "granted", () => false)
    : Promise.resolve(true);
  busy = true;
  update_button();
  message.textContent = "";
  const started = performance.now();
  show_progress(0, 0, started);
  progress.value = 0;
  const name = target.handle ? target.handle.name : target.file.name;
  let result;
  if (read === null) {
    result = { status: "memory" };
  } else if (!(await allowed)) {
    result = { status: "write_open" };
  } else {
    result = await run_in_worker(
      { handle: target.handle, file: target.file, key: read.key, max_length, chunk_length },
      (done, total) => show_progress(done, total, started));
  }
  window.dorvDecLastProfile = result.profile;
  const [line, state] = outcomes[result.status] ?? outcomes.read;
  if (result.status === "ok") {
    show_progress(result.length, result.length, started);
    if (result.blob) {
      const link = document.createElement("a");
      link.href = URL.createObjectURL(result.blob);
      link.download = name;
      document.body.append(link);
      link.click();
      link.remove();
      setTimeout(() => URL.revokeObjectURL(link.href), 60000);
      message.textContent = `Decoded ${name} (${result.length} bytes) into a download of the same name; the chosen file itself is unchanged.`;
    } else {
      message.textContent = `Decoded ${name} (${result.length} bytes) in place. The same mode again restores it.`;
    }
  } else {
    message.textContent = `${line} ${state}`;
  }
  busy = false;
  update_button();
  return line;
}

function choose(target) {
  chosen = target;
  // The file control shows only files it was given itself; a picked or
  // dropped handle is named below it instead.
  if (target.handle) file_input.value = "";
  const name = target.handle ? target.handle.name : target.file.name;
  element("chosen").textContent = target.handle
    ? `${name}: will be decoded in place.`
    : `${name}: the decoded file will be offered as a download.`;
  update_button();
}

// Where the browser can rewrite a file under its own name, the file control
// opens that picker instead; elsewhere it is a plain file input.
file_input.addEventListener("click", async (event) => {
  if (!in_place) return;
  event.preventDefault();
  try {
    const [handle] = await window.showOpenFilePicker();
    choose({ handle });
  } catch (error) {
    // The picker was closed without a choice.
  }
});
file_input.addEventListener("change", () => {
  if (file_input.files.length > 0) choose({ file: file_input.files[0] });
});
document.addEventListener("dragover", (event) => {
  event.preventDefault();
  document.body.classList.add("dragging");
});
document.addEventListener("dragleave", () => document.body.classList.remove("dragging"));
document.addEventListener("drop", async (event) => {
  event.preventDefault();
  document.body.classList.remove("dragging");
  const item = event.dataTransfer.items[0];
  const file = event.dataTransfer.files[0];
  // The handle must be asked for while the event runs.
  const pending = item && item.getAsFileSystemHandle ? item.getAsFileSystemHandle() : null;
  const handle = pending ? await pending.catch(() => null) : null;
  if (handle && handle.kind === "file") choose({ handle });
  else if (file) choose({ file });
});
mode_input.addEventListener("input", show_key);
element("form").addEventListener("submit", (event) => {
  event.preventDefault();
  if (chosen !== null && !busy) decode(chosen, mode_input.value);
});

element("where").textContent = in_place
  ? "This browser rewrites the file under its own name. It writes the decoded " +
    "file beside the original first and puts it in place only when it is " +
    "complete, so a closed tab or an error leaves the original untouched; " +
    "this needs free space of the file's size, and the file becomes a new " +
    "file on disk (a new inode)."
  : "This browser cannot rewrite a file in place: the decoded file is " +
    "offered as a download under the same name.";

// The path the file control takes, for scripts: decodes the file behind
// |handle| in place with |mode_text| read as the command line reads it, and
// resolves to the tool's message line ("" on success).
window.decodeFileHandle = (handle, mode_text) => {
  choose({ handle });
  return decode({ handle }, mode_text);
};
// The core itself, for tests and benchmarks that hold it against the tool.
window.dorvDecCore = core;
show_key();
update_button();
document.documentElement.dataset.ready = "true";
