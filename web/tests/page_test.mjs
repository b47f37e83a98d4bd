// The page in headless Chromium, held against the native tool and core of
// the same build. One case per run, each a key of |cases| below (--list
// prints them):
//   node page_test.mjs --case NAME --page HTML --tool DORV_DEC --probe PROBE
//        --chromium PATH --scratch DIR --screenshot PNG
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { pathToFileURL } from "node:url";
import zlib from "node:zlib";

import {
  MiB, case_args, case_to_run, check, file_digests, fill_pattern, launch, open_page, run_tool,
  start_server, write_pattern_file,
} from "./common.mjs";

const args = case_args();
const scratch = args.scratch;
const banner = "Dorv decode tool (Aug 16 2011) by the dorv_dec project\n";

// Opens a page of the test build (the same page with the test build's
// hooks, built beside it, for the cases that must hold a run where no
// browser can be made to hold it, or reach what the shipped page does not
// offer) from a server of its own, with open_page's |options|. The server
// is closed once the browser is (it waits for the browser's open
// connections).
const servers = [];
async function open_test_page(browser, options = {}) {
  const server = await start_server(args.page.replace(/\.html$/, "_test.html"));
  servers.push(server);
  return open_page(browser, server.url, options);
}

// Runs |body| with a page of the test build in which |hooks| (the source
// of an object) is window.dorvDecTestHooks.
async function with_test_page(browser, hooks, body, options = {}) {
  const page = await open_test_page(browser, options);
  await page.evaluate(`window.dorvDecTestHooks = ${hooks};`);
  await body(page);
  await page.close();
}

// Every mode text that the command-line tests give the tool, and the
// numbers at either end of the range and just inside it, each with the
// mode number it reads as (said here, since the native probe and the tool
// share the page's reading and would share a mistake in it too).
const mode_texts = [
  ["1", 1], ["   1", 1], [" \t\n\v\f\r1", 1], ["+1", 1], ["01", 1], ["1abc", 1],
  ["2", 2], ["3 4", 3], ["0", 0], ["", 0], ["abc", 0], ["+", 0], ["-", 0],
  ["+-1", 0], ["- 1", 0], ["\u00a01", 0], ["x1", 0], ["-1", -1], ["4", 4], ["-0", 0],
  ["2147483646", 2147483646], ["2147483647", 2147483647], ["2147483648", 2147483647],
  ["4294967297", 2147483647], ["99999999999999999999999999", 2147483647],
  ["-2147483647", -2147483647], ["-2147483648", -2147483648],
  ["-2147483649", -2147483648], ["-99999999999999999999999999", -2147483648],
  ["00000000000000000000000003", 3], ["  1", 1], ["3", 3], ["junk", 0], ["-7", -7],
  ["\u30002", 0], ["\uff11", 0],
];

// Returns the native tool's result of decoding a copy of the test file of
// |length| bytes and |seed| with |mode_text|: the file's name.
function native_result(name, length, seed, mode_text) {
  const file = path.join(scratch, name);
  write_pattern_file(file, length, seed);
  const printed = run_tool(args.tool, file, mode_text);
  check(printed === banner, `the tool decoded ${name} (${length} bytes) with "${mode_text}"`,
        JSON.stringify(printed));
  return file;
}

// Makes the test file of |length| bytes and |seed| twice, alike: on disk for
// Node, and as |name| in the page's origin-private file system. Returns the
// path of the one on disk.
async function make_both(page, name, length, seed) {
  const original = path.join(scratch, `${name}.original`);
  write_pattern_file(original, length, seed);
  await page.evaluate((n, l, s) => t_make(n, l, s), name, length, seed);
  return original;
}

function same_digests(got, want) {
  return got.length === want.length && got.digests.join() === want.digests.join();
}

// The files of a folder, run through each path that takes many files. The
// first (by name) is changed by another writer once its first chunk is
// written, and at the same time the writer rewrites "a-rewritten.dat"
// (same length, other bytes), which the page must then decode as it is
// at its turn; "huge" is 2147483648 bytes, made sparse.
const folder_files = [
  { path: "0-changed.dat", length: 64 * MiB, changed: true },
  { path: "a-rewritten.dat", length: 4096, rewritten: true },
  { path: "a.dat", length: 4096 },
  { path: "b.dat", length: 0 },
  { path: "c.txt", length: 1000 },
  { path: "f.DAT", length: 10 },
  { path: "g.dat", length: 40 * MiB },
  { path: "huge.dat", length: 2147483648, huge: true },
  { path: "sub/d.dat", length: 5 * MiB + 3 },
  { path: "sub/deeper/e.dat", length: 17 },
];
const other_program = "written by another program";

// What each file should be after one decode with |mode_text|, by the tool:
// {path: digests}, the files made and decoded on disk.
const tool_digests = new Map();
function want_digests(file, mode_text, seed = seed_of(file)) {
  const key = `${file.path} ${mode_text} ${seed}`;
  if (!tool_digests.has(key)) {
    const name = `tool-${file.path.replaceAll("/", "-")}`;
    const decoded = native_result(name, file.length, seed, mode_text);
    const original = path.join(scratch, `${name}.original`);
    write_pattern_file(original, file.length, seed);
    tool_digests.set(key, { decoded: file_digests(decoded), original: file_digests(original) });
    fs.rmSync(decoded);
    fs.rmSync(original);
  }
  return tool_digests.get(key);
}
const seed_of = (file) => file.length + file.path.length * 7;

// Makes the folder's files under |root| in the origin-private file system.
async function make_folder(page, root) {
  for (const file of folder_files) {
    if (file.huge) {
      await page.evaluate(async (n) => {
        const writable = await (await t_handle(n)).createWritable({ keepExistingData: false });
        await writable.truncate(2147483648);
        await writable.close();
      }, `${root}/${file.path}`);
    } else {
      await page.evaluate((n, l, s) => t_make(n, l, s), `${root}/${file.path}`, file.length, seed_of(file));
    }
  }
}

// In the page: once the first file's first chunk is written, another
// writer rewrites |rewritten| and then replaces |name|. The run's end
// tells whether it did (end_watch).
function watch_for_change(page, name, rewritten) {
  const later = folder_files.find((f) => f.rewritten);
  return page.evaluate((n, text, r, l, seed) => {
    const progress = document.getElementById("progress");
    window.t_other = null;
    window.t_observer = new MutationObserver(() => {
      if (window.t_other === null && progress.value > 0) {
        window.t_other = (async () => {
          const writable = await (await t_handle(n)).createWritable({ keepExistingData: false });
          // The later file first, so that it is rewritten before its turn.
          await t_make(r, l, seed);
          await writable.write(new TextEncoder().encode(text));
          await writable.close();
        })();
      }
    });
    window.t_observer.observe(progress, { attributes: true });
  }, name, other_program, rewritten, later.length, seed_of(later) + 1);
}
async function end_watch(page) {
  return page.evaluate(async () => {
    window.t_observer.disconnect();
    if (window.t_other) await window.t_other;
    return window.t_other !== null;
  });
}

// Checks every file of the folder under |root| after a run with
// |mode_text| that took the files |taken| and gave |lines| for them.
async function check_folder(page, where, root, taken, lines, mode_text, row_name = (p) => p) {
  check(lines.length === taken.length, `${where}: one line for each of the ${taken.length} files taken`,
        JSON.stringify(lines));
  for (const file of folder_files) {
    const index = taken.findIndex((f) => f.path === file.path);
    const line = index < 0 ? null : lines[index];
    const name = `${root}/${file.path}`;
    if (file.huge) {
      const size = await page.evaluate(async (n) => (await (await t_handle(n)).getFile()).size, name);
      check(index < 0 ? size === 2147483648 : line === "File too large." && size === 2147483648,
            `${where}: ${file.path}: ${index < 0 ? "not taken" : JSON.stringify(line)}, its 2147483648 bytes left alone`);
      continue;
    }
    const got = await page.evaluate((n) => t_digests(n), name);
    if (index >= 0 && file.changed) {
      const text = await page.evaluate(async (n) => (await (await t_handle(n)).getFile()).text(), name);
      check(line === "File changed during decode." && text === other_program,
            `${where}: ${file.path}: ${JSON.stringify(line)}, and it holds what the other writer wrote`,
            JSON.stringify(text.slice(0, 40)));
      continue;
    }
    // The rewritten file as the other writer left it, if it was taken.
    const want = want_digests(file, mode_text, seed_of(file) + (file.rewritten && index >= 0 ? 1 : 0));
    if (index < 0) {
      check(same_digests(got, want.original), `${where}: ${file.path}: not taken, and untouched`);
    } else if (file.rewritten) {
      check(line === "" && same_digests(got, want.decoded),
            `${where}: ${file.path}: rewritten by the other writer before its turn, ${JSON.stringify(line)}: the tool's bytes of it as rewritten`);
    } else {
      check(line === "" && same_digests(got, want.decoded),
            `${where}: ${file.path}: ${JSON.stringify(line)}, decoded exactly once: the tool's ${file.length} bytes`);
    }
  }
  // The list says the same, file by file, and the summary counts it.
  const rows = await page.evaluate(() => [...document.querySelectorAll("#list li")].map((row) => ({
    name: row.dataset.name, line: row.querySelector(".line").textContent,
    state: row.querySelector(".state").textContent,
  })));
  const ok = lines.filter((l) => l === "").length;
  check(rows.length === taken.length && rows.every((row, i) => row.name === row_name(taken[i].path, root) &&
        row.line === (lines[i] === "" ? "Decoded" : lines[i]) && row.state !== ""),
        `${where}: the list has a row for each file with its name, its message and what it was left as`,
        JSON.stringify(rows.slice(0, 3)));
  const summary = await page.$eval("#summary", (e) => e.textContent);
  check(summary === `${ok} decoded, ${taken.length - ok} not`, `${where}: the summary says "${summary}"`);
}

// In the page: the run's rows as [path, line], each path without the
// "ROOT/" that a folder among several sources puts before it.
async function listed(page, root, lines) {
  return page.evaluate((r, l) => [...document.querySelectorAll("#list li")].map((row, i) =>
    [row.dataset.name.startsWith(`${r}/`) ? row.dataset.name.slice(r.length + 1) : row.dataset.name, l[i]]),
  root, lines);
}

// The ways of taking many files in place: the options, the files they
// take, and how the page is given them. Where sources overlap (a folder
// with its own file and subfolder, the same folder twice) each file must
// still be listed, counted and decoded once.
const many_paths = [
  {
    where: "a folder in the origin-private file system, its subfolders, names ending in .dat",
    options: { subfolders: true, suffix: ".dat" },
    takes: (f) => f.path.endsWith(".dat"),
    run: (page, root, taken, mode) => page.evaluate(async (r, m, o) =>
      (await decodeDirectoryHandle(await t_folder(r), m, o)).map((x) => [x.path, x.line]),
      root, mode, { subfolders: true, suffix: ".dat" }),
  },
  {
    where: "file handles in the origin-private file system, through decodeFileHandles",
    takes: () => true,
    row_name: (p) => p.split("/").pop(),
    run: (page, root, taken, mode) => page.evaluate(async (r, names, m) => {
      const lines = await decodeFileHandles(await Promise.all(names.map((n) => t_handle(`${r}/${n}`))), m);
      // Each file's row is named by its own name (a handle has no folder).
      return lines.map((line, i) => [names[i], line]);
    }, root, taken.map((f) => f.path), mode),
  },
  {
    where: "a folder without its subfolders, every name, in the page with no Worker and the mode typed meanwhile",
    no_worker: true,
    takes: (f) => !f.path.includes("/"),
    run: (page, root, taken, mode) => page.evaluate(async (r, m) => {
      // Keystrokes in the mode field all through the decode, each longer
      // than the last, as a person typing over a field would.
      const input = document.getElementById("mode");
      let typed = "";
      window.t_keystrokes = 0;
      const typing = setInterval(() => {
        window.t_keystrokes++;
        typed += " 7";
        input.value = typed.repeat(50);
        input.dispatchEvent(new Event("input"));
      }, 1);
      try {
        return (await decodeDirectoryHandle(await t_folder(r), m, { subfolders: false, suffix: "" }))
          .map((x) => [x.path, x.line]);
      } finally {
        clearInterval(typing);
      }
    }, root, mode),
  },
  {
    where: "a file, its folder and a subfolder of that chosen together, with subfolders, through decodeFileHandles",
    takes: () => true,
    // The file is named as chosen; the rest by their folder.
    row_name: (p, root) => (p === "0-changed.dat" ? p : `${root}/${p}`),
    run: async (page, root, taken, mode) => listed(page, root, await page.evaluate(async (r, m) => {
      document.getElementById("subfolders").checked = true;
      return decodeFileHandles([await t_handle(`${r}/0-changed.dat`), await t_folder(r), await t_folder(`${r}/sub`)], m);
    }, root, mode)),
  },
  {
    where: "the same folder twice, through decodeFileHandles",
    takes: (f) => !f.path.includes("/"),
    row_name: (p, root) => `${root}/${p}`,
    run: async (page, root, taken, mode) => listed(page, root, await page.evaluate(async (r, m) =>
      decodeFileHandles([await t_folder(r), await t_folder(r)], m), root, mode)),
  },
];

// The bytes as xxd shows them (16 a row, in pairs, and the printable ASCII).
function xxd(bytes) {
  const rows = [];
  for (let at = 0; at < bytes.length; at += 16) {
    const row = [...bytes.subarray(at, at + 16)];
    const pairs = [];
    for (let i = 0; i < 16; i += 2)
      pairs.push(row.slice(i, i + 2).map((b) => b.toString(16).padStart(2, "0")).join("").padEnd(4));
    const text = row.map((b) => (b >= 0x20 && b < 0x7f ? String.fromCharCode(b) : ".")).join("");
    rows.push(`${at.toString(16).padStart(8, "0")}: ${pairs.join(" ")}  ${text}`);
  }
  return rows.join("\n");
}

// The CRC-32 that PNG chunks carry (Node 18's zlib has no crc32()).
function crc32(bytes) {
  let crc = 0xffffffff;
  for (const byte of bytes) {
    crc ^= byte;
    for (let bit = 0; bit < 8; bit++) crc = (crc >>> 1) ^ (0xedb88320 & -(crc & 1));
  }
  return (crc ^ 0xffffffff) >>> 0;
}

// A real PNG image: 4 x 4 pixels of grey, every chunk with its CRC.
function png_file() {
  const chunk = (type, data) => {
    const length = Buffer.alloc(4);
    length.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type, "ascii"), data]);
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(crc32(body));
    return Buffer.concat([length, body, crc]);
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(4, 0);
  header.writeUInt32BE(4, 4);
  header.set([8, 0, 0, 0, 0], 8);  // 8-bit greyscale
  const rows = Buffer.alloc(4 * 5, 0x80);
  for (let r = 0; r < 4; r++) rows[r * 5] = 0;  // no filter
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", header), chunk("IDAT", zlib.deflateSync(rows)), chunk("IEND", Buffer.alloc(0))]);
}
const text_file = () => Buffer.from(
  "Scores for the spring term\n\nName\tRound 1\tRound 2\r\nZo\u00eb Quinn\t17\t21\n" +
  "The same file, decoded with the wrong key, is no longer text: its capitals " +
  "and line ends turn into control characters or bytes that UTF-8 does not allow. ".repeat(4), "utf8");
function random_file() {
  const bytes = new Uint8Array(300);
  fill_pattern(bytes, 0, 99);
  return Buffer.from(bytes);
}
const look_files = [
  ["picture.png", png_file, "a PNG image"],
  ["notes.txt", text_file, "UTF-8 text"],
  ["noise.bin", random_file, null],
];

const cases = {
  // The core in the page against the native build: the mode number and key
  // of every mode text, and every XOR path at every length 0-512 and every
  // offset 0-63 against the reference and the plain XOR.
  async core(browser, server) {
    // The core itself is reached through the test build (dorvDecCore),
    // which the shipped page does not carry.
    let page = await open_test_page(browser);
    const texts = mode_texts.map(([text]) => text);
    const native = execFileSync(args.probe, texts, { encoding: "utf8" }).split("\n");
    const probed = new Map(texts.map((t, i) => [t, native[i]]));
    for (const [text, reads_as] of mode_texts) {
      // The tool itself, on a one-byte file holding 0: the byte becomes the key.
      const file = path.join(scratch, "zero");
      fs.writeFileSync(file, Buffer.from([0]));
      run_tool(args.tool, file, text);
      const tool_key = fs.readFileSync(file)[0];
      const [mode, key] = probed.get(text).split(" ").map(Number);
      const got = await page.evaluate((t) => {
        const core = window.dorvDecCore;
        const bytes = new TextEncoder().encode(t);
        const at = core.scratch(bytes.length + 1) >>> 0;
        const view = new Uint8Array(core.memory.buffer, at, bytes.length + 1);
        view.set(bytes);
        view[bytes.length] = 0;
        const m = core.mode_number(at);
        const input = document.getElementById("mode");
        input.value = t;
        input.dispatchEvent(new Event("input"));
        return { mode: m, key: core.key_for_mode(m), shown: document.getElementById("key").textContent };
      }, text);
      const hex = key.toString(16).toUpperCase().padStart(2, "0");
      check(mode === reads_as && got.mode === mode && got.key === key && key === tool_key &&
            got.shown === `Mode ${reads_as}: key byte 0x${hex}`,
            `mode text ${JSON.stringify(text)}: mode ${reads_as}, key 0x${hex}, as the tool reads it`,
            JSON.stringify({ got, tool_key }));
    }
    const xor = await page.evaluate(() => {
      const core = window.dorvDecCore;
      const names = [];
      for (let i = 0; i < core.xor_kernel_count(); i++) {
        const memory = new Uint8Array(core.memory.buffer);
        let at = core.xor_kernel_name(i) >>> 0;
        let name = "";
        while (memory[at] !== 0) name += String.fromCharCode(memory[at++]);
        names.push(name);
      }
      // Guard bytes either side show a write out of bounds.
      const area = 64 + 512 + 64;
      const base = core.scratch(2 * area) >>> 0;
      const failures = [];
      let runs = 0;
      const runners = names.map((name, i) => [name, (p, n, k) => core.xor_kernel_run(i, p, n, k)]);
      runners.push(["xor_bytes", (p, n, k) => core.xor_bytes(p, n, k)]);
      for (const [name, run] of runners) {
        for (let length = 0; length <= 512; length++) {
          for (let offset = 0; offset < 64; offset++) {
            const key = [0x3c, 0xc6, 0x71, 0x9e][(length + offset) & 3];
            const memory = new Uint8Array(core.memory.buffer);
            const got = memory.subarray(base, base + area);
            const want = memory.subarray(base + area, base + 2 * area);
            for (let i = 0; i < area; i++) got[i] = (i * 131 + length * 7 + offset) & 255;
            want.set(got);
            const start = 64 + offset;
            run(base + start, length, key);
            core.xor_bytes_reference(base + area + start, length, key);
            let plain = true;
            for (let i = 0; i < area; i++) {
              const original = (i * 131 + length * 7 + offset) & 255;
              const inside = i >= start && i < start + length;
              if (got[i] !== (inside ? original ^ key : original)) plain = false;
            }
            if (!plain || got.some((b, i) => b !== want[i]))
              failures.push(`${name} length ${length} offset ${offset}`);
            runs++;
          }
        }
      }
      return { names, failures: failures.slice(0, 10), runs };
    });
    check(xor.names.join() === "words,simd128", "the module carries the words and simd128 paths",
          xor.names.join());
    check(xor.failures.length === 0 && xor.runs === 3 * 513 * 64,
          `every path and xor_bytes at lengths 0-512, offsets 0-63 (${xor.runs} runs) match the reference`,
          xor.failures.join("; "));
    // What a person uses, in the shipped page: labelled controls reached by
    // the keyboard in order, and nothing wider than a 360 px screen.
    page = await open_page(browser, server.url);
    const labelled = await page.evaluate(() =>
      ["file", "folder", "subfolders", "suffix", "mode", "preview", "decode", "stop", "progress"].every((id) => {
        const element = document.getElementById(id);
        const by = element.getAttribute("aria-labelledby");
        return element.labels?.length > 0 || element.textContent.trim() !== "" ||
          (by !== null && document.getElementById(by)?.textContent.trim() !== "");
      }));
    check(labelled, "every control has a label");
    // Decode is off until a file is chosen.
    check(await page.$eval("#decode", (e) => e.disabled), "Decode is disabled before a file is chosen");
    const chosen = path.join(scratch, "chosen.bin");
    fs.writeFileSync(chosen, "abc");
    await (await page.$("#file")).uploadFile(chosen);
    check(await page.$eval("#chosen", (e) => e.textContent) ===
          "chosen.bin: the decoded file will be offered as a download.",
          "a chosen file is named, with what will become of it");
    await page.evaluate(() => document.activeElement?.blur());
    const order = [];
    for (let i = 0; i < 7; i++) {
      await page.keyboard.press("Tab");
      order.push(await page.evaluate(() => document.activeElement?.id));
    }
    check(order.join() === "file,folder,subfolders,suffix,mode,preview,decode",
          "Tab reaches the files, the folder, its two options, the mode, the preview and Decode in turn",
          order.join());
    await page.setViewport({ width: 360, height: 640 });
    const width = await page.evaluate(() => document.documentElement.scrollWidth);
    check(width <= 360, "nothing is wider than 360 px", `${width} px`);
    check(await page.$eval("#banner", (e) => e.textContent) === banner.trim(), "the banner is the tool's");
  },

  // In place through decodeFileHandle in the origin-private file system:
  // the same bytes as the tool on a copy, and a second run restores.
  async in_place(browser, server) {
    const page = await open_page(browser, server.url);
    const sizes = [
      [0, "1"], [1, "2"], [5 * MiB + 3, " +3abc"], [600 * MiB, "7"],
    ];
    for (const [length, mode_text] of sizes) {
      const seed = length + 11;
      const name = `in-place-${length}`;
      const original = await make_both(page, name, length, seed);
      const want = native_result(`${name}.tool`, length, seed, mode_text);
      check(same_digests(await page.evaluate((n) => t_digests(n), name), file_digests(original)),
            `${name}: the page's file and Node's are alike before the decode`);
      const started = Date.now();
      const line = await page.evaluate(async (n, m) => decodeFileHandle(await t_handle(n), m),
                                       name, mode_text);
      const seconds = (Date.now() - started) / 1000;
      check(line === "", `${name}: decodeFileHandle resolved to "" (${seconds.toFixed(2)} s)`,
            JSON.stringify(line));
      if (length <= 5 * MiB + 3) {
        const bytes = Buffer.from(await page.evaluate((n) => t_base64(n), name), "base64");
        check(bytes.equals(fs.readFileSync(want)),
              `${name}: exactly the tool's bytes (${bytes.length} compared)`);
      } else {
        check(same_digests(await page.evaluate((n) => t_digests(n), name), file_digests(want)),
              `${name}: the tool's bytes, each 8 MiB chunk's SHA-256 alike`);
      }
      const message = await page.$eval("#message", (e) => e.textContent);
      check(message === `Decoded ${name} (${length} bytes) in place. The same mode again restores it.`,
            `${name}: the page says ${JSON.stringify(message)}`);
      const again = await page.evaluate(async (n, m) => decodeFileHandle(await t_handle(n), m),
                                        name, mode_text);
      check(again === "" &&
            same_digests(await page.evaluate((n) => t_digests(n), name), file_digests(original)),
            `${name}: a second run restores the original`);
      await page.evaluate(async (n) => (await t_dir()).removeEntry(n), name);
      fs.rmSync(original);
      fs.rmSync(want);
    }
    // Either side of the largest file the tool takes, each made sparse by
    // truncate(): 2147483648 bytes is refused before a byte is read;
    // 2147483647 is taken, which its first chunks written show, and then
    // the run is let go by a reload (which leaves the file as it was: the
    // reload case), so that no 2 GiB need be written.
    for (const [length, line] of [[2147483647, null], [2147483648, "File too large."]]) {
      const name = `limit-${length}`;
      const result = await page.evaluate(async (n, l) => {
        const handle = await t_handle(n);
        const writable = await handle.createWritable({ keepExistingData: false });
        await writable.truncate(l);
        await writable.close();
        window.t_pending = decodeFileHandle(handle, "1");
        const progress = document.getElementById("progress");
        const row = () => document.querySelector("#list li");
        const end = await Promise.race([
          window.t_pending,
          new Promise((resolve) => {
            const watch = setInterval(() => {
              if (progress.value >= 16 * 1024 * 1024 && row()?.dataset.state === "running") {
                clearInterval(watch);
                resolve(null);
              }
            }, 5);
          }),
        ]);
        return {
          line: end,
          at: progress.value,
          message: document.getElementById("message").textContent,
          size: (await handle.getFile()).size,
        };
      }, name, length);
      if (line === null) {
        check(result.line === null && result.at < length,
              `${length} bytes: taken, and under way (${(result.at / MiB).toFixed(0)} MiB written)`,
              JSON.stringify(result));
        await page.reload({ waitUntil: "load" });
        await page.waitForSelector("html[data-ready=true]");
        const { install_helpers } = await import("./common.mjs");
        await install_helpers(page);
        const after = await page.evaluate(async (n) => {
          const file = await (await t_handle(n)).getFile();
          const first = new Uint8Array(await file.slice(0, 16 * 1024 * 1024).arrayBuffer());
          return { size: file.size, zero: first.every((b) => b === 0) };
        }, name);
        check(after.size === length && after.zero, `${length} bytes: let go, and still as it was`,
              JSON.stringify(after));
      } else {
        check(result.line === line && result.message === `${line} The file was not changed.` &&
              result.size === length,
              `${length} bytes: "${result.line}", and the page says ${JSON.stringify(result.message)}`);
      }
      await page.evaluate(async (n) => (await t_dir()).removeEntry(n), name);
    }
  },

  // Another writer changes the file between the pick and the close: the
  // page gives up, and the file is what the other writer left.
  async changed(browser, server) {
    const page = await open_page(browser, server.url);
    const name = "changed";
    await page.evaluate((n) => t_make(n, 96 * 1024 * 1024, 5), name);
    const result = await page.evaluate(async (n) => {
      const handle = await t_handle(n);
      const progress = document.getElementById("progress");
      let other = null;
      // Once the first chunk is written, another writer replaces the file.
      const observer = new MutationObserver(() => {
        if (other === null && progress.value > 0 && progress.value < progress.max) {
          other = (async () => {
            const writable = await handle.createWritable({ keepExistingData: false });
            await writable.write(new TextEncoder().encode("written by another program"));
            await writable.close();
          })();
        }
      });
      observer.observe(progress, { attributes: true });
      const line = await decodeFileHandle(handle, "2");
      observer.disconnect();
      if (other) await other;
      return {
        line,
        other_wrote: other !== null,
        message: document.getElementById("message").textContent,
        content: await (await handle.getFile()).text(),
      };
    }, name);
    check(result.other_wrote, "the other writer changed the file during the decode");
    check(result.line === "File changed during decode.",
          `decodeFileHandle resolved to ${JSON.stringify(result.line)}`);
    check(result.message ===
          "File changed during decode. Nothing was written: the file is as the other program left it.",
          `the page says ${JSON.stringify(result.message)}`);
    check(result.content === "written by another program",
          "the file holds exactly what the other writer wrote", JSON.stringify(result.content.slice(0, 80)));
    // The same at the last moment the page can see a change: every chunk
    // read, just before its last check (a pause the test build alone has),
    // and with as many bytes as before, so that only the modification
    // time tells.
    const length = 5 * MiB + 3;
    const other = path.join(scratch, "late.other");
    write_pattern_file(other, length, 13);
    await with_test_page(browser, `{
      async pause(point) {
        if (point !== "last check") return;
        // A clock tick past the file's own modification time.
        await new Promise((r) => setTimeout(r, 20));
        await t_make("late", ${length}, 13);
        window.t_late = true;
      },
    }`, async (held) => {
      const late = await held.evaluate(async (n, l) => {
        await t_make(n, l, 12);
        const line = await decodeFileHandle(await t_handle(n), "2");
        return { line, wrote: window.t_late === true, message: document.getElementById("message").textContent };
      }, "late", length);
      check(late.wrote, "the other writer rewrote the file, as many bytes as before, just before the last check");
      check(late.line === "File changed during decode." &&
            late.message === "File changed during decode. Nothing was written: the file is as the other program left it.",
            `a same-size change before the last check: ${JSON.stringify(late.line)}`, JSON.stringify(late));
      check(same_digests(await held.evaluate((n) => t_digests(n), "late"), file_digests(other)),
            "the file holds exactly what the other writer wrote");
    });
  },

  // A write the browser refuses (here: over the origin's quota, which the
  // test lowers below what the decoded copy needs): the tool's message, and
  // the file as it was.
  async write_error(browser, server) {
    const page = await open_page(browser, server.url);
    const name = "over-quota";
    const length = 6 * MiB;
    const original = await make_both(page, name, length, 8);
    const cdp = await page.createCDPSession();
    await cdp.send("Storage.overrideQuotaForOrigin", {
      origin: new URL(server.url).origin, quotaSize: length + 2 * MiB,
    });
    const result = await page.evaluate(async (n) => ({
      line: await decodeFileHandle(await t_handle(n), "1"),
      message: document.getElementById("message").textContent,
    }), name);
    check(result.line === "File write error.", `decodeFileHandle resolved to ${JSON.stringify(result.line)}`);
    check(result.message === "File write error. The file was not changed: the browser replaces it " +
          "only once the whole decoded file is written.", `the page says ${JSON.stringify(result.message)}`);
    await cdp.send("Storage.overrideQuotaForOrigin", { origin: new URL(server.url).origin });
    check(same_digests(await page.evaluate((n) => t_digests(n), name), file_digests(original)),
          "the file holds exactly its old bytes");
  },

  // A reload in the middle of a 600 MiB rewrite leaves the file as it was.
  async reload(browser, server) {
    const page = await open_page(browser, server.url);
    const name = "reload";
    const length = 600 * MiB;
    const original = await make_both(page, name, length, 3);
    await page.evaluate(async (n) => {
      window.t_pending = decodeFileHandle(await t_handle(n), "1");
    }, name);
    await page.waitForFunction(() => {
      const p = document.getElementById("progress");
      return p.max > 1 && p.value >= p.max * 0.3;
    }, { polling: 20, timeout: 120000 });
    const at = await page.$eval("#progress", (p) => p.value);
    check(at < length, `the rewrite was under way (${(at / MiB).toFixed(0)} MiB of 600 MiB written)`);
    await page.reload({ waitUntil: "load" });
    await page.waitForSelector("html[data-ready=true]");
    const { install_helpers } = await import("./common.mjs");
    await install_helpers(page);
    check(same_digests(await page.evaluate((n) => t_digests(n), name), file_digests(original)),
          "after the reload the file holds exactly its old 600 MiB");
    fs.rmSync(original);
  },

  // A browser that cannot compile the core (one without WebAssembly's
  // SIMD128 refuses the module as it compiles it) is told why, and the page
  // goes no further: it ends at its own error, never marked ready. The
  // page's texts are read before the core is, so none may need the core.
  async no_core(browser, server) {
    const page = await browser.newPage();
    await page.evaluateOnNewDocument(() => {
      WebAssembly.compile = () => Promise.reject(new WebAssembly.CompileError("no SIMD128 here"));
    });
    let timer;
    const ended = new Promise((resolve) => {
      page.once("pageerror", resolve);
      timer = setTimeout(resolve, 30000);
    });
    await page.goto(server.url, { waitUntil: "load" });
    const error = await ended;
    clearTimeout(timer);
    check(String(error?.message).includes("the core does not compile here"),
          "the page's script ends at its own error", String(error));
    const said = await page.$eval("#message", (e) => e.textContent);
    check(said === "This browser cannot run the decoder: it lacks WebAssembly with SIMD128.",
          `the page says ${JSON.stringify(said)}`);
    check(await page.evaluate(() => document.documentElement.dataset.ready) === undefined,
          "the page is not marked ready");
    await page.close();
  },

  // The download path through #file and #decode, from the server and from
  // file://, with every request the page makes intercepted: the same bytes
  // as the tool, and no request but the page's own.
  async download_no_requests(browser, server) {
    const length = 5 * MiB + 3;
    const input = path.join(scratch, "download-input.bin");
    write_pattern_file(input, length, 9);
    const want = native_result("download.tool", length, 9, "2");
    const copy = path.join(scratch, "dorv_dec.html");
    fs.copyFileSync(args.page, copy);
    const origins = [["the server", server.url], ["file://", pathToFileURL(copy).href]];
    for (const [where, url] of origins) {
      const downloads = fs.mkdtempSync(path.join(scratch, "downloads-"));
      const seen = [];
      const page = await open_page(browser, url, {
        async before(p) {
          await p.setRequestInterception(true);
          p.on("request", (request) => {
            seen.push(request.url());
            if (request.url() === url) request.continue();
            else request.abort();
          });
          await p.evaluateOnNewDocument(() => {
            window.t_violations = [];
            document.addEventListener("securitypolicyviolation", (e) =>
              window.t_violations.push(`${e.violatedDirective} ${e.blockedURI}`));
          });
        },
      });
      const cdp = await page.createCDPSession();
      await cdp.send("Browser.setDownloadBehavior", {
        behavior: "allow", downloadPath: downloads, eventsEnabled: true,
      });
      const done = new Promise((resolve) => cdp.on("Browser.downloadProgress", (e) => {
        if (e.state !== "inProgress") resolve(e.state);
      }));
      const file_input = await page.$("#file");
      await file_input.uploadFile(input);
      await page.type("#mode", "2");
      await page.click("#decode");
      const state = await done;
      const saved = path.join(downloads, path.basename(input));
      check(state === "completed" && fs.existsSync(saved) && fs.readFileSync(saved).equals(fs.readFileSync(want)),
            `from ${where}: the download holds exactly the tool's ${length} bytes`);
      check(fs.readFileSync(input).length === length, `from ${where}: the chosen file is unchanged`);
      const message = await page.$eval("#message", (e) => e.textContent);
      check(message === `Decoded download-input.bin (${length} bytes) into a download of the same name; the chosen file itself is unchanged.`,
            `from ${where}: the page says ${JSON.stringify(message)}`);
      if (where === "the server") {
        // In place too, under the same watch.
        const line = await page.evaluate(async () => {
          await t_make("data.dorv", 1 * 1024 * 1024, 1);
          document.getElementById("mode").value = "3";
          document.getElementById("mode").dispatchEvent(new Event("input"));
          return decodeFileHandle(await t_handle("data.dorv"), "3");
        });
        check(line === "", "in place under the same watch");
        check(await page.$eval("#chosen", (e) => e.textContent) === "data.dorv: will be decoded in place.",
              "decodeFileHandle shows the file it decodes as the chosen one");
      }
      // What the test build offers tests and the benchmark is not there.
      const hooks = await page.evaluate(() =>
        ["dorvDecCore", "dorvDecRunProfile", "dorvDecLastProfile"].filter((name) => name in window));
      check(hooks.length === 0, `from ${where}: after its decodes the page carries none of the test build's hooks`,
            hooks.join(", "));
      const violations = await page.evaluate(() => window.t_violations);
      check(seen.length === 1 && seen[0] === url,
            `from ${where}: the only request is the page's own`, seen.join(" "));
      check(violations.length === 0, `from ${where}: the page tried no request its policy refuses`,
            violations.join(" "));
      // The watch itself works: a request the page does not make is refused
      // by the policy and noted.
      const blocked = await page.evaluate(async (target) => {
        try {
          await fetch(target);
          return "fetched";
        } catch (error) {
          await new Promise((r) => setTimeout(r, 100));
          return window.t_violations.join(" ");
        }
      }, `${server.url}?probe`);
      check(blocked.startsWith("connect-src"), `from ${where}: a request tried from the page is refused by its policy`,
            blocked);
      await page.close();
    }
    check(server.requests.length === 1 && server.requests[0] === "GET /dorv_dec.html",
          "the server was asked for the page and nothing else", server.requests.join(", "));
  },

  // The folder's files through each way of taking many files in place:
  // every file taken decoded exactly once, to the tool's bytes; the others
  // untouched; the changed one and the one too large told and left alone.
  async folder(browser, server) {
    for (const [i, way] of many_paths.entries()) {
      const page = await open_page(browser, server.url, way.no_worker ? {
        before: (p) => p.evaluateOnNewDocument(() => { delete window.Worker; }),
      } : {});
      if (way.no_worker)
        check(await page.evaluate(() => typeof Worker === "undefined"), `${way.where}: no Worker here`);
      const root = `way-${i}`;
      await make_folder(page, root);
      const taken = folder_files.filter(way.takes);
      await watch_for_change(page, `${root}/${folder_files[0].path}`, `${root}/a-rewritten.dat`);
      const started = Date.now();
      const pairs = await way.run(page, root, taken, "2");
      const seconds = (Date.now() - started) / 1000;
      check(await end_watch(page), `${way.where}: the other writer changed ${folder_files[0].path} during the run`);
      if (way.no_worker)
        check(await page.evaluate(() => window.t_keystrokes) > 20,
              `${way.where}: ${await page.evaluate(() => window.t_keystrokes)} keystrokes in the mode field during the run`);
      check(pairs.map((p) => p[0]).join() === taken.map((f) => f.path).join(),
            `${way.where}: took ${taken.map((f) => f.path).join(", ")} in order (${seconds.toFixed(2)} s)`,
            pairs.map((p) => p[0]).join());
      await check_folder(page, way.where, root, taken, pairs.map((p) => p[1]), "2", way.row_name);
      if (i === 0) {
        // A folder's list after a run, for the documentation.
        await page.setViewport({ width: 800, height: 1400 });
        await page.screenshot({ path: args.screenshot });
        console.log(`screenshot: ${args.screenshot}`);
      }
      await page.evaluate(async (r) => (await t_dir()).removeEntry(r, { recursive: true }), root);
      await page.close();
    }
  },

  // Stop part-way through a folder: the file under way completes, no other
  // starts, and every file is either decoded or untouched.
  async stop(browser, server) {
    const page = await open_page(browser, server.url);
    const files = Array.from({ length: 12 }, (_, i) => ({ path: `part-${String(i).padStart(2, "0")}.dat`, length: 16 * MiB }));
    for (const file of files) await page.evaluate((n, l, s) => t_make(n, l, s), `stop/${file.path}`, file.length, seed_of(file));
    await page.evaluate(async () => {
      window.t_pending = decodeDirectoryHandle(await t_folder("stop"), "1");
    });
    await page.waitForFunction(() => {
      const p = document.getElementById("progress");
      return p.max > 1 && p.value >= p.max * 0.3;
    }, { polling: 10, timeout: 120000 });
    const refused = await page.evaluate(async () => {
      const rows = document.querySelectorAll("#list li").length;
      try {
        await decodeFileHandles([await t_handle("stop/part-00.dat")], "2");
        return "resolved";
      } catch (error) {
        return `${error.message}; ${document.querySelectorAll("#list li").length === rows ? "list kept" : "list changed"}`;
      }
    });
    check(refused === "a decode is under way; list kept",
          `a second call during the run is refused, and the run's list kept: "${refused}"`);
    await page.click("#stop");
    const results = await page.evaluate(() => window.t_pending);
    const decoded = results.filter((r) => r.line === "").length;
    const lines = results.map((r) => r.line);
    check(decoded > 0 && decoded < files.length &&
          lines.every((line, i) => line === (i < decoded ? "" : "Stopped.")),
          `Stop at 30%: ${decoded} files decoded, then ${files.length - decoded} "Stopped."`, lines.join("|"));
    for (const [i, file] of files.entries()) {
      const want = want_digests(file, "1");
      const got = await page.evaluate((n) => t_digests(n), `stop/${file.path}`);
      check(same_digests(got, i < decoded ? want.decoded : want.original),
            `after Stop: ${file.path} ${i < decoded ? "is the tool's decoded bytes" : "is untouched"}`);
    }
    const told = await page.evaluate(() => ({
      summary: document.getElementById("summary").textContent,
      message: document.getElementById("message").textContent,
      stop: document.getElementById("stop").disabled,
    }));
    check(told.summary === `${decoded} decoded, ${files.length - decoded} not` && told.stop &&
          told.message === "Stopped: the files listed as decoded are decoded, and every other file is as it was.",
          `after Stop the page says "${told.summary}" and "${told.message}", and Stop is off again`);
    // Stop pressed while the browser asks for leave to write (held open by
    // the test build until the test lets go, as a person might leave it):
    // no file starts, and the list says so.
    await with_test_page(browser, `{
      prompt: (asked) => new Promise((resolve) => { window.t_answer = () => resolve(asked); }),
    }`, async (held) => {
      const few = files.slice(0, 3);
      for (const file of few) await held.evaluate((n, l, s) => t_make(n, l, s), `prompt/${file.path}`, file.length, seed_of(file));
      await held.evaluate(async () => {
        window.t_pending = decodeDirectoryHandle(await t_folder("prompt"), "1");
      });
      await held.waitForFunction(() => typeof window.t_answer === "function" && !document.getElementById("stop").disabled);
      await held.click("#stop");
      const lines = await held.evaluate(async () => {
        window.t_answer();
        return (await window.t_pending).map((r) => r.line);
      });
      check(lines.length === few.length && lines.every((line) => line === "Stopped."),
            `Stop during the prompt: every file "Stopped."`, lines.join("|"));
      for (const file of few) {
        const got = await held.evaluate((n) => t_digests(n), `prompt/${file.path}`);
        check(same_digests(got, want_digests(file, "1").original), `after Stop during the prompt: ${file.path} is untouched`);
      }
      const rows = await held.evaluate(() => [...document.querySelectorAll("#list li")].map((r) =>
        `${r.querySelector(".line").textContent} ${r.querySelector(".state").textContent}`));
      const said = await held.evaluate(() => [document.getElementById("summary").textContent,
        document.getElementById("message").textContent].join(" / "));
      check(rows.every((row) => row === "Stopped. The file was not started, and is unchanged.") &&
            said === `0 decoded, ${few.length} not / Stopped: the files listed as decoded are decoded, and every other file is as it was.`,
            `the list says so: "${rows[0]}"; "${said}"`, rows.join("|"));
    });
  },

  // The worker fails while the browser puts a file in place (in the test
  // build, which can make it fail there): that file's state is not known,
  // and its row says so and asks the person to look at it; the files
  // before it are decoded, and no later file starts.
  async worker_fails(browser, server_unused) {
    const files = ["a.dat", "b.dat", "c.dat"].map((p, i) => ({ path: p, length: 3 * MiB + i }));
    await with_test_page(browser, `{
      pause: (point, index) => (point === "close" && index === 1 ? "fail" : null),
    }`, async (page) => {
      for (const file of files) await page.evaluate((n, l, s) => t_make(n, l, s), `fails/${file.path}`, file.length, seed_of(file));
      const lines = await page.evaluate(async () =>
        (await decodeDirectoryHandle(await t_folder("fails"), "2")).map((r) => r.line));
      const rows = await page.evaluate(() => [...document.querySelectorAll("#list li")].map((r) => ({
        state: r.dataset.state, line: r.querySelector(".line").textContent, said: r.querySelector(".state").textContent,
      })));
      const digests = [];
      for (const file of files) digests.push(await page.evaluate((n) => t_digests(n), `fails/${file.path}`));
      const [a, b, c] = files.map((f) => want_digests(f, "2"));
      check(lines[0] === "" && same_digests(digests[0], a.decoded), `${files[0].path}, before the failure: decoded`);
      check(lines[1] === "Decoder failed." && rows[1].state === "unknown" &&
            rows[1].said === "It failed while the browser was putting the decoded file in place, so the file " +
            "may be decoded or still as it was: look at it before decoding it again.",
            `${files[1].path}, whose close the worker failed in: "${rows[1].line}" "${rows[1].said}"`, JSON.stringify(rows[1]));
      check(same_digests(digests[1], b.decoded) || same_digests(digests[1], b.original),
            `${files[1].path} is whole: ${same_digests(digests[1], b.decoded) ? "decoded" : "as it was"}`);
      check(lines[2] === "Not started." &&
            rows[2].said === "The decoder failed at an earlier file, so this one was not started, and is unchanged." &&
            same_digests(digests[2], c.original), `${files[2].path}, after it: "${lines[2]}", and untouched`);
      const said = await page.evaluate(() => [document.getElementById("summary").textContent,
        document.getElementById("message").textContent].join(" / "));
      check(said === "1 decoded, 1 not, 1 not known / The decoder failed while b.dat was being put in place: " +
            "look at that file before decoding it again. The files listed as decoded are decoded, and every " +
            "other file is as it was.", `the page says "${said}"`);
    });
  },

  // The core cannot be instantiated for the run (in the test build, which
  // can give the run a module that imports what it is not given), in the
  // worker and in the page where no worker can be started: the page says
  // so of each file, every file stays as it was, and the page is idle
  // again, so that the next run decodes.
  async instance_fails(browser, server_unused) {
    const files = ["a.dat", "b.dat", "c.dat"].map((p, i) => ({ path: p, length: 1 * MiB + i }));
    const ways = [
      { where: "in the worker", options: {} },
      { where: "in the page, with no Worker",
        options: { before: (p) => p.evaluateOnNewDocument(() => { delete window.Worker; }) } },
    ];
    for (const way of ways) {
      // (module (import "m" "f" (func))): instantiated without imports, it fails.
      await with_test_page(browser, `{
        core_module: (module) => (window.t_bad ? new WebAssembly.Module(new Uint8Array([
          0, 97, 115, 109, 1, 0, 0, 0, 1, 4, 1, 96, 0, 0, 2, 7, 1, 1, 109, 1, 102, 0, 0])) : module),
      }`, async (page) => {
        for (const file of files) await page.evaluate((n, l, s) => t_make(n, l, s), `bad/${file.path}`, file.length, seed_of(file));
        const got = await page.evaluate(async () => {
          window.t_bad = true;
          const decoding = decodeDirectoryHandle(await t_folder("bad"), "2")
            .then((results) => results.map((r) => r.line), (error) => `rejected: ${error}`);
          const end = await Promise.race([decoding, new Promise((r) => setTimeout(() => r("still busy after 20 s"), 20000))]);
          return {
            end,
            rows: [...document.querySelectorAll("#list li")].map((r) =>
              `${r.querySelector(".line").textContent} ${r.querySelector(".state").textContent}`),
            said: [document.getElementById("summary").textContent, document.getElementById("message").textContent].join(" / "),
            stop: document.getElementById("stop").disabled,
            decode: document.getElementById("decode").disabled,
          };
        });
        check(Array.isArray(got.end) && got.end.join("|") === "File read error.|Not started.|Not started.",
              `${way.where}: the run ends: "${Array.isArray(got.end) ? got.end.join("|") : got.end}"`, JSON.stringify(got));
        check(got.rows.join("|") === "File read error. The file was not changed.|" +
              "Not started. The decoder failed at an earlier file, so this one was not started, and is unchanged.|" +
              "Not started. The decoder failed at an earlier file, so this one was not started, and is unchanged." &&
              got.said === "0 decoded, 3 not / ",
              `${way.where}: the list says so: "${got.rows[0]}", "${got.rows[1]}"; "${got.said}"`, JSON.stringify(got));
        check(got.stop && !got.decode, `${way.where}: the page is idle again: Stop off, Decode on`, JSON.stringify(got));
        for (const file of files) {
          check(same_digests(await page.evaluate((n) => t_digests(n), `bad/${file.path}`), want_digests(file, "2").original),
                `${way.where}: ${file.path} is untouched`);
        }
        const again = await page.evaluate(async () => {
          window.t_bad = false;
          return (await decodeDirectoryHandle(await t_folder("bad"), "2")).map((r) => r.line);
        });
        check(again.length === files.length && again.every((line) => line === ""),
              `${way.where}: the next run, with the core's own module, decodes every file`, again.join("|"));
        for (const file of files) {
          check(same_digests(await page.evaluate((n) => t_digests(n), `bad/${file.path}`), want_digests(file, "2").decoded),
                `${way.where}: ${file.path} is the tool's decoded bytes`);
        }
      }, way.options);
    }
  },

  // A real folder dropped on the page, in a browser that answers no
  // permission prompt (none can be answered headless): the subfolder and
  // suffix controls choose the files; each is refused the write, as the
  // tool's "File open error. (write)", or is "File too large." (a sparse
  // file of 2147483648 bytes) before that; no file changes.
  async real_folder(browser_unused, server) {
    const browser = await launch(args, scratch, ["--deny-permission-prompts"]);
    try {
      const folder = path.join(scratch, "real");
      for (const file of folder_files) {
        const at = path.join(folder, file.path);
        fs.mkdirSync(path.dirname(at), { recursive: true });
        if (file.huge) {
          fs.writeFileSync(at, "");
          fs.truncateSync(at, 2147483648);
        } else {
          write_pattern_file(at, file.length, seed_of(file));
        }
      }
      const before = new Map(folder_files.filter((f) => !f.huge).map((f) => [f.path, file_digests(path.join(folder, f.path))]));
      const page = await open_page(browser, server.url);
      await page.drop([folder]);
      await page.waitForFunction(() => document.querySelectorAll("#list li").length > 0);
      const names = () => page.evaluate(() => [...document.querySelectorAll("#list li")].map((r) => r.dataset.name).join());
      const top = folder_files.filter((f) => !f.path.includes("/")).map((f) => f.path).join();
      check(await names() === top, `the dropped folder lists its own files: ${top}`, await names());
      await page.click("#subfolders");
      await page.type("#suffix", ".dat");
      const taken = folder_files.filter((f) => f.path.endsWith(".dat"));
      await page.waitForFunction((want) => [...document.querySelectorAll("#list li")].map((r) => r.dataset.name).join() === want,
                                 {}, taken.map((f) => f.path).join());
      check(true, `with its subfolders and names ending in .dat: ${taken.map((f) => f.path).join(", ")}`);
      await page.type("#mode", "3");
      await page.click("#decode");
      await page.waitForFunction(() => document.getElementById("summary").textContent !== "", { timeout: 60000 });
      const rows = await page.evaluate(() => [...document.querySelectorAll("#list li")].map((r) =>
        [r.dataset.name, r.querySelector(".line").textContent]));
      for (const [name, line] of rows) {
        const file = folder_files.find((f) => f.path === name);
        check(line === (file.huge ? "File too large." : "File open error. (write)"), `${name}: "${line}"`);
      }
      for (const file of folder_files) {
        const at = path.join(folder, file.path);
        check(file.huge ? fs.statSync(at).size === 2147483648 && fs.statSync(at).blocks === 0
          : same_digests(file_digests(at), before.get(file.path)), `${file.path} on disk is untouched`);
      }
      const summary = await page.$eval("#summary", (e) => e.textContent);
      check(summary === `0 decoded, ${taken.length} not`, `the summary says "${summary}"`);
      // The folder dropped again with one of its own files, one of its
      // subfolders and itself once more, after a file of the same name as
      // its own from elsewhere (so that the drop names its own "a (1).dat"):
      // each file listed and counted once.
      const elsewhere = path.join(scratch, "elsewhere", "a.dat");
      fs.mkdirSync(path.dirname(elsewhere), { recursive: true });
      fs.writeFileSync(elsewhere, "another file of the same name");
      await page.drop([elsewhere, folder, path.join(folder, "a.dat"), path.join(folder, "sub"), folder]);
      const once = ["a.dat", ...taken.map((f) => `real/${f.path}`)].join();
      await page.waitForFunction((want) => [...document.querySelectorAll("#list li")].map((r) => r.dataset.name).join() === want ||
                                 document.querySelectorAll("#list li").length > want.split(",").length,
                                 {}, once);
      const chosen = await page.$eval("#chosen", (e) => e.textContent);
      check(await names() === once && chosen === `${taken.length + 1} files: will be decoded in place.`,
            `the folder dropped with its own file, its subfolder, itself again and another a.dat: each file listed once, "${chosen}"`,
            await names());
    } finally {
      await browser.close();
    }
  },

  // The look before the decode, for a PNG, a text and random bytes, each
  // stored by the tool with each of the four keys and dropped on the page:
  // the first 256 bytes as each typed mode decodes them, as xxd shows them,
  // and the hint naming the one mode that gives the kind of file.
  async look(browser, server) {
    const page = await open_page(browser, server.url);
    const mode_texts = ["1", "2", "3", "0"];
    const probed = execFileSync(args.probe, [...mode_texts, ..."0123456789"], { encoding: "utf8" }).trim().split("\n")
      .map((l) => l.split(" ").map(Number));
    const key_of = (text) => probed[mode_texts.indexOf(text)][1];
    // The modes 0-9 by the key they select, as the hint names them.
    const groups = new Map();
    for (const [mode, key] of probed.slice(mode_texts.length)) groups.set(key, [...(groups.get(key) ?? []), mode]);
    const label = (key) => {
      const modes = groups.get(key);
      const others = [...groups.values()].flat().filter((m) => !modes.includes(m));
      return modes.length === 1 ? `Mode ${modes[0]}`
        : `Mode ${modes[0]} (or any other number but ${others.slice(0, -1).join(", ")} and ${others.at(-1)})`;
    };
    for (const [name, make, kind] of look_files) {
      const plain = make();
      for (const stored_with of mode_texts) {
        const file = path.join(scratch, "look", stored_with, name);
        fs.mkdirSync(path.dirname(file), { recursive: true });
        fs.writeFileSync(file, plain);
        run_tool(args.tool, file, stored_with);
        const stored = fs.readFileSync(file);
        await page.evaluate(() => { document.getElementById("hint").textContent = ""; });
        await page.drop([file]);
        await page.waitForFunction((n) => document.getElementById("hint").textContent.startsWith(`${n}:`), {}, name);
        const hint = await page.$eval("#hint", (e) => e.textContent);
        const want_hint = `${name}: ` + (kind ? `${label(key_of(stored_with))} gives ${kind}.`
          : "No mode makes this file start like a known kind of file.");
        check(hint === want_hint, `${name} stored with mode ${stored_with}: the hint says "${hint.slice(name.length + 2)}"`, hint);
        for (const typed of mode_texts) {
          await page.evaluate(() => { document.getElementById("mode").value = ""; });
          await page.type("#mode", typed);
          const shown = await page.$eval("#preview", (e) => e.textContent);
          const key = key_of(typed);
          const want = xxd(Uint8Array.from(stored.subarray(0, 256), (b) => b ^ key));
          check(shown === want, `${name} stored with mode ${stored_with}, mode ${typed} typed: the preview is its first ${Math.min(256, stored.length)} bytes XOR 0x${key.toString(16)}, as xxd shows them` +
                (typed === stored_with ? ` (the file itself: "${shown.split("\n")[0]}")` : ""),
                `${shown.split("\n")[0]} / ${want.split("\n")[0]}`);
        }
        check(fs.readFileSync(file).equals(stored), `${name} stored with mode ${stored_with}: the look wrote nothing`);
      }
    }
  },
};

const run_case = case_to_run(cases, args);
if (run_case) {
  const server = await start_server(args.page);
  const browser = await launch(args, scratch);
  try {
    await run_case(browser, server);
  } catch (error) {
    console.log(error.stack ?? String(error));
    process.exitCode = 1;
  } finally {
    await browser.close();
    await server.close();
    for (const other of servers) await other.close();
    if (process.exitCode !== 1) fs.rmSync(scratch, { recursive: true, force: true });
  }
}
