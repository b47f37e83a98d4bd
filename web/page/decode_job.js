// The decode job: a run's files decoded one after another (decode_batch)
// in a Web Worker, or in the page where no worker can be started, each in
// an instance of the core of its own; and a decoder that fails, told as
// the outcome of the files it leaves.
import { core_module } from "./core.js";
import { decode_batch } from "./decode_batch.js";

// The largest file the tool takes (2 GiB - 1), and how much is read, XORed
// and written at a time: large enough that the per-call cost of the browser's
// file API is lost in the transfer, small enough that memory stays bounded.
const max_length = 2147483647;
const chunk_length = 8 * 1024 * 1024;

// The worker's script: worker.js and the modules it imports, joined by the
// page's build, which puts it here as a string.
const worker_script = "@WORKER_SCRIPT@";
let worker_url = null;

// test build {
// A pause at |point| of file |index|, held until the hook the test puts in
// window.dorvDecTestHooks.pause lets go; resolves to the hook's answer.
const test_pause = async (point, index) =>
  (await window.dorvDecTestHooks?.pause?.(point, index)) ?? null;
// test build }

// Starts decoding |entries| ({handle} or {file} each) with |key|, and calls
// |on_message| with each message decode_batch posts, and with {failed}
// where the decoder fails before every file has its outcome. Returns
// {stop(), done}: stop() lets the file under way finish and starts no
// other; done resolves once the run is over.
export function start_batch(entries, key, on_message) {
  const batch = { entries, key, max_length, chunk_length };
  let run_module = core_module;
  // test build {
  // A module of the test's own in the core's place: one that cannot be
  // instantiated, say.
  run_module = window.dorvDecTestHooks?.core_module?.(core_module) ?? core_module;
  // The worker's pauses cost a trip to the page each: only a test that
  // holds a run has them.
  batch.test_pauses = typeof window.dorvDecTestHooks?.pause === "function";
  // test build }
  let stop = false;
  let worker = null;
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
      decode_batch(batch, core, deliver, control);
    };
    let started = false;
    try {
      worker_url ??= URL.createObjectURL(new Blob([worker_script], { type: "text/javascript" }));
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
  };
}
