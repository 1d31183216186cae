"""klor.process_file: klor-fx's run of a file, its errors as exceptions."""

import os
import sys
import tempfile
import unittest

import klor
from klor_test_support import TempDirTest, file_bytes, klor_fx, signal, write_wav16, write_wav_float

# (input kind, output name, keywords, the klor-fx options that mean the same)
RUNS = [
    ("wav16", "out.wav", {}, []),
    ("wav16", "out.wav", {"level": 0.9, "dither": True}, ["--level", "0.9", "--dither"]),
    ("wav16", "out.flac", {"level": 0.7, "bits": 24, "mask": 0x1}, ["--level", "0.7", "--bits", "24", "--mask", "0x1"]),
    ("float", "out.wav", {"level": 0.6, "oversample": 4, "mix": 0.5, "block": 97},
     ["--level", "0.6", "--antialias", "--mix", "0.5", "--block", "97"]),
    ("float", "out.au", {"gain_db": -3.0, "bits": 8, "dither": True}, ["--gain", "-3", "--bits", "8", "--dither"]),
    ("float", "out.raw", {"format": "wav", "float": True}, ["--format", "wav", "--float"]),
]


class CapturedStderr:
    """Everything written to file descriptor 2 while inside."""

    def __enter__(self):
        sys.stderr.flush()
        self._file = tempfile.TemporaryFile()
        self._saved = os.dup(2)
        os.dup2(self._file.fileno(), 2)
        return self

    def __exit__(self, *exc):
        os.dup2(self._saved, 2)
        os.close(self._saved)
        self._file.seek(0)
        self.text = self._file.read().decode()
        self._file.close()


class ProcessFileTest(TempDirTest):
    def setUp(self):
        super().setUp()
        x = signal(30000, 2)
        write_wav16(self.path("in16.wav"), x * 0.9)
        write_wav_float(self.path("infloat.wav"), x)
        # Opus holds 8, 12, 16, 24 and 48 kHz only: this one cannot be written as .opus.
        write_wav16(self.path("in44.wav"), x[:4410] * 0.5, rate=44100)
        self.inputs = {"wav16": self.path("in16.wav"), "float": self.path("infloat.wav")}

    def test_files_are_klor_fx_files(self):
        for kind, name, keywords, options in RUNS:
            with self.subTest(kind=kind, name=name, keywords=keywords):
                source = self.inputs[kind]
                mine, theirs = self.path("py-" + name), self.path("fx-" + name)
                code, err = klor_fx(source, theirs, *options)
                self.assertEqual((code, err), (0, ""))
                with CapturedStderr() as stderr:
                    self.assertIsNone(klor.process_file(source, mine, **keywords))
                self.assertEqual(stderr.text, "")
                self.assertTrue(file_bytes(mine) == file_bytes(theirs), name)
        self.assertEqual(self.leftovers(), [])

    def test_errors_carry_klor_fx_code_and_message_and_print_nothing(self):
        os.mkdir(self.path("dir"))
        with open(self.path("not-audio.wav"), "w") as f:
            f.write("text, not audio\n")
        source = self.inputs["wav16"]
        # (expected class, arguments, keywords, klor-fx's arguments)
        cases = [
            (klor.InputError, ("missing.wav", "out.wav"), {}, ["missing.wav", "out.wav"]),
            (klor.InputError, ("not-audio.wav", "out.wav"), {}, ["not-audio.wav", "out.wav"]),
            (klor.UsageError, (source, source), {}, [source, source]),
            (klor.OutputError, (source, "no-such-dir/out.wav"), {}, [source, "no-such-dir/out.wav"]),
            (klor.OutputError, (source, "dir"), {}, [source, "dir"]),
            (klor.OutputError, ("in44.wav", "out.opus"), {}, ["in44.wav", "out.opus"]),
            (klor.UsageError, (source, "out.wav"), {"bits": 12}, [source, "out.wav", "--bits", "12"]),
            (klor.PluginError, (source, "out.wav"), {"plugin": "/nonexistent.so"},
             [source, "out.wav", "--plugin", "/nonexistent.so"]),
        ]
        previous = os.getcwd()
        os.chdir(self.dir)
        try:
            for error, arguments, keywords, options in cases:
                with self.subTest(error=error.__name__, arguments=arguments, keywords=keywords):
                    code, err = klor_fx(*options)
                    with CapturedStderr() as stderr, self.assertRaises(error) as raised:
                        klor.process_file(*arguments, **keywords)
                    self.assertEqual(stderr.text, "")
                    self.assertEqual(raised.exception.exit_code, code)
                    message = str(raised.exception).replace("bits:", "--bits:")
                    self.assertEqual("klor-fx: %s\n" % message, err)
        finally:
            os.chdir(previous)
        self.assertEqual(sorted(os.listdir(self.dir)), ["dir", "in16.wav", "in44.wav", "infloat.wav", "not-audio.wav"])

    def test_a_failed_run_leaves_the_destination_as_it_was(self):
        destination = self.path("keep.opus")
        with open(destination, "wb") as f:
            f.write(b"precious")
        with self.assertRaises(klor.OutputError):
            klor.process_file(self.path("in44.wav"), destination)
        with open(destination, "rb") as f:
            self.assertEqual(f.read(), b"precious")
        self.assertEqual(self.leftovers(), [])

    def test_keywords_are_checked(self):
        with self.assertRaises(TypeError):
            klor.process_file(self.inputs["wav16"], self.path("o.wav"), colour="red")
        with self.assertRaises(klor.UsageError):
            klor.process_file(self.inputs["wav16"], self.path("o.wav"), level=2.0)
        with self.assertRaises(TypeError):
            klor.process_file(self.inputs["wav16"], 42)
        self.assertFalse(os.path.exists(self.path("o.wav")))


if __name__ == "__main__":
    unittest.main()
