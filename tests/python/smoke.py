"""The import-and-smoke checks of kn_tool, for a Python without pytest (run as a plain script:
python3 tests/python/smoke.py); the pytest suite runs them too (test_smoke.py)."""
import errno
import io
import os
import sys
import tempfile
import unittest
import warnings

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import kn_tool  # noqa: E402
from support import IO_CASES, IO_SIZES, call_on, make_set  # noqa: E402

# The sets here have parts of uneven sizes on purpose.
warnings.simplefilter("ignore", kn_tool.SegmentWarning)


class Smoke(unittest.TestCase):
    def setUp(self):
        self.directory = tempfile.TemporaryDirectory()
        self.names, self.data = make_set(self.directory.name, [300, 0, 1000, 55])

    def tearDown(self):
        self.directory.cleanup()

    def test_read_seek_and_positional(self):
        with kn_tool.open(self.names[0], allow_short=True) as stream:
            self.assertIsInstance(stream, io.RawIOBase)
            self.assertEqual(stream.size, len(self.data))
            self.assertEqual(stream.read(310), self.data[:310])
            self.assertEqual(stream.seek(-5, io.SEEK_END), len(self.data) - 5)
            self.assertEqual(stream.read(), self.data[-5:])
            self.assertEqual(stream.read(), b"")
            self.assertEqual(stream.pread(20, 290), self.data[290:310])
            buffer = bytearray(100)
            self.assertEqual(stream.readinto_at(buffer, 1300), 55)
            self.assertEqual(bytes(buffer[:55]), self.data[1300:])
            self.assertEqual(io.BufferedReader(stream).read(), b"")

    def test_against_fileio(self):
        names, data = make_set(os.path.join(self.directory.name), IO_SIZES, stem="io.")
        whole = os.path.join(self.directory.name, "whole")
        with open(whole, "wb") as out:
            out.write(data)
        for case, operations in IO_CASES.items():
            with self.subTest(case), kn_tool.open(names[0], allow_short=True) as stream, \
                    io.FileIO(whole) as reference:
                for operation in operations:
                    self.assertEqual(call_on(stream, operation), call_on(reference, operation),
                                     operation)

    def test_threads(self):
        import threading
        wrong = []
        with kn_tool.open(self.names[0], allow_short=True) as stream:
            def reader(seed):
                buffer = bytearray(200)
                for i in range(200):
                    offset = (seed * 97 + i * 13) % len(self.data)
                    got = stream.readinto_at(buffer, offset)
                    if buffer[:got] != self.data[offset:offset + 200]:
                        wrong.append(offset)
            threads = [threading.Thread(target=reader, args=(n,)) for n in range(8)]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join()
        self.assertEqual(wrong, [])

    def test_buffered(self):
        with io.BufferedReader(kn_tool.open(self.names)) as buffered:
            self.assertEqual(buffered.read(), self.data)

    def test_errors(self):
        with self.assertRaises(FileNotFoundError) as caught:
            kn_tool.open([self.names[0], self.names[0] + "x"])
        self.assertEqual(caught.exception.filename, self.names[0] + "x")
        with self.assertRaises(IsADirectoryError):
            kn_tool.open([self.names[0], self.directory.name])
        stream = kn_tool.open(self.names[0], allow_short=True)
        stream.close()
        with self.assertRaises(ValueError):
            stream.read()
        self.assertTrue(issubclass(kn_tool.GapError, FileNotFoundError))
        self.assertEqual(kn_tool.GapError("x", 2).errno, errno.ENOENT)

    def test_versions(self):
        self.assertEqual(kn_tool.__version__, kn_tool.library_version)

    def test_tsk(self):
        try:
            import pytsk3  # noqa: F401
        except ImportError:
            self.skipTest("pytsk3 (python3-tsk) is missing for %s" % sys.executable)
        import kn_tool.tsk
        image = kn_tool.tsk.open(self.names[0], allow_short=True)
        self.assertEqual(image.read(295, 10), self.data[295:305])
        image.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
