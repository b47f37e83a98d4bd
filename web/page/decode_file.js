// One file's decode, with the all-or-nothing of the tool: the file is read,
// XORed by the core and written a chunk at a time, in place through its
// handle or into a Blob from a File, and one that fails or is abandoned is
// left whole. It runs in the worker, or in the page where no worker can be
// started.

const clock = () => performance.now();

// Where a file's decode spends its time, in milliseconds by phase: the
// reads, the waits for them, the copies into the core's memory, the XOR,
// the write calls, the waits for the writes, and the close. The benchmark
// reads it through the test build.
const new_profile = () => ({ read: 0, wait: 0, copy: 0, xor: 0, submit: 0, write: 0, close: 0 });

// Returns the file of |job| as it stands (job.snapshot where one was
// taken), or null where the browser cannot give it.
async function take_file(job) {
  try {
    return job.handle ? job.snapshot ?? await job.handle.getFile() : job.file;
  } catch (error) {
    return null;
  }
}

// Returns a reader of |file| (of |length| bytes), |chunk_length| bytes at a
// time: read(from) resolves to {bytes} or {error}, and reuse(bytes) hands
// back the buffer of a chunk whose bytes have been copied out.
// A large chunk is read into one of two buffers that are used again and
// again (a byte stream read into a buffer of the page's own): one holds
// the chunk being copied in while the next is read into the other. A new
// buffer for every read would leave hundreds of MiB of them for the
// collector on a folder of large files. Small chunks, and browsers
// without such streams, take a buffer of their own each.
function chunk_reader(file, length, chunk_length, profile) {
  const spare = [];
  let byob = Math.min(length, chunk_length) >= 1048576;
  const read_into = async (blob, count) => {
    let buffer = spare.pop() ?? new ArrayBuffer(chunk_length);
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
  return {
    read(from) {
      const t = clock();
      const blob = file.slice(from, Math.min(from + chunk_length, length));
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
    },
    reuse(bytes) {
      if (byob && bytes.buffer.byteLength === chunk_length) spare.push(bytes.buffer);
    },
  };
}

// Returns what a failed read of the file of |job| means, "changed" or
// "read". A file changed after it was picked can no longer be read (the
// browser says NotReadableError), and one replaced meanwhile may be gone;
// else the file as it stands now tells whether it changed from |seen|
// ({length, last_modified}).
async function read_failure(error, job, seen) {
  if (error && error.name === "NotReadableError") return "changed";
  if (!job.handle) return error && error.name === "NotFoundError" ? "changed" : "read";
  try {
    const now = await job.handle.getFile();
    return now.size !== seen.length || now.lastModified !== seen.last_modified ? "changed" : "read";
  } catch (failure) {
    return "changed";
  }
}

// Where the chunks of a file decoded in place go: the browser's swap file
// for |handle|, which it puts in place of the file only on a successful
// close, so that a failed or abandoned stream is dropped whole. Resolves
// to null where the browser will not open one. One write is in flight at
// a time: a chunk's room in the core's memory is used again only once its
// write is done.
async function swap_file(handle, seen, tell, profile) {
  let writable;
  try {
    // Not keeping the existing data: the browser starts an empty swap file
    // instead of copying the whole file first.
    writable = await handle.createWritable({ keepExistingData: false });
  } catch (error) {
    return null;
  }
  let writing = null;  // the previous chunk's write: resolves to its error, or null
  let written = 0;
  const sink = {
    // Waits for the write in flight; resolves to whether it succeeded.
    async settle() {
      if (writing === null) return true;
      const t = clock();
      const failed = await writing;
      profile.write += clock() - t;
      writing = null;
      if (failed) return false;
      tell.progress(written, seen.length);
      return true;
    },
    // Starts the write of |view|, which ends the file's first |done| bytes.
    put(view, done) {
      // What the call itself takes (the browser takes the bytes over here)
      // apart from the wait for the write to be done.
      const t = clock();
      writing = writable.write(view).then(() => null, (failure) => failure ?? true);
      profile.submit += clock() - t;
      written = done;
    },
    abort: () => writable.abort().catch(() => {}),
    // Once every chunk is handed over: the last check that the file is as
    // it was read, then the close that puts the swap file in place.
    // Resolves to the file's outcome.
    async finish() {
      // test build {
      // Here another program can change the file between the last read and
      // the last check.
      await tell.test_pause("last check");
      // test build }
      // Asked while the last chunk is still being written into the swap
      // file (which the check does not see), so that the two trips overlap.
      const checking = handle.getFile().catch(() => null);
      if (!(await sink.settle())) {
        await checking;
        await sink.abort();
        return { status: "write" };
      }
      const t = clock();
      const now = await checking;
      if (now === null || now.size !== seen.length || now.lastModified !== seen.last_modified) {
        await sink.abort();
        return { status: "changed" };
      }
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
      if (!(await closed)) return { status: "write" };
      profile.close += clock() - t;
      return { status: "ok", length: seen.length };
    },
  };
  return sink;
}

// Where the chunks of a file decoded from a File go: Blobs, each of which
// takes its own copy (which the browser may keep on disk), so that the
// page holds one chunk at a time here too; finish() joins them into one.
function blob_parts(seen, tell) {
  const parts = [];
  return {
    settle: async () => true,
    put(view, done) {
      parts.push(new Blob([view]));
      tell.progress(done, seen.length);
    },
    abort: async () => {},
    finish: async () => ({ status: "ok", length: seen.length, blob: new Blob(parts) }),
  };
}

// Reads, XORs and hands to |sink| each chunk of the file in turn, from the
// read |next| (of the first chunk) on, in the two chunks' room at |at| in
// the core's memory. Three trips overlap: the browser reads the next chunk
// and writes the one before while this one is copied in and XORed.
// Resolves to "ok" once every chunk is handed over, else to the failure;
// "afresh" where the first chunk of a snapshot cannot be read.
async function pass_chunks(job, core, seen, reader, sink, next, at, room, profile) {
  for (let done = 0, turn = 0; done < seen.length; turn ^= 1) {
    const count = Math.min(job.chunk_length, seen.length - done);
    let t = clock();
    const { bytes, error } = await next;
    profile.wait += clock() - t;
    if (error) {
      await sink.settle();
      if (job.snapshot && done === 0 && error.name === "NotReadableError") return "afresh";
      return read_failure(error, job, seen);
    }
    if (bytes.length !== count) {
      await sink.settle();
      return "changed";
    }
    next = done + count < seen.length ? reader.read(done + count) : null;
    t = clock();
    const chunk_at = at + turn * room;
    const view = new Uint8Array(core.memory.buffer, chunk_at, count);
    view.set(bytes);
    reader.reuse(bytes);
    profile.copy += clock() - t;
    t = clock();
    core.xor_bytes(chunk_at, count, job.key);
    profile.xor += clock() - t;
    if (!(await sink.settle())) return "write";
    done += count;
    sink.put(view, done);
  }
  return "ok";
}

// Decodes one file, in place through a handle (job.handle) or into a new
// Blob from a File (job.file), with the key job.key and with the core
// |core|, an instance of its own. Calls tell.progress(done, total) as
// chunks are written, and tell.closing() just before the browser is asked
// to put the decoded file in place. Resolves to {status, length, blob,
// profile}.
export async function decode_file(job, core, tell) {
  const profile = new_profile();
  const file = await take_file(job);
  if (file === null) return { status: "open", profile };
  const seen = { length: file.size, last_modified: file.lastModified };
  // A snapshot taken earlier (job.snapshot) stands for the file as it is
  // now only while it can be read: the browser refuses to read one of a
  // file changed since. Until its first chunk is read, such a refusal
  // means only that the file is to be taken afresh.
  const afresh = () => decode_file({ ...job, snapshot: null }, core, tell);
  if (job.snapshot && (seen.length === 0 || seen.length > job.max_length)) return afresh();
  if (seen.length > job.max_length) return { status: "too_large", profile };
  // Two chunks' room: one is XORed while the other is being written.
  const room = Math.min(job.chunk_length, Math.max(seen.length, 1));
  const at = core.scratch(2 * room) >>> 0;
  if (at === 0) return { status: "memory", profile };
  const reader = chunk_reader(file, seen.length, job.chunk_length, profile);
  // The first chunk is read while the browser opens the swap file: on a
  // small file these are the two trips that cost the most.
  const first = seen.length > 0 ? reader.read(0) : null;
  const sink = job.handle ? await swap_file(job.handle, seen, tell, profile) : blob_parts(seen, tell);
  if (sink === null) {
    await first;
    return { status: "write_open", profile };
  }
  const status = await pass_chunks(job, core, seen, reader, sink, first, at, room, profile);
  if (status === "ok") return { ...(await sink.finish()), profile };
  await sink.abort();
  return status === "afresh" ? afresh() : { status, profile };
}
