#!/usr/bin/env python3
"""Runs every audio file of a folder through KLOR Distortion on a Dask cluster.

    examples/dask_corpus.py IN_DIR OUT_DIR [--scheduler ADDRESS] [--workers N]
                            [--level L] [--mask M] [--gain DB] [--mix X]
                            [--oversample N] [--preset NAME] [--format NAME]
                            [--bits N | --float] [--dither] [--block N]

One task per file, each a klor.process_file call (klor-fx's own run), so
every output is what klor-fx writes for the same settings and appears only
when complete. Without --scheduler a LocalCluster of worker processes is
started on this machine (--workers, one per CPU by default). With
--scheduler every worker must import klor and see IN_DIR and OUT_DIR under
the same paths (shared storage); see docs/python.md.

A worker that dies mid-file (killed, out of memory, its machine gone) loses
its task; the scheduler runs it again elsewhere and the retry clears the
temporary the dead one left. A file klor-fx refuses (not audio, unreadable)
is reported and the others go on; the exit status is then 1.
"""

import argparse
import glob
import os
import sys
import time

# The containers libsndfile reads, by extension; other files are skipped.
AUDIO_EXTENSIONS = {".wav", ".wave", ".flac", ".ogg", ".oga", ".opus", ".mp3", ".aif", ".aiff", ".aifc",
                    ".au", ".snd", ".caf", ".w64", ".rf64", ".voc", ".wve", ".sd2", ".mat", ".pvf", ".xi",
                    ".htk", ".sf", ".ircam", ".paf", ".fap", ".nist", ".sph", ".avr", ".mpc", ".raw"}


def corpus(in_dir):
    """The audio files directly in ``in_dir``, by name."""
    names = sorted(n for n in os.listdir(in_dir)
                   if not n.startswith(".") and os.path.splitext(n)[1].lower() in AUDIO_EXTENSIONS
                   and os.path.isfile(os.path.join(in_dir, n)))
    return [os.path.join(in_dir, n) for n in names]


def output_name(source, out_dir, container):
    """OUT_DIR/<name>, with the container's extension when --format asks
    for another one."""
    name = os.path.basename(source)
    if container:
        name = os.path.splitext(name)[0] + "." + container
    return os.path.join(out_dir, name)


def remove_stale_temporaries(destination):
    """Removes the temporaries klor-fx left beside ``destination`` when a
    worker died while writing it (".NAME.klor-fx-XXXXXX"). Called after this
    file's own run has committed, so none of them is still being written."""
    directory, name = os.path.split(destination)
    for stale in glob.glob(os.path.join(directory, "." + glob.escape(name) + ".klor-fx-??????")):
        try:
            os.unlink(stale)
        except FileNotFoundError:
            pass


def process_one(source, destination, settings):
    """The task: one file through klor.process_file, on a worker.
    Returns (source, input bytes, seconds, error message or None)."""
    import klor

    started = time.perf_counter()
    try:
        klor.process_file(source, destination, **settings)
    except klor.Error as error:
        return source, 0, time.perf_counter() - started, "%s (exit %d)" % (error, error.exit_code)
    remove_stale_temporaries(destination)
    return source, os.path.getsize(source), time.perf_counter() - started, None


def submit_corpus(client, in_dir, out_dir, settings):
    """One future per audio file of ``in_dir``, each writing into ``out_dir``."""
    sources = corpus(in_dir)
    container = settings.get("format")
    return [client.submit(process_one, source, output_name(source, out_dir, container), settings,
                          key="klor-%d-%s" % (index, os.path.basename(source)), pure=False)
            for index, source in enumerate(sources)]


def report(futures, out=sys.stdout):
    """Waits for every file, prints one line each and a summary; returns the
    number that failed."""
    from dask.distributed import as_completed

    started = time.perf_counter()
    failed, total_bytes, busy = 0, 0, 0.0
    for future in as_completed(futures):
        source, size, seconds, error = future.result()
        busy += seconds
        total_bytes += size
        if error:
            failed += 1
            print("%s: FAILED: %s" % (os.path.basename(source), error), file=out)
        else:
            print("%s: %.2f s" % (os.path.basename(source), seconds), file=out)
    wall = time.perf_counter() - started
    print("%d files, %d failed; %.1f MB in %.2f s wall (%.1f MB/s), %.2f s of task time (%.1f MB/s per busy worker)"
          % (len(futures), failed, total_bytes / 1e6, wall, total_bytes / 1e6 / wall if wall else 0.0,
             busy, total_bytes / 1e6 / busy if busy else 0.0), file=out)
    return failed


def parse_arguments(argv):
    parser = argparse.ArgumentParser(description="Run a folder of audio files through KLOR Distortion on Dask.")
    parser.add_argument("in_dir")
    parser.add_argument("out_dir")
    parser.add_argument("--scheduler", help="address of a running dask scheduler (tcp://host:8786)")
    parser.add_argument("--workers", type=int, default=os.cpu_count(),
                        help="worker processes of the local cluster (default: one per CPU)")
    parser.add_argument("--level", type=float)
    parser.add_argument("--mask", type=lambda text: int(text, 0))
    parser.add_argument("--gain", dest="gain_db", type=float)
    parser.add_argument("--mix", type=float)
    parser.add_argument("--oversample", type=int)
    parser.add_argument("--preset")
    parser.add_argument("--format")
    parser.add_argument("--bits", type=int)
    parser.add_argument("--float", action="store_true")
    parser.add_argument("--dither", action="store_true")
    parser.add_argument("--block", type=int)
    args = parser.parse_args(argv)
    names = ("level", "mask", "gain_db", "mix", "oversample", "preset", "format", "bits", "block")
    settings = {name: getattr(args, name) for name in names if getattr(args, name) is not None}
    for flag in ("float", "dither"):
        if getattr(args, flag):
            settings[flag] = True
    return args, settings


def check_settings(settings):
    """Settings klor-fx refuses stop the run before any cluster starts
    (when this machine has klor too; the workers check them anyway)."""
    try:
        import klor
    except ImportError:
        return
    effect = {k: v for k, v in settings.items() if k in ("level", "mask", "gain_db", "mix", "oversample")}
    try:
        if "preset" in settings:
            klor.Distortion.preset(settings["preset"], **effect)
        else:
            klor.Distortion(**effect)
    except klor.Error as error:
        sys.exit("dask_corpus: %s" % error)


def main(argv=None):
    args, settings = parse_arguments(argv)
    from dask.distributed import Client, LocalCluster

    check_settings(settings)
    if not os.path.isdir(args.in_dir):
        sys.exit("dask_corpus: %s is not a directory" % args.in_dir)
    os.makedirs(args.out_dir, exist_ok=True)
    if args.scheduler:
        client = Client(args.scheduler)
    else:
        # One thread per worker process: klor-fx's run keeps per-process
        # state for its temporaries, so files run in parallel by process.
        cluster = LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True,
                               dashboard_address=None)
        client = Client(cluster)
    with client:
        failed = report(submit_corpus(client, args.in_dir, args.out_dir, settings))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
