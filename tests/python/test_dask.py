"""examples/dask_corpus.py on a two-worker LocalCluster of processes: every
output klor-fx's, a worker killed mid-file costs nothing, nothing left
behind."""

import io
import logging
import os
import signal as signals
import subprocess
import sys
import tempfile
import time
import unittest

import dask_corpus
from klor_test_support import file_bytes, klor_fx, signal, write_wav16

EXAMPLE = dask_corpus.__file__
FILES = 20
SECONDS = 12  # per file: long enough to find one being written and kill its worker
SETTINGS = {"level": 0.8, "oversample": 4}
OPTIONS = ["--level", "0.8", "--antialias"]


class DaskCorpusTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls._dir = tempfile.TemporaryDirectory(prefix="klor-dask-")
        root = cls._dir.name
        cls.in_dir = os.path.join(root, "in")
        cls.expected = os.path.join(root, "expected")
        os.mkdir(cls.in_dir)
        os.mkdir(cls.expected)
        for i in range(FILES):
            name = "take%02d.wav" % i
            write_wav16(os.path.join(cls.in_dir, name), 0.7 * signal(48000 * SECONDS, 2, seed=i))
            code, err = klor_fx(os.path.join(cls.in_dir, name), os.path.join(cls.expected, name), *OPTIONS)
            assert code == 0, err

    @classmethod
    def tearDownClass(cls):
        cls._dir.cleanup()

    def setUp(self):
        self.out_dir = tempfile.mkdtemp(dir=self._dir.name)

    def assert_outputs_are_klor_fx_outputs(self, extra=()):
        self.assertEqual(sorted(os.listdir(self.out_dir)), sorted(os.listdir(self.expected)) + list(extra))
        for name in os.listdir(self.expected):
            self.assertTrue(file_bytes(os.path.join(self.out_dir, name)) ==
                            file_bytes(os.path.join(self.expected, name)), name)

    def test_the_script_runs_a_folder(self):
        # Besides the corpus: a file that is not audio by its name (skipped)
        # and one that claims to be (reported; the others go on; exit 1).
        in_dir = tempfile.mkdtemp(dir=self._dir.name)
        for name in os.listdir(self.in_dir):
            os.link(os.path.join(self.in_dir, name), os.path.join(in_dir, name))
        with open(os.path.join(in_dir, "notes.txt"), "w") as f:
            f.write("not audio\n")
        with open(os.path.join(in_dir, "broken.wav"), "w") as f:
            f.write("not audio either\n")
        done = subprocess.run([sys.executable, EXAMPLE, in_dir, self.out_dir, "--workers", "2"] + OPTIONS[:2] +
                              ["--oversample", "4"], capture_output=True, text=True, timeout=240)
        self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
        self.assertIn("broken.wav: FAILED: ", done.stdout)
        self.assertIn("(exit 3)", done.stdout)
        self.assertIn("%d files, 1 failed" % (FILES + 1), done.stdout)
        self.assert_outputs_are_klor_fx_outputs()

    def test_a_worker_killed_mid_file_costs_nothing(self):
        from dask.distributed import Client, LocalCluster, wait

        with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None,
                          silence_logs=logging.CRITICAL) as cluster, Client(cluster) as client:
            pids = client.run(os.getpid)
            futures = dask_corpus.submit_corpus(client, self.in_dir, self.out_dir, SETTINGS)
            killed = self.kill_a_worker_while_it_writes(client, pids)
            wait(futures, timeout=180)
            log = io.StringIO()
            self.assertEqual(dask_corpus.report(futures, out=log), 0, log.getvalue())
        self.assertIsNotNone(killed, "no worker was found writing a file")
        self.assert_outputs_are_klor_fx_outputs()

    def kill_a_worker_while_it_writes(self, client, pids):
        """SIGKILLs the worker running a task whose temporary output exists;
        returns the file's name, or None when none was caught in time."""
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            writing = {n.split(".klor-fx-")[0][1:] for n in os.listdir(self.out_dir) if ".klor-fx-" in n}
            for worker, keys in client.processing().items():
                for key in keys:
                    name = key.split("-", 2)[2]
                    if name in writing and worker in pids:
                        os.kill(pids[worker], signals.SIGKILL)
                        return name
            time.sleep(0.005)
        return None


if __name__ == "__main__":
    unittest.main()
