// The page's download path in Debian's headless Firefox on a 1 GiB file,
// against the tool's batch recipe from the README on the same file, with
// the figures printed (nothing here passes or fails):
//   - the time from the press of Save to the end of the download, and the
//     time until the page says the file is decoded;
//   - the browser's processes' peak resident memory during it, against the
//     same page idle;
//   - the recipe (find | xargs -P | sh, running the tool) and find -exec on
//     a folder holding the same file: their time and peak memory.
//   node firefox_bench.mjs --page HTML --tool DORV_DEC --firefox PATH
//        --scratch DIR [--runs N] [--mib N]
import { execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { pathToFileURL } from "node:url";

import { MiB, file_digests, parse_args, write_pattern_file } from "../tests/common.mjs";
import { launch, open_page } from "../tests/firefox.mjs";
import { peak_memory } from "./process_memory.mjs";

const args = parse_args(process.argv.slice(2));
const runs = Number(args.runs ?? 3);
const length = Number(args.mib ?? 1024) * MiB;
const scratch = args.scratch;
fs.rmSync(scratch, { recursive: true, force: true });
fs.mkdirSync(scratch, { recursive: true });

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const s = (ms) => `${(ms / 1000).toFixed(2)} s`;
const rate = (ms) => `${(length / MiB / (ms / 1000)).toFixed(0)} MiB/s`;
const mib = (bytes) => `${(bytes / MiB).toFixed(0)} MiB`;
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The file, in a folder of its own for the recipe, and what the tool makes
// of it (from a copy), to hold the download against.
const folder = path.join(scratch, "data");
fs.mkdirSync(folder);
const file = path.join(folder, "big.dat");
write_pattern_file(file, length, 4);
const tool_copy = path.join(scratch, "tool.dat");
fs.copyFileSync(file, tool_copy);
execFileSync(args.tool, [tool_copy, "2"]);
const want = file_digests(tool_copy);
fs.rmSync(tool_copy);

// The page: each run starts a new browser (so that no run holds what the
// one before left), chooses the file, types the mode and presses Save,
// timed to the page's own message and to the end of the download.
const copy = path.join(scratch, "dorv_dec.html");
fs.copyFileSync(args.page, copy);
const page_runs = [];
let same = null;
for (let i = 0; i < runs; i++) {
  const { browser } = await launch(args, scratch);
  try {
    const ended = [];
    browser.on("browsingContext.downloadEnd", (event) => ended.push(event));
    await browser.subscribe(["browsingContext.downloadEnd"]);
    const page = await open_page(browser, pathToFileURL(copy).href);
    const root = browser.process().pid;
    await page.setFiles("#file", [file]);
    await page.type("#mode", "2");
    execFileSync("sync");
    await sleep(2000);
    const idle = (await peak_memory(root, sleep(1000))).peak;
    const started = Date.now();
    let decoded_ms = null;
    const during = await peak_memory(root, (async () => {
      await page.click("#decode");
      await page.waitFor(() => document.getElementById("message").textContent !== "",
                         { polling: 20, timeout: 600000 });
      decoded_ms = Date.now() - started;
      while (ended.length === 0) await sleep(10);
      return Date.now() - started;
    })());
    const [download] = ended;
    if (download.status !== "complete") throw new Error(`the download ended ${download.status}`);
    if (same === null) {
      const got = file_digests(download.filepath);
      same = got.length === want.length && got.digests.join() === want.digests.join();
    }
    fs.rmSync(download.filepath);
    page_runs.push({ ms: during.result, decoded_ms, idle, peak: during.peak });
  } finally {
    await browser.close();
  }
}

// The recipe and find -exec on the folder, each run timed and its
// processes' memory sampled the same way. Each run decodes the file in
// place; the next one encodes it back.
const recipe = "find data -type f -name '*.dat' -print0 | xargs -0 -P \"$(nproc)\" -n 16 sh -c " +
  "'e=0; for f; do m=$(dorv_dec \"$f\" 3) || { printf \"%s: %s\\n\" \"$f\" \"${m#*project?}\"; " +
  "e=1; }; done; exit $e' sh";
const find_exec = "find data -type f -name '*.dat' -exec dorv_dec {} 3 \\;";
const shell_env = { ...process.env, PATH: `${path.dirname(path.resolve(args.tool))}:${process.env.PATH}` };
async function shell_runs(command) {
  const times = [];
  const most = { rss: 0, pss: 0 };
  for (let i = 0; i < runs; i++) {
    execFileSync("sync");
    const started = Date.now();
    const child = spawn("sh", ["-c", command], { cwd: scratch, env: shell_env, stdio: ["ignore", "ignore", "inherit"] });
    const exited = new Promise((resolve) => child.once("exit", resolve));
    const { peak: top, result: status } = await peak_memory(child.pid, exited);
    if (status !== 0) throw new Error(`${command}: exit status ${status}`);
    times.push(Date.now() - started);
    most.rss = Math.max(most.rss, top.rss);
    most.pss = Math.max(most.pss, top.pss);
  }
  return { ms: median(times), peak: most };
}
const batch = await shell_runs(recipe);
const each = await shell_runs(find_exec);

const page_ms = median(page_runs.map((r) => r.ms));
const decoded_ms = median(page_runs.map((r) => r.decoded_ms));
const memory = (m) => `RSS ${mib(m.rss)}, PSS ${mib(m.pss)}`;
const above = (key) => page_runs.map((r) => r.peak[key] - r.idle[key]);
console.log(`Firefox benchmark, ${mib(length)} through the download path, median of ${runs} ` +
            "(each in a new browser)");
console.log(`  the download equals the tool's bytes: ${same ? "yes" : "NO"}`);
console.log(`  Save to the page's message   ${s(decoded_ms)}  ${rate(decoded_ms)}`);
console.log(`  Save to the download's end   ${s(page_ms)}  ${rate(page_ms)}`);
console.log(`  browser idle                 ${memory({ rss: median(page_runs.map((r) => r.idle.rss)),
                                                       pss: median(page_runs.map((r) => r.idle.pss)) })}`);
console.log(`  peak above idle              RSS ${mib(median(above("rss")))}, PSS ${mib(median(above("pss")))}` +
            ` (largest: PSS ${mib(Math.max(...above("pss")))})`);
console.log(`the tool's batch recipe on a folder holding the same file`);
console.log(`  find | xargs -P | sh         ${s(batch.ms)}  ${rate(batch.ms)}; peak ${memory(batch.peak)}; ` +
            `page / recipe ${(page_ms / batch.ms).toFixed(1)}x`);
console.log(`  find -exec                   ${s(each.ms)}  ${rate(each.ms)}; peak ${memory(each.peak)}; ` +
            `page / find -exec ${(page_ms / each.ms).toFixed(1)}x`);
fs.rmSync(scratch, { recursive: true, force: true });
