"""Threads: process() lets other threads run, objects on threads agree.

No timing: the proof that the GIL is free during process() is another
Python thread seeing the output array half written, which it cannot see
while the call holds the GIL.
"""

import threading
import unittest

import numpy as np

import klor
from klor_test_support import same_bits, signal

SENTINEL = np.float32(-7.0)


class ThreadTest(unittest.TestCase):
    def test_another_thread_runs_while_process_works(self):
        frames = 2_000_000
        x = np.full((frames, 2), 0.5, np.float32)
        out = np.empty_like(x)
        effect = klor.Distortion(level=0.9)
        shaped = effect.process(x[:1])[0, 0]
        seen = threading.Event()
        stop = threading.Event()

        ends = out.reshape(-1)

        def watch():
            # Both ends read in one indexing operation, under the GIL: the
            # front shaped and the end not yet is only visible while
            # process() runs without holding it.
            while not stop.is_set():
                front, end = ends[[0, -1]]
                if front == shaped and end == SENTINEL:
                    seen.set()
                    return

        watcher = threading.Thread(target=watch)
        watcher.start()
        try:
            for _ in range(400):
                out.fill(SENTINEL)
                effect.process(x, out=out)
                self.assertEqual(out[-1, -1], shaped)
                if seen.is_set():
                    break
        finally:
            stop.set()
            watcher.join()
        self.assertTrue(seen.is_set(), "no other thread ran during 400 calls of process()")

    def test_objects_on_threads_give_their_single_thread_samples(self):
        x = signal(40000, 2)
        settings = [{"level": 0.2}, {"level": 0.9, "oversample": 4}, {"mix": 0.4, "gain_db": 3.0},
                    {"level": 0.7, "oversample": 4, "mask": 0x2}]
        expected = [klor.Distortion(**s).process(x) for s in settings]
        results = [None] * len(settings)
        failures = []

        def run(index):
            try:
                effect = klor.Distortion(**settings[index])
                results[index] = np.concatenate([effect.process(block) for block in np.array_split(x, 50)])
            except Exception as error:  # reported by the main thread
                failures.append(error)

        threads = [threading.Thread(target=run, args=(i,)) for i in range(len(settings))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(failures, [])
        for index, result in enumerate(results):
            self.assertTrue(same_bits(result, expected[index]), settings[index])

    def test_one_object_shared_by_threads_is_serialised(self):
        # Each call runs whole under the object's lock: the dry/wet mix's
        # buffer inside is never shared by two calls at once.
        xs = [signal(65536, 2, seed=s) for s in (1, 2)]
        expected = [klor.Distortion(level=0.6, mix=0.5).process(x) for x in xs]
        effect = klor.Distortion(level=0.6, mix=0.5)
        outs = [np.empty_like(x) for x in xs]
        wrong = [0, 0]

        def run(index):
            for _ in range(200):
                effect.process(xs[index], out=outs[index])
                wrong[index] += not same_bits(outs[index], expected[index])

        threads = [threading.Thread(target=run, args=(i,)) for i in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(wrong, [0, 0])


if __name__ == "__main__":
    unittest.main()
