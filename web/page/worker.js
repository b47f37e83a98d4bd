// The worker's entry: takes {module, batch}, then perhaps {stop}; posts
// {started} at once and then what decode_batch posts, or {failed} where
// the decode fails outside any file (a core that cannot be instantiated,
// say): such an error would reject this handler's promise, which fires no
// error at the page, and the page would wait for the run for ever.
import { decode_batch } from "./decode_batch.js";

let stop = false;
// test build {
// The page's answer to the pause under way ({test_pause} out, {resume} in).
let resume = null;
// test build }

async function run(module, batch) {
  const core = (await WebAssembly.instantiate(module)).exports;
  const control = { stopped: () => stop };
  // test build {
  // A round trip to the page each, so only where a test holds the run.
  control.test_pause = (point, index) => (!batch.test_pauses ? Promise.resolve(null)
    : new Promise((answer) => {
      resume = answer;
      self.postMessage({ test_pause: point, index });
    }));
  // test build }
  await decode_batch(batch, core, (message) => self.postMessage(message), control);
}

self.onmessage = (event) => {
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
  run(event.data.module, event.data.batch).catch(() => self.postMessage({ failed: true }));
};
