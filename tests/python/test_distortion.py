"""klor.Distortion: klor-fx's samples, state across blocks, and refusals."""

import unittest

import numpy as np

import klor
from klor_test_support import klor_fx, klor_fx_raw, same_bits, signal

# Settings, and the klor-fx options that mean the same.
MATCHES = [
    ({}, []),
    ({"level": 0.8, "mask": 0x1}, ["--level", "0.8", "--mask", "0x1"]),
    ({"level": 0.3, "gain_db": -6.0, "mix": 0.3}, ["--level", "0.3", "--gain", "-6", "--mix", "0.3"]),
    ({"level": 1.0, "gain_db": 24.0}, ["--level", "1", "--gain", "24"]),
    ({"level": 0.9, "mix": 0.0}, ["--level", "0.9", "--mix", "0"]),
    ({"level": 0.8, "oversample": 4}, ["--level", "0.8", "--antialias"]),
    ({"level": 0.6, "oversample": 4, "mix": 0.5, "mask": 0b10, "gain_db": -3.5},
     ["--level", "0.6", "--antialias", "--mix", "0.5", "--mask", "0b10", "--gain", "-3.5"]),
]


def in_blocks(effect, x, seed):
    """x through ``effect`` in blocks of random lengths (0 included), then
    the latency's tail, aligned as klor-fx aligns it."""
    rng = np.random.default_rng(seed)
    cuts = np.sort(rng.integers(0, len(x), size=12))
    parts = [effect.process(part) for part in np.split(x, cuts)]
    parts.append(effect.flush())
    return np.concatenate(parts)[effect.latency:]


class SamplesTest(unittest.TestCase):
    def test_samples_are_klor_fx_samples_in_any_blocks(self):
        for channels in (1, 2, 3):
            x = signal(5000, channels, seed=channels)
            for settings, options in MATCHES:
                with self.subTest(channels=channels, settings=settings):
                    expected = klor_fx_raw(x, *options)
                    self.assertTrue(same_bits(in_blocks(klor.Distortion(**settings), x, 7), expected))
                    whole = klor.Distortion(**settings)
                    one_call = np.concatenate([whole.process(x), whole.flush()])[whole.latency:]
                    self.assertTrue(same_bits(one_call, expected))

    def test_in_place_and_given_out(self):
        x = signal(3000, 2)
        expected = klor.Distortion(level=0.7).process(x)
        y = x.copy()
        self.assertIs(klor.Distortion(level=0.7).process(y, out=y), y)
        self.assertTrue(same_bits(y, expected))
        out = np.full_like(x, np.nan)
        self.assertIs(klor.Distortion(level=0.7).process(x, out=out), out)
        self.assertTrue(same_bits(out, expected))

    def test_other_layouts_and_types_are_converted_first(self):
        x = signal(2000, 2)
        expected = klor.Distortion(level=0.7).process(x)
        wide = np.empty((2000, 4), np.float32)
        wide[:, ::2] = x
        cases = {
            "float64": x.astype(np.float64),
            "strided columns": wide[:, ::2],
            "Fortran order": np.asfortranarray(x),
            "list": x.tolist(),
        }
        for name, given in cases.items():
            with self.subTest(name):
                before = np.array(given, copy=True)
                y = klor.Distortion(level=0.7).process(given)
                self.assertEqual(y.dtype, np.float32)
                self.assertTrue(same_bits(y, expected))
                self.assertTrue(np.array_equal(np.asarray(given), before))

    def test_one_dimensional_is_mono(self):
        x = signal(1000, 1)
        y = klor.Distortion(level=0.4).process(x[:, 0])
        self.assertEqual(y.shape, (1000,))
        self.assertTrue(same_bits(y, klor_fx_raw(x, "--level", "0.4")[:, 0]))

    def test_overlapping_out_is_refused_or_copied(self):
        x = signal(1001, 1)[:, 0]
        expected = klor.Distortion(level=0.7).process(x[:-1])
        buffer = x.copy()
        # out one sample behind x in the same memory: x is copied first.
        y = klor.Distortion(level=0.7).process(buffer[1:], out=buffer[:-1])
        self.assertTrue(same_bits(y, klor.Distortion(level=0.7).process(x[1:])))
        self.assertTrue(same_bits(klor.Distortion(level=0.7).process(x[:-1]), expected))


class StateTest(unittest.TestCase):
    def test_latency(self):
        self.assertEqual(klor.Distortion().latency, 0)
        oversampled = klor.Distortion(oversample=4)
        self.assertGreater(oversampled.latency, 0)
        oversampled.process(np.zeros((10, 2), np.float32))
        self.assertEqual(oversampled.flush().shape, (oversampled.latency, 2))

    def test_reset_forgets_the_stream(self):
        x = signal(3000, 2)
        used = klor.Distortion(level=0.8, oversample=4)
        used.process(signal(777, 2, seed=9))
        used.reset()
        self.assertTrue(same_bits(used.process(x), klor.Distortion(level=0.8, oversample=4).process(x)))

    def test_channel_count_is_fixed_until_reset(self):
        effect = klor.Distortion(oversample=4)
        effect.process(np.zeros((8, 2), np.float32))
        with self.assertRaises(ValueError):
            effect.process(np.zeros((8, 3), np.float32))
        effect.reset()
        self.assertEqual(effect.process(np.zeros((8, 3), np.float32)).shape, (8, 3))

    def test_flush_needs_a_stream(self):
        with self.assertRaises(ValueError):
            klor.Distortion(oversample=4).flush()


class RefusalTest(unittest.TestCase):
    def test_bad_arrays_raise_and_change_nothing(self):
        x = signal(16, 2)
        cases = [
            (TypeError, np.zeros((16, 2), np.int16), None),
            (TypeError, np.zeros((16, 2), np.complex64), None),
            (TypeError, np.zeros((16, 2), bool), None),
            (ValueError, np.float32(0.5), None),
            (ValueError, np.zeros((4, 4, 2), np.float32), None),
            (ValueError, np.zeros((4, 1025), np.float32), None),
            (ValueError, np.zeros((4, 0), np.float32), None),
            (TypeError, x, np.zeros((16, 2), np.float64)),
            (TypeError, x, [[0.0, 0.0]] * 16),
            (ValueError, x, np.zeros((16, 3), np.float32)),
            (ValueError, x, np.zeros((2, 16), np.float32).T),
            (ValueError, x, np.zeros((16, 2), np.float32)[::1].copy().view()[::-1]),
        ]
        readonly = np.zeros((16, 2), np.float32)
        readonly.flags.writeable = False
        cases.append((ValueError, x, readonly))
        effect = klor.Distortion(oversample=4)
        for error, given, out in cases:
            with self.subTest(error=error.__name__, given=np.shape(given), out=np.shape(out)):
                before = np.array(out, copy=True) if out is not None else None
                with self.assertRaises(error):
                    effect.process(given, out=out)
                if out is not None:
                    self.assertTrue(np.array_equal(np.asarray(out), before))
        # No refusal fixed the channel count or advanced the filters.
        self.assertTrue(same_bits(effect.process(np.ones((5, 7), np.float32)),
                                  klor.Distortion(oversample=4).process(np.ones((5, 7), np.float32))))

    def test_settings_refused_exactly_where_klor_fx_refuses_them(self):
        # (keyword, value, klor-fx option, its text); at the limits both accept.
        table = [
            ("level", 0.0, "--level", "0"), ("level", 1.0, "--level", "1"),
            ("level", -0.01, "--level", "-0.01"), ("level", 1.01, "--level", "1.01"),
            ("level", float("nan"), "--level", "nan"), ("level", float("inf"), "--level", "inf"),
            ("gain_db", -60.0, "--gain", "-60"), ("gain_db", 24.0, "--gain", "24"),
            ("gain_db", -60.01, "--gain", "-60.01"), ("gain_db", 24.01, "--gain", "24.01"),
            ("mix", 0.0, "--mix", "0"), ("mix", 1.0, "--mix", "1"),
            ("mix", 1.0001, "--mix", "1.0001"), ("mix", -0.5, "--mix", "-0.5"),
            ("mask", 0, "--mask", "0"), ("mask", 0xFFFF, "--mask", "0xFFFF"), ("mask", 0x10000, "--mask", "0x10000"),
        ]
        for keyword, value, option, text in table:
            with self.subTest(keyword=keyword, value=value):
                code, _ = klor_fx("--plot", "/dev/null", option, text)
                self.assertIn(code, (0, 2))
                if code == 0:
                    self.assertEqual(getattr(klor.Distortion(**{keyword: value}), keyword), value)
                else:
                    with self.assertRaises(klor.UsageError) as raised:
                        klor.Distortion(**{keyword: value})
                    self.assertIsInstance(raised.exception, ValueError)
                    self.assertEqual(raised.exception.exit_code, 2)
                    self.assertTrue(str(raised.exception).startswith(keyword + ":"), str(raised.exception))

    def test_wrong_types_and_factors(self):
        for settings, error in [({"level": "0.5"}, TypeError), ({"level": True}, TypeError),
                                ({"mask": 1.5}, TypeError), ({"mask": -1}, klor.UsageError),
                                ({"oversample": 3}, klor.UsageError), ({"oversample": 0}, klor.UsageError),
                                ({"nonsense": 1}, TypeError)]:
            with self.subTest(settings=settings):
                with self.assertRaises(error):
                    klor.Distortion(**settings)

    def test_what_this_build_cannot_do_says_so(self):
        # Factors 2, 8, 16 and the presets come with klor-fx's oversampling
        # and preset table; until then each is one clear UsageError.
        for factor in (2, 8, 16):
            with self.assertRaisesRegex(klor.UsageError, "oversample: %d is not available in this build" % factor):
                klor.Distortion(oversample=factor)
        with self.assertRaisesRegex(klor.UsageError, "preset 'Crunch'"):
            klor.Distortion.preset("Crunch")
        with self.assertRaisesRegex(klor.UsageError, "preset 'Crunch'"):
            klor.process_file("in.wav", "out.wav", preset="Crunch")

    def test_plugin_that_cannot_load(self):
        with self.assertRaises(klor.PluginError) as raised:
            klor.Distortion(plugin="/nonexistent/libklor_distortion.so")
        self.assertEqual(raised.exception.exit_code, 5)
        self.assertIn("/nonexistent/libklor_distortion.so", str(raised.exception))


if __name__ == "__main__":
    unittest.main()
