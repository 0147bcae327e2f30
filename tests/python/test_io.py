"""The Stream against io.FileIO on the concatenation of its segments: the same answers for the
same calls, whatever the buffer, and io.BufferedReader over it."""
import array
import io
import mmap
import os
import sys

import pytest

import kn_tool
from support import IO_CASES as CASES, SIZE, call_on as call, make_set

@pytest.mark.parametrize("operations", CASES.values(), ids=CASES.keys())
def test_against_fileio(segments, tmp_path, operations):
    names, data = segments
    whole = tmp_path / "whole"
    whole.write_bytes(data)
    with kn_tool.open(names[0], allow_short=True) as stream, io.FileIO(whole) as reference:
        for operation in operations:
            assert call(stream, operation) == call(reference, operation), operation


def test_is_a_raw_io(segments):
    names, data = segments
    with kn_tool.open(names[0], allow_short=True) as stream:
        assert isinstance(stream, io.RawIOBase) and isinstance(stream, io.IOBase)
        assert stream.size == len(data) == SIZE
        assert stream.segments == [(name, size) for name, size in zip(names, [1000, 0, 4096, 777])]
        assert stream.error == 0 and stream.name == names[0] and stream.mode == "rb"
        with pytest.raises(io.UnsupportedOperation):
            stream.fileno()
    assert stream.closed


def _numpy_buffer(size):
    numpy = pytest.importorskip("numpy", reason="numpy is missing for %s" % sys.executable)
    return numpy.zeros(size, dtype=numpy.uint8)


def _mmap_buffer(size):
    return mmap.mmap(-1, size)


BUFFERS = {
    "bytearray": bytearray,
    "memoryview": lambda size: memoryview(bytearray(size)),
    "memoryview slice": lambda size: memoryview(bytearray(size + 10))[5:5 + size],
    "array": lambda size: array.array("B", bytes(size)),
    "mmap": _mmap_buffer,
    "numpy": _numpy_buffer,
}


@pytest.mark.parametrize("make", BUFFERS.values(), ids=BUFFERS.keys())
def test_readinto_each_buffer(segments, make):
    names, data = segments
    with kn_tool.open(names[0], allow_short=True) as stream:
        buffer = make(3000)
        stream.seek(900)
        assert stream.readinto(buffer) == 3000
        assert bytes(memoryview(buffer).cast("B")) == data[900:3900]
        assert stream.tell() == 3900
        buffer = make(2000)
        assert stream.readinto_at(buffer, SIZE - 1500) == 1500
        assert bytes(memoryview(buffer).cast("B"))[:1500] == data[-1500:]
        assert stream.tell() == 3900


def test_readinto_writes_in_place(segments):
    """The bytes land in the caller's memory: a view of a larger buffer changes it."""
    names, data = segments
    backing = bytearray(b"\xee" * 100)
    with kn_tool.open(names[0], allow_short=True) as stream:
        assert stream.readinto_at(memoryview(backing)[10:20], 995) == 10
    assert backing[:10] == b"\xee" * 10 and backing[10:20] == data[995:1005]
    assert backing[20:] == b"\xee" * 80


def test_buffers_refused(segments):
    names, _ = segments
    with kn_tool.open(names[0], allow_short=True) as stream:
        for readonly in (b"abc", memoryview(b"abc")):
            with pytest.raises(TypeError):
                stream.readinto(readonly)
        with pytest.raises(TypeError):
            stream.readinto_at(bytearray(4), "0")
        with pytest.raises(OSError) as caught:
            stream.readinto_at(bytearray(4), -1)
        assert caught.value.errno == 22
        with pytest.raises(ValueError):
            stream.pread(-1, 0)


def test_pread(segments):
    names, data = segments
    with kn_tool.open(names[0], allow_short=True) as stream:
        stream.seek(17)
        rows = [(10, 0), (20, 990), (4096, 1000), (5000, 500), (10, SIZE - 4), (10, SIZE),
                (10, SIZE + 9), (0, 5)]
        for size, offset in rows:
            assert stream.pread(size, offset) == data[offset:offset + size], (size, offset)
        assert stream.tell() == 17


@pytest.mark.parametrize("buffer_size", [1, 100, 8192])
def test_buffered_reader(segments, buffer_size):
    names, data = segments
    with io.BufferedReader(kn_tool.open(names[0], allow_short=True), buffer_size) as buffered:
        assert buffered.read(5) == data[:5]
        assert buffered.peek(1)[:1] == data[5:6]
        buffered.seek(-10, io.SEEK_END)
        assert buffered.read() == data[-10:]
        buffered.seek(1990)
        assert buffered.read(3000) == data[1990:4990]
        assert buffered.seek(0) == 0
        assert buffered.read() == data


def test_names_as_given(segments, tmp_path):
    """A sequence is used as given (here out of order and as bytes and path objects); a path
    with single=True is read alone."""
    names, data = segments
    order = [os.fsencode(names[2]), names[0], tmp_path / os.path.basename(names[3])]
    with kn_tool.open(order) as stream:
        assert stream.read() == data[1000:5096] + data[:1000] + data[5096:]
        assert stream.segments[0] == (os.fsencode(names[2]), 4096)
    with kn_tool.open(names[0], single=True) as stream:
        assert stream.read() == data[:1000]
    with kn_tool.open(os.fsencode(names[0]), allow_short=True) as stream:
        assert stream.segments[1][0] == os.fsencode(names[1])


def test_find_and_check(segments, tmp_path):
    names, _ = segments
    assert kn_tool.find_segments(names[0]) == names
    assert kn_tool.find_segments(os.fsencode(names[1])) == [os.fsencode(n) for n in names[1:]]
    (tmp_path / "even").mkdir()
    even, _ = make_set(tmp_path / "even", [100, 100, 7])
    assert kn_tool.check_segments(even) == []
    assert kn_tool.check_segments(even, [100, 100, 7]) == []
    problems = kn_tool.check_segments(names)  # 1000, 0, 4096, 777: the empty part is short
    assert problems == [kn_tool.SegmentProblem(kn_tool.ProblemKind.SHORT, 1, names[1], None, 0,
                                               1000)]
    assert str(problems[0].kind) and problems[0].kind.name == "SHORT"
    bytes_problems = kn_tool.check_segments([os.fsencode(n) for n in names])
    assert bytes_problems[0].name == os.fsencode(names[1])


def test_versions():
    assert kn_tool.__version__ == kn_tool.library_version
    assert [int(part) for part in kn_tool.library_version.split(".")] >= [1, 2, 0]


def test_help_reads_well():
    text = kn_tool.Stream.__doc__ + kn_tool.Stream.pread.__doc__ + kn_tool.open.__doc__
    assert "io.RawIOBase" in text and "offset" in text
    assert kn_tool.Stream.readinto_at.__text_signature__ == "($self, buffer, offset, /)"


# The name of the set a first name begins, as the tools show it (the library's answer).
SET_NAMES = {"disk.raw.000": "disk.raw", "dir/name.1of5": "name", "xaa": "x",
             "VTS_01_1.VOB": "VTS_01", "plain": "plain"}


def test_set_name():
    for first, name in SET_NAMES.items():
        assert kn_tool.set_name(first) == name
        assert kn_tool.set_name(os.fsencode(first)) == os.fsencode(name)
    with pytest.raises(OSError):
        kn_tool.set_name("dir/")
