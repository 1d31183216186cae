#!/usr/bin/env python3
"""klor.Distortion.process against numpy's own copy of the same array.

Usage: python_bench.py OUT_JSON [--threads]

Writes Google Benchmark's JSON layout (run_type "iteration", run_name,
cpu_time in ns per call), so goals.py reads it like the other results.
Every repetition times each case once, in a random order, a few calls
each; figures are medians over the repetitions.

Cases, on a (480000, 2) float32 array (10 s of stereo at 48 kHz, 3.7 MiB):
  python/process_out   fx.process(x, out=y)        the effect into an array
  python/copyto        numpy.copyto(y, x)          the same bytes copied
  python/process_new   fx.process(x)               the effect into a new array
  python/copy          x.copy()                    a new array, copied
With --threads (run unpinned): wall time of 2 threads, each with its own
object doing the calls of one thread, against one thread alone
(python/threads/2 and python/threads/1); the GIL is free inside process.

Environment: KLOR_BENCH_REPETITIONS (9), KLOR_BENCH_MIN_TIME (0.05 s per case
and repetition).
"""

import json
import os
import random
import sys
import threading
import time

import numpy as np

import klor

FRAMES, CHANNELS = 480000, 2


def timed(call, count, clock):
    started = clock()
    for _ in range(count):
        call()
    return (clock() - started) / count


def calls_for(call, min_time):
    """Calls per timing: enough for min_time seconds, at least 3."""
    per_call = max(timed(call, 3, time.perf_counter_ns), 1) / 1e9
    return max(3, int(min_time / per_call))


def single_thread_cases(x, y):
    fx = klor.Distortion(level=0.7)
    return {
        "python/process_out/stereo_480000": lambda: fx.process(x, out=y),
        "python/copyto/stereo_480000": lambda: np.copyto(y, x),
        "python/process_new/stereo_480000": lambda: fx.process(x),
        "python/copy/stereo_480000": lambda: x.copy(),
    }


def thread_cases(x):
    def run(threads, calls):
        effects = [klor.Distortion(level=0.7) for _ in range(threads)]
        outs = [np.empty_like(x) for _ in range(threads)]

        def work(i):
            for _ in range(calls):
                effects[i].process(x, out=outs[i])

        workers = [threading.Thread(target=work, args=(i,)) for i in range(threads)]
        for w in workers:
            w.start()
        for w in workers:
            w.join()

    return {"python/threads/1": lambda: run(1, 20), "python/threads/2": lambda: run(2, 20)}


def main():
    out_path = sys.argv[1]
    threads = "--threads" in sys.argv[2:]
    repetitions = int(os.environ.get("KLOR_BENCH_REPETITIONS", "9"))
    min_time = float(os.environ.get("KLOR_BENCH_MIN_TIME", "0.05"))
    x = np.random.default_rng(1).uniform(-1.5, 1.5, (FRAMES, CHANNELS)).astype(np.float32)
    y = np.empty_like(x)
    if threads:
        cases, clock = thread_cases(x), time.perf_counter_ns  # wall time: the point is parallelism
    else:
        cases, clock = single_thread_cases(x, y), time.thread_time_ns
    counts = {name: (1 if threads else calls_for(call, min_time)) for name, call in cases.items()}
    rows = []
    for _ in range(repetitions):
        order = list(cases)
        random.shuffle(order)
        for name in order:
            cases[name]()  # warm: caches, pages of a fresh array
            rows.append({"name": name, "run_name": name, "run_type": "iteration", "iterations": counts[name],
                         "cpu_time": timed(cases[name], counts[name], clock), "time_unit": "ns"})
    with open(out_path, "w") as f:
        json.dump({"context": {"python": sys.version.split()[0], "numpy": np.__version__},
                   "benchmarks": rows}, f, indent=1)


if __name__ == "__main__":
    main()
