// A run's files decoded one after another, each by decode_file, with their
// sizes asked for beside the decodes. It runs in the worker, or in the page
// where no worker can be started.
import { decode_file } from "./decode_file.js";

// Asks the browser for the file of each of |entries| ({handle} or {file}
// each), a few at a time, and posts {sizes} (each file's length, or -1
// where it cannot be had) once every answer is in. Returns a promise for
// each entry of its snapshot (the File of a handle, null where it is a
// File already or cannot be had), and |sizing|, which resolves once
// {sizes} is posted.
// Beside the decodes, not before them: the browser answers each in a trip
// of its own, which on many small files adds up. Each file's snapshot then
// serves its decode too (decode_file takes the file afresh where it
// changed meanwhile), so it costs no trip more.
function take_snapshots(entries, post) {
  const sizes = new Array(entries.length).fill(-1);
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
  return { snapshots: snapshots.map((s) => s.promise), sizing };
}

// Decodes batch.entries ({handle} or {file} each) in turn with batch.key
// and the core |core|, an instance of its own; posts for each file
// {progress: [index, done, total]} as its chunks are written, {closing:
// index} as the browser is asked to put it in place, and {outcome: index,
// status, length, blob, profile}, and once known, perhaps while the first
// files are decoded, {sizes} (for the overall progress); then {finished}.
// Once control.stopped() is true no further file is started.
export async function decode_batch(batch, core, post, control) {
  const { entries } = batch;
  const { snapshots, sizing } = take_snapshots(entries, post);
  for (let index = 0; index < entries.length; index++) {
    if (control.stopped()) {
      post({ outcome: index, status: "stopped" });
      continue;
    }
    let result;
    try {
      const snapshot = await snapshots[index];
      result = await decode_file(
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
