// The page in headless Chromium, held against the native tool and core of
// the same build. One case per run:
//   node page_test.mjs --case NAME --page HTML --tool DORV_DEC --probe PROBE
//        --chromium PATH --scratch DIR --screenshot PNG
// Cases: core, in_place, changed, write_error, reload, download_no_requests.
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { pathToFileURL } from "node:url";

import {
  MiB, check, file_digests, launch, open_page, parse_args, run_tool,
  start_server, write_pattern_file,
} from "./common.mjs";

const args = parse_args(process.argv.slice(2));
const scratch = args.scratch;
fs.rmSync(scratch, { recursive: true, force: true });
fs.mkdirSync(scratch, { recursive: true });
const banner = "Dorv decode tool (Aug 16 2011) by the dorv_dec project\n";

// Every mode text that the command-line tests give the tool.
const mode_texts = [
  "1", "   1", " \t\n\v\f\r1", "+1", "01", "1abc", "2", "3 4", "0", "", "abc",
  "+", "-", "+-1", "- 1", "\u00a01", "x1", "-1", "4", "-0", "2147483647",
  "2147483648", "4294967297", "99999999999999999999999999", "-2147483648",
  "-2147483649", "-99999999999999999999999999", "00000000000000000000000003",
  "  1", "3", "junk", "-7", "\u30002", "\uff11",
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

const cases = {
  // The core in the page against the native build: the mode number and key
  // of every mode text, and every XOR path at every length 0-512 and every
  // offset 0-63 against the reference and the plain XOR.
  async core(browser, server) {
    const page = await open_page(browser, server.url);
    const native = execFileSync(args.probe, mode_texts, { encoding: "utf8" }).split("\n");
    const probed = new Map(mode_texts.map((t, i) => [t, native[i]]));
    for (const text of mode_texts) {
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
      check(got.mode === mode && got.key === key && key === tool_key &&
            got.shown === `Mode ${mode}: key byte 0x${hex}`,
            `mode text ${JSON.stringify(text)}: mode ${mode}, key 0x${hex}, as the tool reads it`,
            JSON.stringify({ got, tool_key }));
    }
    const xor = await page.evaluate(() => {
      const core = window.dorvDecCore;
      const names = [];
      for (let i = 0; i < core.xor_path_count(); i++) {
        const memory = new Uint8Array(core.memory.buffer);
        let at = core.xor_path_name(i) >>> 0;
        let name = "";
        while (memory[at] !== 0) name += String.fromCharCode(memory[at++]);
        names.push(name);
      }
      // Guard bytes either side show a write out of bounds.
      const area = 64 + 512 + 64;
      const base = core.scratch(2 * area) >>> 0;
      const failures = [];
      let runs = 0;
      const runners = names.map((name, i) => [name, (p, n, k) => core.xor_path_run(i, p, n, k)]);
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
    // What a person uses: labelled controls reached by the keyboard in order,
    // and nothing wider than a 360 px screen.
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
    // 2147483648 bytes, made sparse by truncate(): refused before a byte is read.
    const huge = "too-large";
    const result = await page.evaluate(async (n) => {
      const handle = await t_handle(n);
      const writable = await handle.createWritable({ keepExistingData: false });
      await writable.truncate(2147483648);
      await writable.close();
      const line = await decodeFileHandle(handle, "1");
      return {
        line,
        message: document.getElementById("message").textContent,
        size: (await handle.getFile()).size,
      };
    }, huge);
    check(result.line === "File too large." &&
          result.message === "File too large. The file was not changed." &&
          result.size === 2147483648,
          `2147483648 bytes: "${result.line}", and the page says ${JSON.stringify(result.message)}`);
    await page.evaluate(async (n) => (await t_dir()).removeEntry(n), huge);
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
        await page.screenshot({ path: args.screenshot });
        console.log(`screenshot: ${args.screenshot}`);
      }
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
};

const run_case = cases[args.case];
if (!run_case) throw new Error(`no case ${args.case}`);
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
  if (process.exitCode !== 1) fs.rmSync(scratch, { recursive: true, force: true });
}
