"""kn_tool.create: a set written through the Writer reads back whole with kn_tool.open, no name is
ever overwritten, and a full disk leaves a durable prefix that a resumed writer completes."""
import errno
import io
import os
import subprocess
import tempfile

import pytest

import kn_tool
from support import pattern

# (first name, segment size, total, the sizes of the writes): the set has every segment full
# but the last, under the names find_segments follows.
ROUND_TRIPS = {
    ".000": ("disk.raw.000", 100, 1050, [1050]),
    ".001": ("disk.raw.001", 64, 640, [1, 63, 64, 512]),
    "letters": ("disk.raw.aa", 10, 95, [7] * 13 + [4]),
    "split": ("xaa", 4096, 3 * 4096 + 1, [5000, 5000, 2289]),
    "past 1,000 parts": ("wide.000", 1, 1003, [1003]),
    "one part": ("one.000", 1 << 20, 300, [300]),
    "empty": ("none.000", 10, 0, []),
}


@pytest.mark.parametrize("first, size, total, writes", ROUND_TRIPS.values(),
                         ids=ROUND_TRIPS.keys())
def test_round_trip(tmp_path, first, size, total, writes):
    data, at = pattern(total, seed=3), 0
    first = str(tmp_path / first)
    with kn_tool.create(first, size) as writer:
        assert isinstance(writer, io.RawIOBase) and writer.writable()
        assert not writer.readable() and not writer.seekable()
        for length in writes:
            assert writer.write(memoryview(data)[at:at + length]) == length
            at += length
        assert writer.tell() == writer.written == total
        writer.flush()
        assert writer.durable == total
    assert writer.closed and writer.durable == total and writer.error == 0
    names = kn_tool.find_segments(first)
    assert len(names) == max(1, -(-total // size)) == writer.segment_count
    assert [os.path.getsize(name) for name in names[:-1]] == [size] * (len(names) - 1)
    assert kn_tool.check_segments(names) == []
    with kn_tool.open(first) as stream:
        assert stream.read() == data


def test_names_and_bytes(tmp_path):
    """A bytes first name answers bytes names; first_name builds the first name of a scheme."""
    first = os.fsencode(kn_tool.first_name(str(tmp_path / "disk.raw"), "001"))
    assert first.endswith(b"disk.raw.001")
    with kn_tool.create(first, 5) as writer:
        writer.write(b"0123456789ab")
        assert writer.segment_name(2) == first[:-1] + b"3"
        assert writer.name == first and writer.mode == "wb" and writer.segment_size == 5
    assert kn_tool.first_name("x", "split") == "xaa"
    with pytest.raises(OSError) as caught:
        kn_tool.first_name("disk.raw", "split")
    assert caught.value.errno == errno.EINVAL


def test_existing_names_refused(tmp_path):
    """A name of the set that exists refuses the set before a byte is written, naming it; a name
    that appears during the writing stops it there, naming it, with the bytes before durable."""
    (tmp_path / "taken.001").write_bytes(b"evidence")
    for first, named in (("taken.000", "taken.001"), ("taken.001", "taken.001")):
        with pytest.raises(FileExistsError) as caught:
            kn_tool.create(str(tmp_path / first), 10)
        assert caught.value.filename == str(tmp_path / named)
    assert sorted(os.listdir(tmp_path)) == ["taken.001"]
    assert (tmp_path / "taken.001").read_bytes() == b"evidence"

    first = str(tmp_path / "late.000")
    writer = kn_tool.create(first, 10)
    (tmp_path / "late.002").write_bytes(b"evidence")
    with pytest.raises(FileExistsError) as caught:
        writer.write(pattern(35))
    assert caught.value.filename == str(tmp_path / "late.002")
    assert writer.error == errno.EEXIST and writer.failed_index == 2 and writer.durable == 20
    with pytest.raises(FileExistsError):  # the failure sticks
        writer.write(b"x")
    with pytest.raises(FileExistsError):
        writer.close()
    assert writer.closed and (tmp_path / "late.002").read_bytes() == b"evidence"


def test_closed_and_unsupported(tmp_path):
    writer = kn_tool.create(str(tmp_path / "d.000"), 10)
    for call in (writer.fileno, lambda: writer.seek(0), writer.read, lambda: writer.truncate(0)):
        with pytest.raises(io.UnsupportedOperation):
            call()
    writer.close()
    writer.close()
    for call in (lambda: writer.write(b"x"), writer.sync, writer.flush, writer.tell,
                 writer.writable, lambda: writer.segment_name(0)):
        with pytest.raises(ValueError):
            call()
    with pytest.raises(TypeError):
        kn_tool.create(str(tmp_path / "e.000"), True)
    with pytest.raises(OSError) as caught:
        kn_tool.create(str(tmp_path / "disk_"), 10)
    assert caught.value.errno == errno.EINVAL


def test_buffered_writer(tmp_path):
    data = pattern(100_000, seed=9)
    first = str(tmp_path / "b.000")
    with io.BufferedWriter(kn_tool.create(first, 30_000), 8192) as buffered:
        for at in range(0, len(data), 777):
            buffered.write(data[at:at + 777])
    with kn_tool.open(first) as stream:
        assert stream.read() == data


@pytest.fixture
def small_tmpfs():
    """A tmpfs of 64 KiB, mounted for the test (root only)."""
    point = tempfile.mkdtemp()
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k,mode=0755", "tmpfs",
                              point], capture_output=True, text=True)
    if mounted.returncode != 0:
        os.rmdir(point)
        pytest.skip("cannot mount a small tmpfs here: %s" % mounted.stderr.strip())
    yield point
    subprocess.run(["umount", point], check=False)
    os.rmdir(point)


def test_full_disk_then_resume(small_tmpfs):
    """A full file system: OSError ENOSPC naming the segment being written, the first `durable`
    bytes on disk as a set, and a writer resumed there once space is freed ends with the whole
    data."""
    filler = os.path.join(small_tmpfs, "filler")
    with open(filler, "wb") as out:
        out.write(b"\0" * 40960)
    data = pattern(60_000, seed=5)
    first = os.path.join(small_tmpfs, "full.000")
    writer = kn_tool.create(first, 8192)
    with pytest.raises(OSError) as caught:
        for at in range(0, len(data), 4096):
            writer.write(data[at:at + 4096])
        writer.sync()
    failure = caught.value
    assert failure.errno == errno.ENOSPC
    assert failure.filename == writer.segment_name(writer.failed_index)
    durable = writer.durable
    assert 0 < durable < len(data)
    with pytest.raises(OSError):
        writer.close()
    with kn_tool.open(first) as stream:
        assert stream.read(durable) == data[:durable]

    os.remove(filler)
    with kn_tool.create(first, 8192, resume_at=durable) as resumed:
        assert resumed.written == durable
        resumed.write(data[durable:])
    with kn_tool.open(first) as stream:
        assert stream.read() == data
    assert kn_tool.check_segments(kn_tool.find_segments(first)) == []


def test_threads_and_dropping(tmp_path):
    """Writes from two threads at once each go in whole (the writer takes one at a time); a
    writer dropped unclosed is closed by io's finaliser, its bytes durable."""
    import threading
    first = str(tmp_path / "t.000")
    writer = kn_tool.create(first, 1000)
    chunks = {name: bytes([name]) * 4096 for name in (1, 2)}

    def write(name):
        for _ in range(50):
            writer.write(chunks[name])

    threads = [threading.Thread(target=write, args=(name,)) for name in chunks]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert "written=409600" in repr(writer)
    writer.close()
    with kn_tool.open(first) as stream:
        pieces = [stream.read(4096) for _ in range(100)]
    assert sorted(pieces) == sorted([chunks[1]] * 50 + [chunks[2]] * 50)

    dropped = str(tmp_path / "d.000")
    writer = kn_tool.create(dropped, 10)
    writer.write(b"x" * 25)
    del writer
    with kn_tool.open(dropped) as stream:
        assert stream.read() == b"x" * 25


def test_segment_names_ahead(tmp_path):
    """Names ahead of the writing, up to where letters run out."""
    with kn_tool.create(str(tmp_path / "l.aa"), 10) as writer:
        assert writer.segment_name(675) == str(tmp_path / "l.zz")
        for index, number in ((676, errno.ERANGE), (-1, errno.EINVAL)):
            with pytest.raises(OSError) as caught:
                writer.segment_name(index)
            assert caught.value.errno == number
