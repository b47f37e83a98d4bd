// The page's speed and memory, all in one run in one page of Debian's
// headless Chromium, with the figures printed (nothing here passes or
// fails):
//   - a 512 MiB file in the origin-private file system decoded in place by
//     the page, against the browser's floor for the job: the same file read
//     and written back unchanged through the same API, in the same chunks,
//     in a worker too, with no XOR; and against the native tool on a file
//     on the same disk;
//   - the page's WebAssembly XOR pass against a JavaScript byte loop;
//   - the browser's processes' peak resident memory during a 1 GiB decode
//     against the same page idle;
//   - where the page's decode spends its time;
//   - a folder of 10,000 files of 4 KiB and one of 200 files of 16 MiB,
//     decoded in place by the page (decodeDirectoryHandle), against the
//     browser's floor for them (one unchanged rewrite per file through the
//     same API, in a worker), against the tool's batch recipe from the
//     README (find | xargs -P) on the same files on disk, and the peak
//     memory of the 200 x 16 MiB run against the page idle.
//   node page_bench.mjs --page HTML --tool DORV_DEC --chromium PATH
//        --scratch DIR [--runs N] [--chunk-mib N] [--part file|folder|all]
//        [--folders small,large]
// HTML is the test build's page (dorv_dec_test.html), which offers the
// core (dorvDecCore) and each decode's time by phase (dorvDecLastProfile)
// besides what the shipped page does; no test hook is set, so its decodes
// take the shipped page's steps.
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";

import {
  MiB, install_helpers, launch, open_page, parse_args, start_server,
  write_pattern_file,
} from "../tests/common.mjs";
import { peak_memory } from "./process_memory.mjs";

const args = parse_args(process.argv.slice(2));
const runs = Number(args.runs ?? 5);
const part = args.part ?? "all";

// The find | xargs recipe for many files that came before dorv_dec_batch
// (doc/performance.md), as a person would run it, with the tool of this
// build first on PATH.
const recipe = `find "$1" -type f -print0 |
  xargs -0 -P "$(nproc)" -n 16 sh -c 'e=0; for f; do m=$(dorv_dec "$f" 3) || { printf "%s: %s\\n" "$f" "\${m#*project?}"; e=1; }; done; exit $e' sh`;
fs.rmSync(args.scratch, { recursive: true, force: true });
fs.mkdirSync(args.scratch, { recursive: true });

// The peak resident memory of the browser and every process it started,
// summed, sampled every 20 ms until |until| settles.
async function peak_rss(root, until) {
  const { peak, result } = await peak_memory(root, until, 20);
  return { peak: peak.rss, result };
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const s = (ms) => `${(ms / 1000).toFixed(2)} s`;
const rate = (bytes, ms) => `${(bytes / MiB / (ms / 1000)).toFixed(0)} MiB/s`;

const server = await start_server(args.page);
const browser = await launch(args, args.scratch);
try {
  if (part !== "folder") await single_file();
  if (part !== "file") await folders();
} finally {
  await browser.close();
  await server.close();
  fs.rmSync(args.scratch, { recursive: true, force: true });
}

async function single_file() {
  const page = await open_page(browser, server.url);
  const length = 512 * MiB;
  await page.evaluate((l) => t_make("bench", l, 1), length);

  // The floor: read and write back unchanged, in a worker, in the page's
  // own chunk size (8 MiB; --chunk-mib to try others), so that it takes the
  // same steps.
  const floor_chunk = Number(args["chunk-mib"] ?? 8) * MiB;
  await page.evaluate((floor_chunk) => {
    // As the page does it: the next chunk is read while this one is written
    // (event.data.overlap), or one after the other.
    const source = `self.onmessage = async (event) => {
      const chunk = ${floor_chunk};
      const { name, overlap } = event.data;
      const handle = await (await navigator.storage.getDirectory()).getFileHandle(name);
      const started = performance.now();
      const profile = { wait: 0, submit: 0, write: 0, close: 0 };
      const file = await handle.getFile();
      const writable = await handle.createWritable({ keepExistingData: false });
      const read = (from) => file.slice(from, from + chunk).arrayBuffer();
      let next = read(0);
      for (let done = 0; done < file.size; done += chunk) {
        let t = performance.now();
        const bytes = await next;
        profile.wait += performance.now() - t;
        if (overlap) next = read(done + chunk);
        t = performance.now();
        const writing = writable.write(bytes);
        profile.submit += performance.now() - t;
        t = performance.now();
        await writing;
        profile.write += performance.now() - t;
        if (!overlap) next = read(done + chunk);
      }
      await next;
      const t = performance.now();
      await writable.close();
      profile.close += performance.now() - t;
      self.postMessage({ ms: performance.now() - started, profile });
    };`;
    const url = URL.createObjectURL(new Blob([source], { type: "text/javascript" }));
    window.t_rewrite = (name, overlap) => new Promise((resolve) => {
      const worker = new Worker(url);
      worker.onmessage = (event) => {
        worker.terminate();
        resolve(event.data);
      };
      worker.postMessage({ name, overlap });
    });
    window.t_decode = async (name) => {
      const handle = await t_handle(name);
      const started = performance.now();
      const line = await decodeFileHandle(handle, "2");
      return { line, ms: performance.now() - started, profile: window.dorvDecLastProfile };
    };
  }, floor_chunk);
  // Taken in turns, in a different order each round, each after the
  // system has written out what the one before left in its cache, so that
  // no run pays for another's writes.
  const decodes = [];
  const rewrites = [];
  const sequential = [];
  const steps = [
    async () => rewrites.push(await page.evaluate(() => t_rewrite("bench", true))),
    async () => sequential.push(await page.evaluate(() => t_rewrite("bench", false))),
    async () => {
      const decoded = await page.evaluate(() => t_decode("bench"));
      if (decoded.line !== "") throw new Error(`the decode said ${decoded.line}`);
      decodes.push(decoded);
    },
  ];
  for (let i = 0; i < runs; i++) {
    for (let j = 0; j < steps.length; j++) {
      execFileSync("sync");
      await steps[(i + j) % steps.length]();
    }
  }
  const decode_ms = median(decodes.map((d) => d.ms));
  const rewrite_ms = median(rewrites.map((r) => r.ms));
  const sequential_ms = median(sequential.map((r) => r.ms));
  const decode_profile = decodes.find((d) => d.ms === decode_ms).profile;
  const rewrite_profile = rewrites.find((r) => r.ms === rewrite_ms).profile;
  await page.evaluate(async () => (await t_dir()).removeEntry("bench"));

  // The native tool on the same disk, and on tmpfs where there is one.
  const native = {};
  const places = [["same disk", args.scratch]];
  if (fs.existsSync("/dev/shm")) places.push(["tmpfs", fs.mkdtempSync("/dev/shm/dorv-bench-")]);
  for (const [where, dir] of places) {
    const file = path.join(dir, "bench.bin");
    write_pattern_file(file, length, 1);
    const times = [];
    for (let i = 0; i < runs; i++) {
      execFileSync("sync");
      const started = process.hrtime.bigint();
      execFileSync(args.tool, [file, "2"]);
      times.push(Number(process.hrtime.bigint() - started) / 1e6);
    }
    native[where] = median(times);
    fs.rmSync(file);
    if (where === "tmpfs") fs.rmSync(dir, { recursive: true });
  }

  // The XOR pass alone in the page, the core's against a loop: on one chunk
  // (8 MiB, as the page runs it, just after the chunk was copied in) and on
  // 64 MiB, more than the processor's caches hold.
  const xor = await page.evaluate(() => {
    const core = window.dorvDecCore;
    const time = (pass, count) => {
      pass();
      const started = performance.now();
      for (let i = 0; i < count; i++) pass();
      return (performance.now() - started) / count;
    };
    return [8, 64].map((mib) => {
      const n = mib * 1024 * 1024;
      const at = core.scratch(n) >>> 0;
      const bytes = new Uint8Array(core.memory.buffer, at, n);
      for (let i = 0; i < n; i += 4096) bytes[i] = i & 255;
      const wasm = time(() => core.xor_bytes(at, n, 0xc6), 160 / mib * 4);
      const loop = time(() => {
        for (let i = 0; i < n; i++) bytes[i] ^= 0xc6;
      }, 40 / mib);
      return { n, wasm, loop };
    });
  });

  // Memory: the page idle, then decoding 1 GiB.
  await page.reload({ waitUntil: "load" });
  await page.waitForSelector("html[data-ready=true]");
  await install_helpers(page);
  const big = 1024 * MiB;
  await page.evaluate((l) => t_make("big", l, 2), big);
  await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 1000)));
  const root = browser.process().pid;
  const idle = await peak_rss(root, new Promise((resolve) => setTimeout(resolve, 1000)));
  const during = await peak_rss(root, page.evaluate(async () =>
    decodeFileHandle(await t_handle("big"), "1")));
  if (during.result !== "") throw new Error(`the 1 GiB decode said ${during.result}`);
  await page.evaluate(async () => (await t_dir()).removeEntry("big"));

  // The reads overlap the writes: only the time spent waiting for one
  // counts towards the total; the reads' own time is shown beside it.
  const phases = (profile, total) => {
    const serial = Object.entries(profile).filter(([name]) => name !== "read");
    const known = serial.reduce((a, [, ms]) => a + ms, 0);
    return (profile.read === undefined ? "" : `(reads in flight ${s(profile.read)}) `) +
      serial.map(([name, ms]) =>
      `${name} ${s(ms)} (${((100 * ms) / total).toFixed(0)}%)`).join(", ") +
      `, other ${s(total - known)} (${((100 * (total - known)) / total).toFixed(0)}%)`;
  };
  console.log(`page benchmark, 512 MiB in the origin-private file system, median of ${runs}`);
  console.log(`  page decode in place        ${s(decode_ms)}  ${rate(length, decode_ms)}`);
  console.log(`  unchanged rewrite (floor)   ${s(rewrite_ms)}  ${rate(length, rewrite_ms)}  (reading ahead, as the page does)`);
  console.log(`  the same, one chunk at once ${s(sequential_ms)}  ${rate(length, sequential_ms)}`);
  const floor_ms = Math.min(rewrite_ms, sequential_ms);
  console.log(`  ratio decode / floor        ${(decode_ms / floor_ms).toFixed(3)}  (target <= 1.1; against the faster of the two)`);
  for (const [where, ms] of Object.entries(native)) {
    console.log(`  native tool, ${where.padEnd(14)} ${s(ms)}  ${rate(length, ms)}; page / tool ${(decode_ms / ms).toFixed(1)}x`);
  }
  for (const x of xor) {
    console.log(`XOR pass on ${x.n / MiB} MiB in the page`);
    console.log(`  wasm SIMD128 (xor_bytes)    ${x.wasm.toFixed(2)} ms  ${rate(x.n, x.wasm)}`);
    console.log(`  JavaScript byte loop        ${x.loop.toFixed(2)} ms  ${rate(x.n, x.loop)}`);
    console.log(`  ratio                       ${(x.loop / x.wasm).toFixed(1)}x  (target >= 10)`);
  }
  console.log(`browser processes' resident memory (summed)`);
  console.log(`  page idle                   ${(idle.peak / MiB).toFixed(0)} MiB`);
  console.log(`  peak, 1 GiB decode          ${(during.peak / MiB).toFixed(0)} MiB`);
  console.log(`  above idle                  ${((during.peak - idle.peak) / MiB).toFixed(0)} MiB  (target <= 256)`);
  console.log(`where the time goes`);
  console.log(`  page decode:  ${phases(decode_profile, decode_ms)}`);
  console.log(`  floor:        ${phases(rewrite_profile, rewrite_ms)}`);
  await page.close();
}

async function folders() {
  const page = await open_page(browser, server.url);
  // The floor: every file of the folder read and written back unchanged,
  // one after another, in the page's chunk size, in a worker.
  await page.evaluate(() => {
    const source = `self.onmessage = async (event) => {
      const chunk = 8 * 1024 * 1024;
      const started = performance.now();
      const folder = await (await navigator.storage.getDirectory()).getDirectoryHandle(event.data);
      let files = 0;
      for await (const handle of folder.values()) {
        const file = await handle.getFile();
        const writable = await handle.createWritable({ keepExistingData: false });
        for (let done = 0; done < file.size; done += chunk)
          await writable.write(await file.slice(done, done + chunk).arrayBuffer());
        await writable.close();
        files++;
      }
      self.postMessage({ ms: performance.now() - started, files });
    };`;
    const url = URL.createObjectURL(new Blob([source], { type: "text/javascript" }));
    window.t_floor = (name) => new Promise((resolve) => {
      const worker = new Worker(url);
      worker.onmessage = (event) => {
        worker.terminate();
        resolve(event.data);
      };
      worker.postMessage(name);
    });
    window.t_page = async (name) => {
      const started = performance.now();
      const results = await decodeDirectoryHandle(await t_folder(name), "3", {});
      return { ms: performance.now() - started, files: results.length,
               failed: results.filter((r) => r.line !== "").length };
    };
    // Makes |count| files of |length| bytes in the folder |name|, a few at once.
    window.t_make_many = async (name, count, length) => {
      for (let i = 0; i < count; i += 32)
        await Promise.all(Array.from({ length: Math.min(32, count - i) }, (_, j) =>
          t_make(`${name}/f${String(i + j).padStart(5, "0")}.dat`, length, i + j)));
    };
  });
  const wanted = (args.folders ?? "small,large").split(",");
  const sets = [
    { name: "small", count: 10000, length: 4096, target: 1.2 },
    { name: "large", count: 200, length: 16 * MiB, target: 1.1 },
  ].filter((set) => wanted.includes(set.name));
  const folder_runs = Math.max(1, Math.min(runs, 3));
  const rows = [];
  const root = browser.process().pid;
  for (const set of sets) {
    await page.evaluate((n, c, l) => t_make_many(n, c, l), set.name, set.count, set.length);
    // The same files on disk for the tool.
    const disk = path.join(args.scratch, `folder-${set.name}`);
    fs.mkdirSync(disk, { recursive: true });
    for (let i = 0; i < set.count; i++)
      write_pattern_file(path.join(disk, `f${String(i).padStart(5, "0")}.dat`), set.length, i);
    const page_ms = [];
    const floor_ms = [];
    const tool_ms = [];
    let peak = 0;
    let idle = 0;
    const steps = [
      async () => {
        // Each run against the idle just before it: the browser keeps
        // caches from the runs before, which are not this run's.
        const before = (await peak_rss(root, new Promise((r) => setTimeout(r, 500)))).peak;
        const { peak: p, result } = await peak_rss(root, page.evaluate((n) => t_page(n), set.name));
        if (result.failed !== 0 || result.files !== set.count)
          throw new Error(`the page decoded ${result.files - result.failed} of ${set.count}`);
        if (p - before > peak - idle) {
          peak = p;
          idle = before;
        }
        page_ms.push(result.ms);
      },
      async () => {
        const result = await page.evaluate((n) => t_floor(n), set.name);
        if (result.files !== set.count) throw new Error(`the floor rewrote ${result.files}`);
        floor_ms.push(result.ms);
      },
      async () => {
        const started = process.hrtime.bigint();
        execFileSync("sh", ["-c", recipe, "sh", disk], {
          env: { ...process.env, PATH: `${path.dirname(path.resolve(args.tool))}:${process.env.PATH}` },
        });
        tool_ms.push(Number(process.hrtime.bigint() - started) / 1e6);
      },
    ];
    for (let i = 0; i < folder_runs; i++) {
      for (let j = 0; j < steps.length; j++) {
        execFileSync("sync");
        await steps[(i + j) % steps.length]();
      }
    }
    rows.push({ ...set, page: median(page_ms), floor: median(floor_ms), tool: median(tool_ms), peak, idle,
                runs: { page: page_ms, floor: floor_ms, tool: tool_ms } });
    await page.evaluate(async (n) => (await t_dir()).removeEntry(n, { recursive: true }), set.name);
    fs.rmSync(disk, { recursive: true });
  }
  console.log(`folders in the origin-private file system, in place, median of ${folder_runs}`);
  console.log(`  folder            page      floor     page/floor (target)  tool's recipe  page/recipe`);
  for (const r of rows) {
    const what = `${r.count} x ${r.length >= MiB ? `${r.length / MiB} MiB` : `${r.length / 1024} KiB`}`;
    console.log(`  ${what.padEnd(16)}  ${s(r.page).padStart(8)}  ${s(r.floor).padStart(8)}  ` +
                `${(r.page / r.floor).toFixed(3)} (<= ${r.target})`.padEnd(21) +
                `  ${s(r.tool).padStart(12)}  ${(r.page / r.tool).toFixed(1)}x`);
  }
  for (const r of rows) {
    console.log(`  ${r.count} files, each run in turn: ` + Object.entries(r.runs).map(([name, ms]) =>
      `${name} ${ms.map((m) => (m / 1000).toFixed(1)).join(" ")}`).join("; ") + " s");
  }
  const large = rows.find((r) => r.name === "large");
  if (large) console.log(`browser processes' resident memory (summed), 200 x 16 MiB`);
  if (large) console.log(`  page idle                   ${(large.idle / MiB).toFixed(0)} MiB`);
  if (large) console.log(`  peak, during the run        ${(large.peak / MiB).toFixed(0)} MiB`);
  if (large) console.log(`  above idle                  ${((large.peak - large.idle) / MiB).toFixed(0)} MiB  (target <= 256)`);
  await page.close();
}
