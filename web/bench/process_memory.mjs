// How much memory a browser (or any process) and everything it started
// hold, read from /proc, for the benchmarks.
import fs from "node:fs";

// The memory of |root| and every process under it, summed: resident (RSS,
// which counts memory that processes share once for each of them) and
// proportional (PSS, which shares it out, so that the sum counts it once).
export function tree_memory(root) {
  const children = new Map();
  for (const entry of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, "utf8");
      const ppid = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      if (!children.has(ppid)) children.set(ppid, []);
      children.get(ppid).push(Number(entry));
    } catch {
      // The process ended meanwhile.
    }
  }
  const total = { rss: 0, pss: 0 };
  const pending = [root];
  while (pending.length > 0) {
    const pid = pending.pop();
    try {
      const rollup = fs.readFileSync(`/proc/${pid}/smaps_rollup`, "utf8");
      total.rss += Number(/^Rss:\s+(\d+)/m.exec(rollup)?.[1] ?? 0) * 1024;
      total.pss += Number(/^Pss:\s+(\d+)/m.exec(rollup)?.[1] ?? 0) * 1024;
    } catch {
      continue;
    }
    pending.push(...(children.get(pid) ?? []));
  }
  return total;
}

// Samples tree_memory(|root|) every |interval_ms| until |until| settles;
// resolves to the peaks and what |until| resolved to.
export async function peak_memory(root, until, interval_ms = 10) {
  const peak = tree_memory(root);
  let finished = false;
  const sampler = (async () => {
    while (!finished) {
      const now = tree_memory(root);
      peak.rss = Math.max(peak.rss, now.rss);
      peak.pss = Math.max(peak.pss, now.pss);
      await new Promise((resolve) => setTimeout(resolve, interval_ms));
    }
  })();
  const result = await until;
  finished = true;
  await sampler;
  return { peak, result };
}
