"""The file-size sweep behind bench/whole_process; run that script, not this.

Times each program on one file per size in rounds: a round runs every
program once, back to back (in reverse order every other round), and a
ratio is the median over the rounds of the tool's time over the program's
in the same round, so that the load of a shared machine, which drifts
within milliseconds, touches both sides alike. Prints the table, writes it
as CSV, draws the plot with gnuplot and, for a full run, says which targets
were met.

Every timed run follows one of TOUCHER, which touches twice the file's size
of fresh memory and a little more, so that each program starts with memory the
machine already holds (see bench/touch_memory.c).

  sweep.py full|quick TOOL BAR TOUCHER TMPFS_DIR DISK_DIR OUT_DIR
"""
import csv
import json
import os
import statistics
import subprocess
import sys

KIB, MIB, GIB = 1 << 10, 1 << 20, 1 << 30
FULL_SIZES = [4 * KIB, 64 * KIB, 128 * KIB, 256 * KIB, MIB, 2 * MIB,
              3 * MIB, 4 * MIB, 6 * MIB, 16 * MIB, 64 * MIB, 256 * MIB,
              512 * MIB, GIB, 2 * GIB - 1]
QUICK_SIZES = [4 * KIB, 64 * KIB]
PROGRAMS = ["dorv_dec", "minimal_c", "dd", "dd_fdatasync", "cp", "python"]
TRANSLATE = """import sys
table = bytes(b ^ 0x3C for b in range(256))
with open(sys.argv[1], "r+b") as f:
    data = f.read()
    f.seek(0)
    f.write(data.translate(table))
"""


def rounds_for(size, quick):
    """Small files get hundreds of rounds, so that process start-up is timed
    over loops of many runs; large ones a few."""
    if quick:
        return 3
    for limit, rounds in ((6 * MIB, 300), (16 * MIB, 100), (64 * MIB, 30),
                          (GIB, 15)):
        if size <= limit:
            return rounds
    return 11


def commands(tool, bar, toucher, python, script, data, copy, size):
    # Python holds the file twice; the buffers of the tool and the minimal
    # program are the file's size rounded up to whole 2 MiB pages.
    return {
        "prepare": f"{toucher} {2 * size + 4 * MIB}",
        "dorv_dec": f"{tool} {data} 1",
        "minimal_c": f"{bar} {data} 60",
        "dd": f"dd if={data} of={data} bs=1G conv=notrunc status=none",
        "dd_fdatasync":
            f"dd if={data} of={data} bs=1G conv=notrunc,fdatasync status=none",
        "cp": f"cp {data} {copy}",
        "python": f"{python} {script} {data}",
    }


def peak_kib(command):
    out = subprocess.run(["/usr/bin/time", "-f", "%M"] + command.split(),
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                         text=True, check=True).stderr
    return int(out.split()[-1])


def hyperfine(cmds, names, warmup, runs, work):
    args = ["hyperfine", "-N", "--warmup", str(warmup), "--runs", str(runs),
            "--prepare", cmds["prepare"], "--export-json", f"{work}/round.json"]
    for p in names:
        args += ["-n", p, cmds[p]]
    done = subprocess.run(args, stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE, text=True)
    if done.returncode != 0:
        sys.exit(f"hyperfine failed:\n{done.stderr}")
    return {r["command"]: r["median"]
            for r in json.load(open(f"{work}/round.json"))["results"]}


def measure(cmds, size, quick, work):
    rounds = rounds_for(size, quick)
    fast = [p for p in PROGRAMS if p != "python"]
    # Python takes 20 ms or more just to start and seconds for a large
    # file: some 30 runs are enough, and half the rounds of a large file.
    python_every = max(1 if rounds <= 5 else 2, rounds // 30)

    def with_python(order):
        # Python hands twice the file's size of memory back to the system;
        # cp, which needs no fresh memory of its own, goes next.
        at = order.index("cp")
        return order[:at] + ["python"] + order[at:]

    hyperfine(cmds, with_python(fast), 0, 1, work)  # caches, and the copy
    times = {p: [] for p in PROGRAMS}
    ratios = {p: [] for p in PROGRAMS}
    for n in range(rounds):
        order = fast if n % 2 == 0 else fast[::-1]
        if n % python_every == 0:
            order = with_python(order)
        got = hyperfine(cmds, order, 0, 1, work)
        for p, seconds in got.items():
            times[p].append(seconds)
            ratios[p].append(got["dorv_dec"] / seconds)
    row = {"size_bytes": size, "runs": rounds}
    for p in PROGRAMS:
        seconds = statistics.median(times[p])
        row[f"{p}_ms"] = seconds * 1e3
        row[f"{p}_mib_s"] = size / MIB / seconds
        row[f"{p}_rss_kib"] = peak_kib(cmds[p])
        row[f"ratio_{p}"] = statistics.median(ratios[p])
    return row


def size_name(size):
    if size == 2 * GIB - 1:
        return "2 GiB - 1"
    for unit, name in ((GIB, "GiB"), (MIB, "MiB"), (KIB, "KiB")):
        if size >= unit:
            whole = size / unit
            return f"{whole:g} {name}" if size % unit == 0 else f"{whole:.2f} {name}"
    return f"{size} B"


def print_table(fs, rows):
    def table(title, cell, programs=PROGRAMS):
        print(f"{title}\n{'size':>9} " + " ".join(f"{p:>12}" for p in programs))
        for r in rows:
            print(f"{size_name(r['size_bytes']):>9} "
                  + " ".join(f"{cell(r, p):>12}" for p in programs))

    print(f"\n== {fs}")
    table("time per run (ms), median over the rounds",
          lambda r, p: r["runs"] if p == "runs" else f"{r[p + '_ms']:.3f}",
          ["runs"] + PROGRAMS)
    table("throughput (MiB/s)", lambda r, p: f"{r[p + '_mib_s']:.4g}")
    table("peak resident memory (MiB)",
          lambda r, p: f"{r[p + '_rss_kib'] / 1024:.1f}")
    table("dorv_dec's time over each program's (median of the rounds' ratios)",
          lambda r, p: f"{r['ratio_' + p]:.2f}", PROGRAMS[1:])
    table("what a flush costs: dd with fdatasync over dd, and the difference",
          lambda r, p: (f"{r['dd_fdatasync_ms'] / r['dd_ms']:.2f}" if p == "ratio"
                        else f"{r['dd_fdatasync_ms'] - r['dd_ms']:+.3f} ms"),
          ["ratio", "difference"])


def check_targets(rows):
    """The targets hold on tmpfs, where no writeback muddies the times."""
    checks = []
    for r in rows:
        size, name = r["size_bytes"], size_name(r["size_bytes"])
        checks.append((f"{name}: dorv_dec / minimal C", r["ratio_minimal_c"],
                       1.05))
        checks.append((f"{name}: peak RSS MiB (file + 4)",
                       r["dorv_dec_rss_kib"] / 1024, (size + 4 * MIB) / MIB))
        if size == 4 * KIB:
            checks.append((f"{name}: dorv_dec / minimal C (start-up)",
                           r["ratio_minimal_c"], 1.1))
        if size in (512 * MIB, GIB):
            for p, target in (("dd", 0.8), ("cp", 0.7), ("python", 0.2)):
                checks.append((f"{name}: dorv_dec / {p}", r["ratio_" + p],
                               target))
    print("\n== targets (tmpfs)")
    missed = 0
    for what, value, target in checks:
        met = value <= target
        missed += not met
        print(f"{what:44} {value:9.2f} <= {target:<9.2f} "
              f"{'met' if met else 'MISSED'}")
    print(f"{len(checks) - missed} of {len(checks)} targets met")
    return missed == 0


def main():
    mode, tool, bar, toucher, tmpfs_dir, disk_dir, out_dir = sys.argv[1:8]
    quick = mode == "quick"
    python = subprocess.run(
        ["python3", "-c", "import sys; print(sys.executable)"],
        capture_output=True, text=True, check=True).stdout.strip()
    sizes = QUICK_SIZES if quick else FULL_SIZES
    if os.environ.get("SIZES"):
        sizes = [int(s) for s in os.environ["SIZES"].split()]
    all_rows = []
    for fs, work in (("tmpfs", tmpfs_dir), ("disk", disk_dir)):
        script = f"{work}/translate.py"
        with open(script, "w") as f:
            f.write(TRANSLATE)
        rows = []
        for size in sizes:
            data, copy = f"{work}/data", f"{work}/copy"
            with open("/dev/urandom", "rb") as src, open(data, "wb") as dst:
                left = size
                while left:
                    left -= dst.write(src.read(min(left, 64 * MIB)))
            row = measure(commands(tool, bar, toucher, python, script, data,
                                   copy, size), size, quick, work)
            rows.append({"fs": fs, **row})
            os.remove(data)
            os.remove(copy)
            print(f"  {fs} {size_name(size)} done", file=sys.stderr)
        print_table(f"{fs} ({work})", rows)
        all_rows += rows
    csv_path = f"{out_dir}/sweep.csv"
    with open(csv_path, "w", newline="") as f:
        writer = csv.DictWriter(f, fieldnames=list(all_rows[0]))
        writer.writeheader()
        for r in all_rows:
            writer.writerow({k: f"{v:.4g}" if isinstance(v, float) else v
                             for k, v in r.items()})
    plot = os.path.join(os.path.dirname(os.path.abspath(__file__)), "sweep.gp")
    subprocess.run(["gnuplot", "-e", f"csv='{csv_path}'; "
                    f"out='{out_dir}/sweep.svg'", plot], check=True)
    print(f"\nwrote {csv_path} and {out_dir}/sweep.svg")
    if quick:
        return 0
    return 0 if check_targets([r for r in all_rows if r["fs"] == "tmpfs"]) \
        else 1


if __name__ == "__main__":
    sys.exit(main())
