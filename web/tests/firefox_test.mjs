// The page in Debian's headless Firefox, driven through WebDriver BiDi by
// puppeteer-core (firefox.mjs), held against the native tool of the same
// build. One case per run, each a key of |cases| below (--list prints
// them):
//   node firefox_test.mjs --case NAME --page HTML --tool DORV_DEC
//        --firefox PATH --scratch DIR
// Each runs the one table of files below through its path, with every
// request the browser makes for the page's tab watched.
import fs from "node:fs";
import path from "node:path";
import { pathToFileURL } from "node:url";

import {
  MiB, case_args, case_to_run, check, run_tool, start_server, write_pattern_file,
} from "./common.mjs";
import { launch, open_page } from "./firefox.mjs";

const args = case_args();
const scratch = args.scratch;
const banner = "Dorv decode tool (Aug 16 2011) by the dorv_dec project\n";

// A real PNG (1 x 1 pixel) and a UTF-8 text: files whose first bytes the
// page's hint knows.
const png = Buffer.from("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA" +
                        "60e6kgAAAABJRU5ErkJggg==", "base64");
const text = "Grüße aus der Datei: 12 € je Stück, 3 × 4 = 12.\n".repeat(12);

// The files, each stored (encoded) by the tool with |mode|, so that the
// page decodes it with the same mode; |hint| is what the page's hint
// should say of it, whatever mode is typed.
const files = [
  { name: "empty.dat", mode: "7", plain: () => Buffer.alloc(0),
    hint: "The file is empty: every mode leaves it empty." },
  { name: "one byte.dat", mode: "1", plain: () => Buffer.from("A"),
    hint: "Mode 1 gives UTF-8 text; mode 3 gives UTF-8 text." },
  { name: "picture.png", mode: "3", plain: () => png, hint: "Mode 3 gives a PNG image." },
  { name: "Grüße.txt", mode: "0", plain: () => Buffer.from(text, "utf8"),
    hint: "Mode 0 (or any other number but 1, 2 and 3) gives UTF-8 text." },
  { name: "pattern.bin", mode: " +2abc", length: 5 * MiB + 3,
    hint: "No mode makes this file start like a known kind of file." },
];

// Runs the tool on |file| with |mode_text| and checks that it printed its
// banner alone.
function tool(file, mode_text) {
  const printed = run_tool(args.tool, file, mode_text);
  check(printed === banner, `the tool decoded ${path.basename(file)} with "${mode_text}"`,
        JSON.stringify(printed));
}

// Writes each file of the table into scratch/stored, as the tool leaves it
// after encoding it with the file's mode; returns the table with each
// file's path.
function store_files() {
  const dir = path.join(scratch, "stored");
  fs.mkdirSync(dir);
  return files.map((file) => {
    const stored = path.join(dir, file.name);
    if (file.length !== undefined) write_pattern_file(stored, file.length, file.length);
    else fs.writeFileSync(stored, file.plain());
    tool(stored, file.mode);
    return { ...file, path: stored, bytes: fs.readFileSync(stored) };
  });
}

// The tool's bytes for |file| decoded with |mode_text|, from a copy.
function tool_bytes(file, mode_text) {
  const dir = fs.mkdtempSync(path.join(scratch, "tool-"));
  const copy = path.join(dir, file.name);
  fs.copyFileSync(file.path, copy);
  tool(copy, mode_text);
  const bytes = fs.readFileSync(copy);
  fs.rmSync(dir, { recursive: true });
  return bytes;
}

// The browser's downloads, as BiDi reports them.
class Downloads {
  constructor(browser) {
    this.begun = [];
    this.ended = [];
    browser.on("browsingContext.downloadWillBegin", (event) => this.begun.push(event));
    browser.on("browsingContext.downloadEnd", (event) => this.ended.push(event));
  }

  // Resolves to the download that ends as the |count|th since the start.
  async nth(count, timeout = 120000) {
    const deadline = Date.now() + timeout;
    while (this.ended.length < count) {
      if (Date.now() >= deadline) throw new Error(`download ${count}: not ended within ${timeout / 1000} s`);
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
    return this.ended[count - 1];
  }
}

// Every request the browser makes for its tabs, as BiDi reports them.
class Requests {
  constructor(browser) {
    this.seen = [];
    browser.on("network.beforeRequestSent", (event) => this.seen.push(event.request.url));
  }

  // The requests other than the page's own load (|page_url|) and the
  // data: and blob: URLs it makes itself.
  foreign(page_url) {
    return this.seen.filter((url) => url !== page_url && !/^(data|blob):/.test(url));
  }
}

// Starts Firefox with the network and download events on; opens the page
// from |url|, noting every violation of its policy.
async function start(url) {
  const { browser } = await launch(args, scratch);
  const requests = new Requests(browser);
  const downloads = new Downloads(browser);
  await browser.subscribe(["network.beforeRequestSent", "browsingContext.downloadWillBegin",
                           "browsingContext.downloadEnd"]);
  const page = await open_page(browser, url, (p) => p.addPreloadScript(() => {
    window.t_violations = [];
    document.addEventListener("securitypolicyviolation", (e) =>
      window.t_violations.push(`${e.violatedDirective} ${e.blockedURI}`));
  }));
  return { browser, page, requests, downloads };
}

// The page from file://, as a person opens a saved copy.
function file_url() {
  const copy = path.join(scratch, "dorv_dec.html");
  fs.copyFileSync(args.page, copy);
  return pathToFileURL(copy).href;
}

// Checks that the page made no request but |page_url| and its own data:
// and blob: URLs, and tried none that its policy refused.
async function check_no_requests(run, page_url, where) {
  const foreign = run.requests.foreign(page_url);
  check(foreign.length === 0, `${where}: no request but the page's own (${run.requests.seen.length} seen)`,
        foreign.join(" "));
  const violations = await run.page.evaluate(() => window.t_violations);
  check(violations.length === 0, `${where}: the page tried no request its policy refuses`,
        violations.join(" "));
}

// The text of the element matching |selector|.
const text_of = (page, selector) =>
  page.evaluate((sel) => document.querySelector(sel).textContent, selector);

// The selector of the list's row for |name|, and of its Save button.
const row = (name) => `#list li[data-name=${JSON.stringify(name)}]`;
const save_button = (name) => `#list button.save[data-name=${JSON.stringify(name)}]`;

// Chooses |chosen| (files of the table) in the page's file control and
// types |mode_text|; then, for each file in turn, |press| starts its
// download, which is checked against the tool's bytes for that mode.
// |where| names the run in the log.
async function save_each(run, chosen, mode_text, where, press) {
  const { page, downloads } = run;
  const before = downloads.begun.length;
  await page.setFiles("#file", chosen.map((file) => file.path));
  await page.type("#mode", mode_text);
  const rows = await page.evaluate(() => Array.from(document.querySelectorAll("#list li"), (li) =>
    `${li.dataset.name}${li.querySelector("button.save") ? " [Save]" : ""}`));
  check(rows.join(" | ") === chosen.map((file) => `${file.name} [Save]`).join(" | "),
        `${where}: the list has a row with a Save button for each file, in order`, rows.join(" | "));
  // Choosing and typing start no download.
  await new Promise((resolve) => setTimeout(resolve, 300));
  check(downloads.begun.length === before, `${where}: choosing the files started no download`);
  for (const [i, file] of chosen.entries()) {
    await press(page, file);
    const ended = await downloads.nth(before + i + 1);
    const want = tool_bytes(file, mode_text);
    const saved = ended.filepath ? fs.readFileSync(ended.filepath) : null;
    check(ended.status === "complete" && path.basename(ended.filepath) === file.name &&
          saved.equals(want),
          `${where}: ${file.name} saved under its name, exactly the tool's ${want.length} bytes`,
          JSON.stringify({ status: ended.status, filepath: ended.filepath, length: saved?.length }));
    fs.rmSync(ended.filepath);
    check(fs.readFileSync(file.path).equals(file.bytes), `${where}: the chosen ${file.name} is unchanged`);
    await page.waitFor(() => document.getElementById("summary").textContent !== "");
    const said = await page.evaluate((sel) => ({
      message: document.getElementById("message").textContent,
      summary: document.getElementById("summary").textContent,
      line: document.querySelector(`${sel} .line`).textContent,
      state: document.querySelector(`${sel} .state`).textContent,
    }), row(file.name));
    check(said.message === `Decoded ${file.name} (${want.length} bytes) into a download of the same ` +
          "name; the chosen file itself is unchanged." && said.summary === "1 decoded, 0 not" &&
          said.line === "Decoded" &&
          said.state === "The decoded file is offered as a download; the chosen file is unchanged.",
          `${where}: the page says ${JSON.stringify(said.message)}, and the row ` +
          `${JSON.stringify(`${said.line} ${said.state}`)}`, JSON.stringify(said));
  }
  check(downloads.begun.length === before + chosen.length,
        `${where}: one download per press, no more (${chosen.length})`,
        `${downloads.begun.length - before} downloads`);
}

// Presses Decode, as with one file chosen.
const press_decode = (page) => page.click("#decode");
// Presses the file's own Save button in the list.
const press_save = (page, file) => page.click(save_button(file.name));

// The files of the table as xxd shows them: per row of 16 bytes the offset,
// the bytes in pairs and the printable ASCII characters.
function xxd(bytes) {
  const rows = [];
  for (let at = 0; at < bytes.length; at += 16) {
    const part = bytes.subarray(at, at + 16);
    const hex = part.toString("hex").padEnd(32, " ").match(/.{4}/g).join(" ");
    const printable = Array.from(part, (b) => (b >= 0x20 && b < 0x7f ? String.fromCharCode(b) : "."));
    rows.push(`${at.toString(16).padStart(8, "0")}: ${hex}  ${printable.join("")}`);
  }
  return rows.join("\n");
}

// Checks the preview of |file| (chosen alone) with |mode_text| typed: its
// first 256 bytes as the tool decodes them with that mode, as xxd shows
// them, and the hint.
async function check_look(page, file, mode_text, where) {
  await page.type("#mode", mode_text);
  const want = xxd(tool_bytes(file, mode_text).subarray(0, 256));
  // The preview follows the typing; a wrong one is shown once the wait is
  // over.
  await page.waitFor((w) => document.getElementById("preview").textContent === w,
                     { timeout: 5000 }, want).catch(() => {});
  const shown = await text_of(page, "#preview");
  check(shown === want,
        `${where}: ${file.name} with "${mode_text}" typed: the preview shows the tool's first ` +
        `${Math.min(256, file.bytes.length)} bytes as xxd does`, `shown:\n${shown}\nwant:\n${want}`);
  const hint = await text_of(page, "#hint");
  check(hint === `${file.name}: ${file.hint}`, `${where}: ${file.name}: the hint says ${JSON.stringify(file.hint)}`,
        hint);
}

// Each case runs the table through one path in a Firefox of its own, on
// the page from file:// or, with |from_server|, from a server on
// 127.0.0.1; then no request but the page's own may have been made, and
// |after| may look further.
const cases = {
  // One file chosen at a time and Decode pressed, each with its own mode.
  download_one: {
    async run(run, stored) {
      for (const file of stored)
        await save_each(run, [file], file.mode, `one file, ${file.name}`, press_decode);
    },
  },

  // Every file chosen at once: Decode stays off, so that the browser never
  // sees a row of downloads, and each file's own Save button gives its
  // download.
  download_several: {
    async run(run, stored) {
      await save_each(run, stored, "2", "several files", async (page, file) => {
        if (file === stored[0])
          check(await page.evaluate(() => document.getElementById("decode").disabled),
                "several files: Decode is off: each file is saved on its own");
        await press_save(page, file);
      });
    },
  },

  // The look before the decode: each file chosen alone, its own mode
  // typed and then one of another key, the preview following the mode; it
  // reads the file and writes nothing, and starts no download.
  preview: {
    async run(run, stored) {
      for (const file of stored) {
        await run.page.setFiles("#file", [file.path]);
        await run.page.waitFor((n) => document.getElementById("hint").textContent.startsWith(`${n}:`),
                               {}, file.name);
        await check_look(run.page, file, file.mode, "preview");
        await check_look(run.page, file, /^\s*\+?2/.test(file.mode) ? "3" : "2", "preview");
        check(fs.readFileSync(file.path).equals(file.bytes), `preview: ${file.name} is unchanged`);
      }
      check(run.downloads.begun.length === 0, "preview: no download was started");
    },
  },

  // From the server: the several files' downloads and the look make no
  // request but the page's own, and the server is asked for the page
  // alone. Then the watch itself: a request that is made is seen.
  no_requests: {
    from_server: true,
    async run(run, stored) {
      await save_each(run, stored, "3", "from the server", press_save);
      await run.page.setFiles("#file", [stored[2].path]);
      await run.page.waitFor((n) => document.getElementById("hint").textContent.startsWith(`${n}:`),
                             {}, stored[2].name);
      await check_look(run.page, stored[2], "3", "from the server");
    },
    async after(run, server) {
      check(server.requests.length === 1 && server.requests[0] === "GET /dorv_dec.html",
            "the server was asked for the page and nothing else", server.requests.join(", "));
      const probe = `${server.url}?probe`;
      const other = await run.browser.newPage();
      await other.goto(probe);
      check(run.requests.foreign(server.url).includes(probe) &&
            server.requests.includes("GET /dorv_dec.html?probe"),
            "the watch sees a request that another tab makes", run.requests.seen.join(" "));
    },
  },
};

const chosen_case = case_to_run(cases, args);
if (chosen_case) {
  const server = chosen_case.from_server ? await start_server(args.page) : null;
  try {
    const stored = store_files();
    const url = server ? server.url : file_url();
    const run = await start(url);
    try {
      await chosen_case.run(run, stored);
      await check_no_requests(run, url, server ? "from the server" : "file://");
      if (chosen_case.after) await chosen_case.after(run, server);
    } finally {
      await run.browser.close();
    }
  } catch (error) {
    console.log(error.stack ?? String(error));
    process.exitCode = 1;
  } finally {
    await server?.close();
    if (process.exitCode !== 1) fs.rmSync(scratch, { recursive: true, force: true });
  }
}
