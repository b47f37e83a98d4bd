// The decode job: files decoded one after another, in place through their
// handles or into Blobs from Files, in a Web Worker (or in the page where
// no worker can be started), each with the all-or-nothing of the tool.
import { core_module } from "./core.js";

// The largest file the tool takes (2 GiB - 1), and how much is read, XORed
// and written at a time: large enough that the per-call cost of the browser's
// file API is lost in the transfer, small enough that memory stays bounded.
export const max_length = 2147483647;
const chunk_length = 8 * 1024 * 1024;

// The tool's messages, and what each outcome leaves the file as. A file
// that a Stop kept from being started is the page's own outcome.
export const outcomes = {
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

// Decodes one file, in place through a handle (job.handle) or into a new
// Blob from a File (job.file). Runs in the worker, or in the page where no
// worker can be started; it uses nothing but its arguments, since its source
// text is what the worker runs. Calls tell.progress(done, total) as chunks
// are written, and tell.closing() just before the browser is asked to put
// the decoded file in place. Returns {status, length, blob, profile}.
async function run_job(job, core, tell) {
  const profile = { read: 0, wait: 0, copy: 0, xor: 0, submit: 0, write: 0, close: 0 };
  const clock = () => performance.now();
  let file;
  try {
    file = job.handle ? job.snapshot ?? await job.handle.getFile() : job.file;
  } catch (error) {
    return { status: "open", profile };
  }
  const length = file.size;
  const last_modified = file.lastModified;
  // A snapshot taken earlier (job.snapshot) stands for the file as it is
  // now only while it can be read: the browser refuses to read one of a
  // file changed since. Until its first chunk is read, such a refusal
  // means only that the file is to be taken afresh.
  const afresh = () => run_job({ ...job, snapshot: null }, core, tell);
  if (job.snapshot && (length === 0 || length > job.max_length)) return afresh();
  if (length > job.max_length) return { status: "too_large", profile };
  // Two chunks' room: one is XORed while the other is being written.
  const room = Math.min(job.chunk_length, Math.max(length, 1));
  const at = core.scratch(2 * room) >>> 0;
  if (at === 0) return { status: "memory", profile };
  let writable = null;
  const parts = [];
  // A failed or abandoned stream is dropped whole: the browser puts the swap
  // file in place only on a successful close.
  const give_up = async (status) => {
    if (writable) await writable.abort().catch(() => {});
    return { status, profile };
  };
  // Three trips overlap: the browser reads the next chunk and writes the
  // one before while this one is copied in and XORed. Each needs its own
  // memory; a chunk's room is used again only once its write is done.
  // A large chunk is read into one of two buffers that are used again and
  // again (a byte stream read into a buffer of the page's own): one holds
  // the chunk being copied in while the next is read into the other. A new
  // buffer for every read would leave hundreds of MiB of them for the
  // collector on a folder of large files. Small chunks, and browsers
  // without such streams, take a buffer of their own each.
  const spare = [];
  const read_into = async (blob, count) => {
    let buffer = spare.pop() ?? new ArrayBuffer(job.chunk_length);
    const reader = blob.stream().getReader({ mode: "byob" });
    let got = 0;
    while (got < count) {
      const { value, done } = await reader.read(new Uint8Array(buffer, got, count - got));
      if (done) break;
      buffer = value.buffer;
      got += value.byteLength;
    }
    reader.releaseLock();
    return new Uint8Array(buffer, 0, got);
  };
  let byob = Math.min(length, job.chunk_length) >= 1048576;
  const read_chunk = (from) => {
    const t = clock();
    const blob = file.slice(from, Math.min(from + job.chunk_length, length));
    const reading = byob
      ? read_into(blob, blob.size).catch((error) => {
        if (error && error.name !== "TypeError") throw error;
        byob = false;
        return blob.arrayBuffer().then((buffer) => new Uint8Array(buffer));
      })
      : blob.arrayBuffer().then((buffer) => new Uint8Array(buffer));
    return reading.then((bytes) => {
      profile.read += clock() - t;
      return { bytes };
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
  // The first chunk is read while the browser opens the swap file: on a
  // small file these are the two trips that cost the most.
  let next = length > 0 ? read_chunk(0) : null;
  if (job.handle) {
    try {
      // Not keeping the existing data: the browser starts an empty swap file
      // instead of copying the whole file first.
      writable = await job.handle.createWritable({ keepExistingData: false });
    } catch (error) {
      await next;
      return { status: "write_open", profile };
    }
  }
  let writing = null;  // the previous chunk's write: resolves to its error, or null
  let written = 0;
  const finish_write = async () => {
    if (writing === null) return true;
    const t = clock();
    const failed = await writing;
    profile.write += clock() - t;
    writing = null;
    if (failed) return false;
    tell.progress(written, length);
    return true;
  };
  for (let done = 0, turn = 0; done < length; turn ^= 1) {
    const count = Math.min(job.chunk_length, length - done);
    let t = clock();
    const { bytes, error } = await next;
    profile.wait += clock() - t;
    if (error) {
      await finish_write();
      if (job.snapshot && done === 0 && error.name === "NotReadableError") {
        await give_up("changed");
        return afresh();
      }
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
    if (byob && bytes.buffer.byteLength === job.chunk_length) spare.push(bytes.buffer);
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
      tell.progress(done, length);
    }
  }
  // The last check that the file is as it was read, asked while the last
  // chunk is still being written into the swap file (which the check does
  // not see), so that the two trips overlap.
  // test build {
  // Here another program can change the file between the last read and
  // the last check.
  if (writable) await tell.test_pause("last check");
  // test build }
  const checking = writable ? job.handle.getFile().catch(() => null) : null;
  if (!(await finish_write())) {
    await checking;
    return give_up("write");
  }
  if (writable) {
    const t = clock();
    const now = await checking;
    if (now === null || now.size !== length || now.lastModified !== last_modified)
      return give_up("changed");
    tell.closing();
    const closed = writable.close().then(() => true, () => false);
    // test build {
    // The worker failing while the browser puts the file in place: an
    // error that nothing catches, and nothing more from this worker.
    if ((await tell.test_pause("close")) === "fail") {
      setTimeout(() => { throw new Error("the test build's worker fails during a close"); });
      await new Promise(() => {});
    }
    // test build }
    if (!(await closed)) return { status: "write", profile };
    profile.close += clock() - t;
    return { status: "ok", length, profile };
  }
  return { status: "ok", length, blob: new Blob(parts), profile };
}

// Decodes batch.entries ({handle} or {file} each) in turn with batch.key,
// in an instance of the core of its own; posts for each file {progress:
// [index, done, total]} as its chunks are written, {closing: index} as
// the browser is asked to put it in place, and {outcome: index, status,
// length, blob, profile}, and once known, perhaps while the first files
// are decoded, {sizes} (each file's length, or -1 where it cannot be had,
// for the overall progress); then {finished}. Once control.stopped() is
// true no further file is started. Like run_job, it uses nothing but its
// arguments.
async function run_batch(batch, core, post, control) {
  const { entries } = batch;
  const sizes = new Array(entries.length).fill(-1);
  // Beside the decodes, not before them, a few at a time: the browser
  // answers each in a trip of its own, which on many small files adds up.
  // Each file's snapshot then serves its decode too (run_job takes the
  // file afresh where it changed meanwhile), so it costs no trip more.
  const snapshots = entries.map(() => {
    let resolve;
    const promise = new Promise((r) => { resolve = r; });
    return { promise, resolve };
  });
  const sizing = (async () => {
    for (let from = 0; from < entries.length; from += 64) {
      await Promise.all(entries.slice(from, from + 64).map(async (entry, i) => {
        let file = null;
        try {
          file = entry.handle ? await entry.handle.getFile() : entry.file;
          sizes[from + i] = file.size;
        } catch (error) {
          // Told as the file's own outcome when its turn comes.
        }
        snapshots[from + i].resolve(entry.handle ? file : null);
      }));
    }
    post({ sizes });
  })();
  for (let index = 0; index < entries.length; index++) {
    if (control.stopped()) {
      post({ outcome: index, status: "stopped" });
      continue;
    }
    let result;
    try {
      const snapshot = await snapshots[index].promise;
      result = await run_job(
        { ...entries[index], snapshot, key: batch.key, max_length: batch.max_length,
          chunk_length: batch.chunk_length },
        core, {
          progress: (done, total) => post({ progress: [index, done, total] }),
          closing: () => post({ closing: index }),
          // test build {
          test_pause: (point) => control.test_pause(point, index),
          // test build }
        });
    } catch (error) {
      result = { status: "read", profile: {} };
    }
    post({ outcome: index, ...result });
  }
  await sizing;
  post({ finished: true });
}

// The worker: takes {module, batch}, then perhaps {stop}; posts {started}
// at once and then what run_batch posts.
function worker_main() {
  let stop = false;
  // test build {
  // The page's answer to the pause under way ({test_pause} out, {resume} in).
  let resume = null;
  // test build }
  self.onmessage = async (event) => {
    if (event.data.stop) {
      stop = true;
      return;
    }
    // test build {
    if ("resume" in event.data) {
      resume(event.data.resume);
      return;
    }
    // test build }
    self.postMessage({ started: true });
    // An error here, a core that cannot be instantiated say, would reject
    // this handler's promise, which fires no error at the page: it is told
    // to the page instead, as the decoder failing.
    try {
      const { module, batch } = event.data;
      const core = (await WebAssembly.instantiate(module)).exports;
      const control = { stopped: () => stop };
      // test build {
      control.test_pause = (point, index) => new Promise((answer) => {
        resume = answer;
        self.postMessage({ test_pause: point, index });
      });
      // test build }
      await run_batch(batch, core, (message) => self.postMessage(message), control);
    } catch (error) {
      self.postMessage({ failed: true });
    }
  };
}

let worker_url = null;

// test build {
// A pause at |point| of file |index|, held until the hook the test puts in
// window.dorvDecTestHooks.pause lets go; resolves to the hook's answer.
const test_pause = async (point, index) =>
  (await window.dorvDecTestHooks?.pause?.(point, index)) ?? null;
// test build }

// Starts decoding |entries| ({handle} or {file} each) with |key|, and calls
// |on_message| with each message run_batch posts. Returns {stop(), done}:
// stop() lets the file under way finish and starts no other; done resolves
// once every file has its outcome.
export function start_batch(entries, key, on_message) {
  const batch = { entries, key, max_length, chunk_length };
  let run_module = core_module;
  // test build {
  // A module of the test's own in the core's place: one that cannot be
  // instantiated, say.
  run_module = window.dorvDecTestHooks?.core_module?.(core_module) ?? core_module;
  // test build }
  let stop = false;
  let worker = null;
  let in_page = null;
  const done = new Promise((resolve) => {
    const deliver = (message) => {
      on_message(message);
      if (message.finished) {
        worker?.terminate();
        resolve();
      }
    };
    // The decoder failed: the files still without an outcome are told so
    // ({failed}), and the run ends.
    const fail = () => {
      worker?.terminate();
      worker = null;
      on_message({ failed: true });
      resolve();
    };
    // Where no worker can be started the batch runs in the page, in an
    // instance of its own (not the page's, which the mode field uses).
    const here = () => {
      worker?.terminate();
      worker = null;
      const control = { stopped: () => stop };
      // test build {
      control.test_pause = test_pause;
      // test build }
      let core;
      try {
        core = new WebAssembly.Instance(run_module).exports;
      } catch (error) {
        fail();
        return;
      }
      in_page = run_batch(batch, core, deliver, control);
    };
    let started = false;
    try {
      worker_url ??= URL.createObjectURL(new Blob(
        [`${run_job.toString()}\n${run_batch.toString()}\n(${worker_main.toString()})();\n`],
        { type: "text/javascript" }));
      worker = new Worker(worker_url);
    } catch (error) {
      here();
      return;
    }
    worker.onmessage = (event) => {
      if (event.data.started) started = true;
      else if (event.data.failed) fail();
      // test build {
      else if (event.data.test_pause) test_pause(event.data.test_pause, event.data.index)
        .then((answer) => worker?.postMessage({ resume: answer }));
      // test build }
      else deliver(event.data);
    };
    worker.onerror = (event) => {
      event.preventDefault();
      // Only a worker that never ran is replaced: one that has begun may
      // have decoded files, which must not be decoded twice.
      if (!started) here();
      else fail();
    };
    worker.postMessage({ module: run_module, batch });
  });
  return {
    done,
    stop() {
      stop = true;
      worker?.postMessage({ stop: true });
    },
    get in_page() {
      return in_page !== null;
    },
  };
}
