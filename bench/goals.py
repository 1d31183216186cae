#!/usr/bin/env python3
"""Turns benchmark results into the table of performance goals.

Usage: goals.py RESULTS_DIR

RESULTS_DIR holds the Google Benchmark JSON files of one run (read_path.json,
alloc.json, alloc_mt.json, fx.json, antialias.json, lv2.json, python.json,
python_threads.json) and, optionally, syscalls.txt from the strace probe and
cpu.txt, the model name of the CPU the run was pinned to (bench/run-bench
writes it). Every figure
is the median over the repetitions of the CPU time per benchmark iteration;
goals are ratios of two figures measured in the same binary and run, because
absolute times on a shared machine mean little.
"""

import json
import os
import re
import statistics
import sys


def load(path):
    """Medians of CPU time and of every user counter, by benchmark name."""
    if not os.path.exists(path) or os.path.getsize(path) == 0:
        return {}, {}  # not built, or a filter that matched nothing in it
    with open(path) as f:
        try:
            data = json.load(f)
        except json.JSONDecodeError:
            return {}, {}  # a run that stopped before writing its results
    samples = {}
    for bench in data.get("benchmarks", []):
        if bench.get("run_type") != "iteration" or bench.get("error_occurred"):
            continue
        # Fixed iteration counts show in the name ("/iterations:1").
        name = re.sub(r"/(iterations|repeats):\d+", "", bench["run_name"])
        entry = samples.setdefault(name, {"cpu_time": []})
        entry["cpu_time"].append(bench["cpu_time"])
        for key, value in bench.items():
            if (key.endswith("_ns") or key.startswith("aa_")) and isinstance(value, (int, float)):
                entry.setdefault(key, []).append(value)
    medians = {name: {k: statistics.median(v) for k, v in entry.items()}
               for name, entry in samples.items()}
    return medians, data.get("context", {})


def cpu_name(directory):
    """The CPU the results were measured on: cpu.txt of the run, else this
    machine's model name, marked as read now."""
    recorded = os.path.join(directory, "cpu.txt")
    if os.path.exists(recorded):
        with open(recorded) as f:
            name = f.read().strip()
        if name:
            return name
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip() + " (this machine; not recorded with the run)"
    except OSError:
        pass
    return "unknown CPU"


class Table:
    def __init__(self, cpu):
        self.rows = []
        self.cpu = cpu

    def ratio(self, goal, what, figures, numerator, denominator, limit, key="cpu_time"):
        num = figures.get(numerator, {}).get(key)
        den = figures.get(denominator, {}).get(key)
        if num is None or den is None or den == 0:
            self.rows.append((goal, what, "n/a", "n/a", "n/a", f"<= {limit:g}", "not run"))
            return None
        ratio = num / den
        self.rows.append((goal, what, f"{num:.1f}", f"{den:.1f}", f"{ratio:.2f}",
                          f"<= {limit:g}", "met" if ratio <= limit else "NOT MET"))
        return ratio

    def show(self):
        header = ("goal", "measure (figure / against)", "figure ns", "against ns", "ratio",
                  "limit", "result")
        widths = [max(len(str(r[i])) for r in self.rows + [header]) for i in range(len(header))]
        line = "  ".join(h.ljust(w) for h, w in zip(header, widths))
        print(f"Goals measured on: {self.cpu}")
        print(line)
        print("-" * len(line))
        for row in self.rows:
            print("  ".join(str(c).ljust(w) for c, w in zip(row, widths)))


def read_goals(table, read, context):
    widest = context.get("klor_widest_kernel_set", "avx512")
    sets = [s for s in ("sse2", "avx2", "avx512") if f"read/{s}/all_stereo_512" in read]
    table.ratio("R1", f"{widest} kernel / {widest} division-only, stereo 512", read,
                f"kernel/{widest}/all_stereo_512", f"divide/{widest}/all_stereo_512", 1.25)
    table.ratio("R1", f"  same through read (level 0.7) / division-only", read,
                f"read/{widest}/all_stereo_512", f"divide/{widest}/all_stereo_512", 1.25)
    for s in sets:
        table.ratio("R2", f"{s} mixed 0b01 / all, stereo 512", read,
                    f"read/{s}/mixed_stereo_512", f"read/{s}/all_stereo_512", 1.15)
        table.ratio("R2", f"{s} mixed 0b101101 / all, six channels 512", read,
                    f"read/{s}/mixed_six_512", f"read/{s}/all_six_512", 1.15)
    table.ratio("R3", f"{widest} none selected / memcpy, stereo 512", read,
                f"read/{widest}/none_stereo_512", "memcpy/-/none_stereo_512", 1.1)
    for frames in (32, 64):
        table.ratio("R4", f"{widest} all selected / memcpy, stereo {frames}", read,
                    f"read/{widest}/all_stereo_{frames}", f"memcpy/-/all_stereo_{frames}", 3.0)
    # Small blocks at an unchanged level: what read adds to the block's own
    # divisions (the coefficient, the call, the mask cases).
    for frames in (32, 64):
        table.ratio(f"R4.{frames}", f"{widest} read / division-only, stereo {frames}", read,
                    f"read/{widest}/all_stereo_{frames}", f"divide/{widest}/all_stereo_{frames}",
                    1.15)
    table.ratio("R5", "sse2 kernel / sse2 division-only, stereo 512", read,
                "kernel/sse2/all_stereo_512", "divide/sse2/all_stereo_512", 1.25)
    for s in sets:
        table.ratio("R5", f"{s} read / plain scalar loop at -O2, stereo 512", read,
                    f"read/{s}/all_stereo_512", "plain/scalar/all_stereo_512", 1.0)


def fx_goals(table, fx):
    # Child processes: CPU time from wait4, per run of the whole program.
    table.ratio("F1", "klor-fx / libsndfile float round trip, 120 s stereo 16-bit WAV", fx,
                "fx/klor-fx/stereo16_120s", "fx/roundtrip/stereo16_120s", 1.3, key="child_cpu_ns")


def antialias_goals(table, aa):
    # Per factor: the mode against the plain read (AA1, a goal at 4x, the
    # figure alone at the other factors), and the filters' rate of
    # floating-point operations against the vector unit's peak (AA2).
    plain = aa.get("antialias/plain/stereo_512", {}).get("cpu_time")
    peak = aa.get("antialias/peak/widest", {})
    for m in (2, 4, 8, 16):
        x = f"antialias/x{m}"
        for name, what in (("oversampled", f"anti-aliased mode {m}x / plain module read, stereo 512"),
                           ("planar", f"  same on separate channel buffers (LV2), {m}x")):
            if m == 4:
                table.ratio("AA1", what, aa, f"{x}/{name}/stereo_512",
                            "antialias/plain/stereo_512", 12.0)
                continue
            mode = aa.get(f"{x}/{name}/stereo_512", {}).get("cpu_time")
            if mode and plain:
                table.rows.append(("AA1", what, f"{mode:.1f}", f"{plain:.1f}",
                                   f"{mode / plain:.2f}", "-", "figure"))
        filters = aa.get(f"{x}/filters_only/stereo_512", {})
        if filters.get("aa_flops") and peak.get("aa_flops"):
            rate = filters["aa_flops"] / filters["cpu_time"]
            top = peak["aa_flops"] / peak["cpu_time"]
            stages = ", ".join(f"stage {s} {filters[f'aa_stage{s}_macs']:.0f}"
                               for s in range(1, 5) if f"aa_stage{s}_macs" in filters)
            table.rows.append(("AA2", f"  {m}x filters, GFLOP/s against the vector peak "
                               f"(multiply-adds per frame: {stages})",
                               f"{top:.1f}", f"{rate:.1f}", f"{rate / top:.2f} of peak",
                               ">= 0.5", "met" if rate / top >= 0.5 else "NOT MET"))


def lv2_goals(table, lv2):
    # The bundle's run() on planar buffers against the module's read of the
    # same samples interleaved; the anti-aliased mode against the plain run.
    table.ratio("L1.512", "LV2 run, planar stereo 512 / module read, interleaved 512", lv2,
                "lv2/run/stereo_512", "lv2/read/interleaved_512", 1.15)
    table.ratio("L1.64", "LV2 run, planar stereo 64 / module read, interleaved 64", lv2,
                "lv2/run/stereo_64", "lv2/read/interleaved_64", 1.30)
    table.ratio("AA.lv2", "LV2 run, anti-aliased / plain, stereo 512", lv2,
                "lv2/antialias/stereo_512", "lv2/run/stereo_512", 12.0)


LIFO = [f"lifo_{size}x{live}" for size in (16, 64, 256, 1024) for live in (100, 1000)]
CHURN = ["churn_1000", "churn_4096", "churn_100000"]


def alloc_goals(table, alloc):
    for work in LIFO + CHURN:
        table.ratio("A1", f"region / system, {work}", alloc,
                    f"alloc/{work}/region", f"alloc/{work}/system", 1.0)
    for work in LIFO + CHURN:
        table.ratio("A1", f"region / mimalloc, {work}", alloc,
                    f"alloc/{work}/region", f"alloc/{work}/mimalloc", 2.0)
    # The same placement as before its constant factors were worked on: the
    # frozen copy of the allocator (tests/frozen_region) on the same plan.
    table.ratio("A1.churn", "region churn 4096 live, 8..512 / frozen copy, same plan", alloc,
                "vs_frozen/churn_4096/region", "vs_frozen/churn_4096/frozen", 0.85)
    for key, label in (("p999_ns", "p99.9"), ("p9999_ns", "p99.99")):
        table.ratio("A2", f"region / system, churn step {label}", alloc,
                    "tail/churn_4096/region", "tail/churn_4096/system", 1.0, key=key)
    table.ratio("A3", "region churn 100,000 live / 1,000 live, per pair", alloc,
                "alloc/churn_100000/region", "alloc/churn_1000/region", 1.5)
    for work in LIFO + CHURN:
        table.ratio("A4", f"pool (region mode) / region, {work}", alloc,
                    f"alloc/{work}/pool_region", f"alloc/{work}/region",
                    1.25 if work == "churn_4096" else 1.5)
    table.ratio("A4", "pool (block mode) / system, 64-byte pair, 4096 blocks half used",
                alloc, "block/pair64_half4096/pool_block", "block/pair64_half4096/system", 1.5)


def python_goals(table, py, threads):
    # The Python package: the effect on a numpy array against numpy copying
    # the same array (pinned), and two threads against one (unpinned, wall
    # time: each thread has its own object and the GIL is free inside).
    for goal, what, figures, numerator, denominator, limit in (
            ("P1", "klor process(x, out=y) / numpy.copyto(y, x), (480000, 2) f32", py,
             "python/process_out/stereo_480000", "python/copyto/stereo_480000", 1.5),
            ("P1.new", "  process(x), a new array / x.copy()", py,
             "python/process_new/stereo_480000", "python/copy/stereo_480000", 1.5),
            ("P2", "2 threads, 2 objects, twice the work / 1 thread, wall", threads,
             "python/threads/2", "python/threads/1", 1.25)):
        table.ratio(goal, what, figures, numerator, denominator, limit)


def alloc_mt_goals(table, alloc_mt):
    # The same churn in a process where a thread has been started and
    # joined: the pool's lock now pays for its atomic operations.
    table.ratio("A4.mt", "pool (region mode) / region, churn_4096, after a thread", alloc_mt,
                "alloc_mt/churn_4096/pool_region", "alloc_mt/churn_4096/region", 1.35)


def show_read_floors(read, context):
    widest = context.get("klor_widest_kernel_set", "avx512")
    print()
    print(f"Read path floors ({widest}; ratios to memcpy of the same block):")
    for frames in (32, 64, 512):
        block = f"all_stereo_{frames}"
        copy = read.get(f"memcpy/-/{block}", {}).get("cpu_time")
        if not copy:
            continue
        cells = []
        for label, name in (("read", f"read/{widest}/{block}"),
                            ("read at level 1 (k constant)", f"level1/{widest}/{block}"),
                            ("kernel alone", f"kernel/{widest}/{block}"),
                            ("division-only", f"divide/{widest}/{block}")):
            v = read.get(name, {}).get("cpu_time")
            if v:
                cells.append(f"{label} {v:.1f} ns ({v / copy:.2f}x)")
        print(f"  stereo {frames:>3}: memcpy {copy:.1f} ns; " + "; ".join(cells))


def show_context(alloc):
    names = ["system", "mimalloc", "jemalloc", "tcmalloc", "region", "pool_region",
             "pool_callback"]
    print()
    print("Per-pair times, ns (median CPU time per iteration / pairs per iteration):")
    per_iteration = {w: (int(w.split("x")[1]) if w.startswith("lifo") else 1024)
                     for w in LIFO + CHURN}
    header = "workload".ljust(16) + "".join(n.rjust(14) for n in names)
    print(header)
    for work in LIFO + CHURN:
        cells = []
        for n in names:
            v = alloc.get(f"alloc/{work}/{n}", {}).get("cpu_time")
            cells.append(f"{v / per_iteration[work]:.1f}".rjust(14) if v else "n/a".rjust(14))
        print(work.ljust(16) + "".join(cells))
    grow = [alloc.get(f"alloc/realloc_growth/{n}", {}).get("cpu_time") for n in names]
    print("realloc_growth".ljust(16) + "".join(
        (f"{v / 1000:.1f}us".rjust(14) if v else "n/a".rjust(14)) for v in grow))
    print()
    print("Churn step latency, 4096 live blocks, 1,000,000 steps timed with the TSC (ns):")
    print("allocator".ljust(16) + "".join(k.rjust(12) for k in ("p50", "p99.9", "p99.99", "max")))
    for n in names:
        t = alloc.get(f"tail/churn_4096/{n}")
        if not t:
            continue
        print(n.ljust(16) + "".join(f"{t.get(k, float('nan')):.0f}".rjust(12)
                                    for k in ("p50_ns", "p999_ns", "p9999_ns", "max_ns")))
    scaling = []
    for n in names:
        small = alloc.get(f"alloc/churn_1000/{n}", {}).get("cpu_time")
        large = alloc.get(f"alloc/churn_100000/{n}", {}).get("cpu_time")
        if small and large:
            scaling.append(f"{n} {large / small:.2f}")
    if scaling:
        print()
        print("Churn 100,000 live / 1,000 live, per pair: " + ", ".join(scaling))


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    directory = sys.argv[1]
    read, read_context = load(os.path.join(directory, "read_path.json"))
    alloc, _ = load(os.path.join(directory, "alloc.json"))
    alloc_mt, _ = load(os.path.join(directory, "alloc_mt.json"))
    fx, _ = load(os.path.join(directory, "fx.json"))
    antialias, _ = load(os.path.join(directory, "antialias.json"))
    lv2, _ = load(os.path.join(directory, "lv2.json"))
    python, _ = load(os.path.join(directory, "python.json"))
    python_threads, _ = load(os.path.join(directory, "python_threads.json"))
    table = Table(cpu_name(directory))
    if read:
        read_goals(table, read, read_context)
    if alloc:
        alloc_goals(table, alloc)
    if alloc_mt:
        alloc_mt_goals(table, alloc_mt)
    if fx:
        fx_goals(table, fx)
    if antialias:
        antialias_goals(table, antialias)
    if lv2:
        lv2_goals(table, lv2)
    if python:
        python_goals(table, python, python_threads)
    table.show()
    if read:
        show_read_floors(read, read_context)
    if alloc:
        show_context(alloc)
    syscalls = os.path.join(directory, "syscalls.txt")
    if os.path.exists(syscalls):
        print()
        print("System calls during a million churn steps after set-up (strace):")
        with open(syscalls) as f:
            print(f.read().rstrip())
    return 0


if __name__ == "__main__":
    sys.exit(main())
