// What the page's tests and its benchmark share: the command line, the
// browser, the server the page is loaded from, and test files whose content
// both Node and the page can make alike, chunk by chunk.
import { execFileSync } from "node:child_process";
import crypto from "node:crypto";
import fs from "node:fs";
import http from "node:http";
import { createRequire } from "node:module";
import path from "node:path";

// puppeteer-core, which drives both browsers, installed by the web preset's
// npm ci into the build tree (web/tests/npm/node_modules there), outside
// the source tree: found through NODE_PATH, which the tests and the
// benchmark targets set, and which require() heeds where import does not.
// Loaded at the first call, so that a script can list its cases where it
// is not installed yet (CMake asks while it configures, before npm ci).
let loaded = null;
export function puppeteer() {
  try {
    loaded ??= createRequire(import.meta.url)("puppeteer-core");
    return loaded;
  } catch (error) {
    if (error.code !== "MODULE_NOT_FOUND") throw error;
    throw new Error("puppeteer-core is not installed: build the web preset (its npm ci) and " +
                    "run with NODE_PATH=build/web/web/tests/npm/node_modules");
  }
}

export const MiB = 1024 * 1024;
// Test files are made and compared in chunks of this size.
export const chunk = 8 * MiB;

// Returns the command line of a case script as an object: --case NAME and
// the values the case needs, or {list: true} for --list alone, with which
// the script prints its cases' names instead (case_to_run). CMake asks each
// script for its cases so, and makes a test of each, so that a case is
// named in its script alone.
export function case_args() {
  if (process.argv.length === 3 && process.argv[2] === "--list") return { list: true };
  return parse_args(process.argv.slice(2));
}

// Returns the case of |cases| that |args| (case_args) names, with its
// scratch folder made anew; or, for --list, prints the name of each case
// on a line of its own and returns null.
export function case_to_run(cases, args) {
  if (args.list) {
    console.log(Object.keys(cases).join("\n"));
    return null;
  }
  const chosen = cases[args.case];
  if (!chosen) throw new Error(`no case ${args.case}`);
  fs.rmSync(args.scratch, { recursive: true, force: true });
  fs.mkdirSync(args.scratch, { recursive: true });
  return chosen;
}

// Returns the --name value pairs of the command line as an object.
export function parse_args(argv) {
  const args = {};
  for (let i = 0; i < argv.length; i += 2) {
    if (!argv[i].startsWith("--") || i + 1 >= argv.length)
      throw new Error(`bad argument: ${argv[i]}`);
    args[argv[i].slice(2)] = argv[i + 1];
  }
  return args;
}

// Fills |bytes| with the test pattern of a file from byte |start| on (a
// multiple of 4): a hash of each 32-bit word's index, so that no two chunks
// are alike and a byte out of place shows. Runs in Node and, by its source,
// in the page.
export function fill_pattern(bytes, start, seed) {
  const words = new Uint32Array(bytes.buffer, bytes.byteOffset, bytes.length >>> 2);
  let w = (start >>> 2) ^ seed;
  for (let i = 0; i < words.length; i++, w++) {
    let x = Math.imul(w ^ (w >>> 15), 0x2c1b3c6d);
    x = Math.imul(x ^ (x >>> 12), 0x297a2d39);
    words[i] = x ^ (x >>> 15);
  }
  const tail = new Uint8Array(4);
  new Uint32Array(tail.buffer)[0] = Math.imul(w ^ (w >>> 15), 0x2c1b3c6d);
  for (let i = words.length * 4; i < bytes.length; i++) bytes[i] = tail[i & 3];
}

// Writes the test file of |length| bytes and |seed| to |file|.
export function write_pattern_file(file, length, seed) {
  const fd = fs.openSync(file, "w");
  const bytes = new Uint8Array(chunk);
  for (let done = 0; done < length;) {
    const count = Math.min(chunk, length - done);
    fill_pattern(bytes.subarray(0, count), done, seed);
    fs.writeSync(fd, bytes, 0, count);
    done += count;
  }
  fs.closeSync(fd);
}

// Returns the file's length and the SHA-256 of each chunk, as the page's
// t_digests() does for a file in its origin-private file system.
export function file_digests(file) {
  const fd = fs.openSync(file, "r");
  const bytes = Buffer.alloc(chunk);
  const digests = [];
  let length = 0;
  for (;;) {
    const got = fs.readSync(fd, bytes, 0, chunk, null);
    if (got === 0) break;
    length += got;
    digests.push(crypto.createHash("sha256").update(bytes.subarray(0, got)).digest("hex"));
  }
  fs.closeSync(fd);
  return { length, digests };
}

// Runs the native tool on |file| with |mode_text|; returns what it printed.
export function run_tool(tool, file, mode_text) {
  return execFileSync(tool, [file, mode_text], { encoding: "utf8" });
}

// Serves the page (and nothing else) from 127.0.0.1 on a free port; every
// request it gets is noted in server.requests.
export async function start_server(page_file) {
  const page = fs.readFileSync(page_file);
  const requests = [];
  const server = http.createServer((request, response) => {
    requests.push(`${request.method} ${request.url}`);
    if (request.url === "/dorv_dec.html") {
      response.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
      response.end(page);
    } else {
      response.writeHead(404);
      response.end();
    }
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const url = `http://127.0.0.1:${server.address().port}/dorv_dec.html`;
  return {
    url,
    requests,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

// Starts Debian's Chromium headless with a new, empty profile under
// |scratch|, driven through the DevTools protocol over a pipe by
// puppeteer-core, with |extra_flags| besides the usual ones. puppeteer-core's
// own default flags are left out: the browser gets these alone (and the
// pipe), which keep it from reaching out (no background networking, no
// component updates, no sync), and about:blank, so that its first tab loads
// nothing.
export async function launch(args, scratch, extra_flags = []) {
  const profile = fs.mkdtempSync(path.join(scratch, "profile-"));
  const flags = [
    "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
    "--disable-background-networking", "--disable-component-update",
    "--disable-sync", `--user-data-dir=${profile}`, ...extra_flags,
  ];
  // The sandbox cannot start as root (where CI runs); elsewhere it stays.
  if (process.getuid?.() === 0) flags.push("--no-sandbox");
  return puppeteer().launch({
    executablePath: args.chromium,
    ignoreDefaultArgs: true,
    args: [...flags, "about:blank"],
    pipe: true,
    // Each page's size is the test's to set (setViewport), not a default's.
    defaultViewport: null,
    protocolTimeout: 600000,
  });
}

// Opens |url| in a new page and waits until the page's module is ready;
// installs the test helpers in it. The page is puppeteer-core's, with
// drop() besides.
export async function open_page(browser, url, options = {}) {
  const page = await browser.newPage();
  page.drop = (paths, x, y) => drop(page, paths, x, y);
  await page.setViewport({ width: options.width ?? 800, height: 720 });
  if (options.before) await options.before(page);
  await page.goto(url, { waitUntil: "load" });
  await page.waitForSelector("html[data-ready=true]", { timeout: 30000 });
  await install_helpers(page);
  return page;
}

// Drops the files and folders at |paths| on |page| at (x, y), as a person
// dragging them from a file manager would: the browser's drag events with
// the paths as their data (puppeteer-core's mouse sends each, but has no
// call for a drop from outside the page).
async function drop(page, paths, x = 10, y = 10) {
  const data = { items: [], files: paths.map((p) => path.resolve(p)), dragOperationsMask: 1 };
  await page.mouse.dragEnter({ x, y }, data);
  await page.mouse.dragOver({ x, y }, data);
  await page.mouse.drop({ x, y }, data);
}

// The helpers a test calls in the page. They are defined through the
// DevTools protocol, which the page's Content-Security-Policy does not
// govern: the page itself evaluates no code.
export async function install_helpers(page) {
  await page.evaluate(`window.t_fill = ${fill_pattern.toString()};`);
  await page.evaluate(() => {
    const chunk = 8 * 1024 * 1024;
    window.t_dir = () => navigator.storage.getDirectory();
    // The file |name| ("a/b/c" within folders, made as needed).
    window.t_handle = async (name) => {
      const parts = name.split("/");
      let folder = await t_dir();
      for (const part of parts.slice(0, -1))
        folder = await folder.getDirectoryHandle(part, { create: true });
      return folder.getFileHandle(parts.at(-1), { create: true });
    };
    // The folder |name| ("a/b" within folders, made as needed).
    window.t_folder = async (name) => {
      let folder = await t_dir();
      for (const part of name.split("/"))
        folder = await folder.getDirectoryHandle(part, { create: true });
      return folder;
    };
    // Writes the test file of |length| bytes and |seed| under |name|.
    window.t_make = async (name, length, seed) => {
      const handle = await t_handle(name);
      const writable = await handle.createWritable({ keepExistingData: false });
      const bytes = new Uint8Array(chunk);
      for (let done = 0; done < length;) {
        const count = Math.min(chunk, length - done);
        t_fill(bytes.subarray(0, count), done, seed);
        await writable.write(bytes.subarray(0, count));
        done += count;
      }
      await writable.close();
      return handle;
    };
    // Returns the file's length and each chunk's SHA-256, as Node's
    // file_digests() does.
    window.t_digests = async (name) => {
      const file = await (await t_handle(name)).getFile();
      const digests = [];
      for (let done = 0; done < file.size; done += chunk) {
        const bytes = await file.slice(done, done + chunk).arrayBuffer();
        const digest = new Uint8Array(await crypto.subtle.digest("SHA-256", bytes));
        digests.push(Array.from(digest, (b) => b.toString(16).padStart(2, "0")).join(""));
      }
      return { length: file.size, digests };
    };
    // Returns the whole file as base64 (small files only).
    window.t_base64 = async (name) => {
      const file = await (await t_handle(name)).getFile();
      const bytes = new Uint8Array(await file.arrayBuffer());
      let text = "";
      for (let i = 0; i < bytes.length; i += 32768)
        text += String.fromCharCode(...bytes.subarray(i, i + 32768));
      return btoa(text);
    };
  });
}

// Fails the test with |what| unless |condition| holds; prints |what| when it
// does, so that the log says what was checked.
export function check(condition, what, detail = "") {
  if (!condition) {
    console.log(`FAIL: ${what}${detail ? `: ${detail}` : ""}`);
    process.exitCode = 1;
    throw new Error(what);
  }
  console.log(`ok: ${what}`);
}
