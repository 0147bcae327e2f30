"""Failures: each is an OSError of the errno's subclass naming the segment, or ValueError on a
closed stream; a read that fails never hands out zeros."""
import errno
import io
import os
import shutil
import tempfile

import pytest

import kn_tool
from support import make_set


def _missing(directory, names):
    os.remove(names[1])
    return [names[0], names[1]], names[1]


def _directory(directory, names):
    os.remove(names[1])
    os.mkdir(names[1])
    return names[0], names[1]


def _fifo(directory, names):
    os.remove(names[1])
    os.mkfifo(names[1])
    return [names[0], names[1]], names[1]


def _fifo_alone(directory, names):
    fifo = os.path.join(directory, "pipe")
    os.mkfifo(fifo)
    return fifo, fifo


def _nothing(directory, names):
    return os.path.join(directory, "absent.000"), os.path.join(directory, "absent.000")


def _not_a_directory(directory, names):
    return [names[0], names[1] + "/x"], names[1] + "/x"


# (make the case: answers what to open and the name the error must carry), exception, errno
OPEN_FAILURES = {
    "missing": (_missing, FileNotFoundError, errno.ENOENT),
    "directory": (_directory, IsADirectoryError, errno.EISDIR),
    "fifo": (_fifo, OSError, errno.ESPIPE),
    "fifo alone": (_fifo_alone, OSError, errno.ESPIPE),
    "nothing": (_nothing, FileNotFoundError, errno.ENOENT),
    "not a directory": (_not_a_directory, NotADirectoryError, errno.ENOTDIR),
}


@pytest.mark.parametrize("make, exception, number", OPEN_FAILURES.values(),
                         ids=OPEN_FAILURES.keys())
def test_open_failures(tmp_path, make, exception, number):
    names, _ = make_set(tmp_path, [10, 10, 10])
    target, failing = make(str(tmp_path), names)
    with pytest.raises(exception) as caught:
        kn_tool.open(target)
    assert caught.value.errno == number
    assert caught.value.filename == failing
    assert caught.value.strerror


def test_gap(tmp_path):
    names, data = make_set(tmp_path, [10, 10, 10, 10, 10])
    os.remove(names[2])
    assert [p.kind for p in kn_tool.check_segments(names[:2])] == [kn_tool.ProblemKind.GAP]
    for target in (names[0], names[:2]):
        with pytest.raises(kn_tool.GapError) as caught:
            kn_tool.open(target)
        gap = caught.value
        assert isinstance(gap, FileNotFoundError) and gap.errno == errno.ENOENT
        assert gap.filename == gap.missing == names[2] and gap.following == 2
        assert names[2] in str(gap)
    with pytest.warns(kn_tool.SegmentWarning, match="gap"):
        with kn_tool.open(names[0], allow_gaps=True) as stream:
            assert stream.read() == data[:20]
    with kn_tool.open(names[0], single=True) as stream:
        assert stream.size == 10


def _not_first(names):
    return names[1:], "not the first part"


def _short_in_a_list(names):
    os.truncate(names[1], 5)
    return names, "shorter than the first part"


def _short_allowed(names):
    os.truncate(names[1], 5)
    return names[0], "shorter than the first part"


def _out_of_order(names):
    return [names[1], names[0]], "does not follow"


def _stray(names):
    stray = names[0][:-len(".000")] + ".info"
    with open(stray, "wb") as out:
        out.write(b"abc")
    return sorted(names + [stray]), "'%s' is not a part of the set: its name is not on the " \
        "set's counter \\(3 bytes\\)" % stray


WARNINGS = {"not first": _not_first, "short in a list": _short_in_a_list,
            "short allowed": _short_allowed, "out of order": _out_of_order, "stray": _stray}


@pytest.mark.parametrize("make", WARNINGS.values(), ids=WARNINGS.keys())
def test_warnings(tmp_path, make):
    """Problems that leave every byte where it belongs open the set as it stands, with a
    SegmentWarning each; a short part found from the first name only with allow_short."""
    names, _ = make_set(tmp_path, [10, 10, 10])
    target, text = make(names)
    listed = kn_tool.find_segments(target) if isinstance(target, str) else target
    assert kn_tool.check_segments(listed)
    with pytest.warns(kn_tool.SegmentWarning, match=text):
        kn_tool.open(target, allow_short=True).close()


def test_refused_sets(tmp_path):
    """A short middle part in a set found from its first name shifts every later byte, and a
    name given twice reads a part twice: both raise SetError with the C tools' words, and
    nothing stays open."""
    names, _ = make_set(tmp_path, [10, 10, 10])
    os.truncate(names[1], 4)
    cases = [(names[0], {}, kn_tool.ProblemKind.SHORT,
              "'%s' is shorter than the first part: 4 bytes, not 10 bytes" % names[1]),
             ([names[0], names[2], names[0]], {"allow_short": True}, kn_tool.ProblemKind.ORDER,
              "'%s' is given twice, as segments 0 and 2" % names[0])]
    before = len(os.listdir("/proc/self/fd"))
    for target, options, kind, text in cases:
        with pytest.raises(kn_tool.SetError) as caught:
            kn_tool.open(target, **options)
        assert caught.value.problem.kind == kind and str(caught.value) == text
        assert isinstance(caught.value, ValueError)
    assert len(os.listdir("/proc/self/fd")) == before


def test_check_takes_any_iterables(tmp_path):
    """Sizes may come from a generator, and bytes names are shown decoded in the warnings."""
    names, _ = make_set(tmp_path, [10, 10, 10])
    problems = kn_tool.check_segments(iter(names), (size for size in [10, 4, 10]))
    assert [(p.kind, p.index, p.count) for p in problems] == [(kn_tool.ProblemKind.SHORT, 1, 4)]
    os.truncate(names[1], 4)
    with pytest.warns(kn_tool.SegmentWarning) as caught:
        kn_tool.open(os.fsencode(names[0]), allow_short=True).close()
    assert [str(w.message) for w in caught] == [
        "'%s' is shorter than the first part: 4 bytes, not 10 bytes" % names[1]]


def test_permission(tmp_path):
    """A segment the user may not read: checked as uid/gid 65534 when running as root, which
    permissions do not stop."""
    directory = tempfile.mkdtemp()
    try:
        os.chmod(directory, 0o755)
        names, _ = make_set(directory, [10, 10, 10])
        os.chmod(names[1], 0)
        _as_nobody(lambda: _expect_permission_error(names))
    finally:
        shutil.rmtree(directory)


def _as_nobody(check):
    """Runs check as uid/gid 65534 in a child when running as root (which permissions do not
    stop), else here."""
    if os.getuid() != 0:
        check()
        return
    child = os.fork()
    if child == 0:
        status = 1
        try:
            os.setgroups([])
            os.setgid(65534)
            os.setuid(65534)
            check()
            status = 0
        finally:
            os._exit(status)
    _, status = os.waitpid(child, 0)
    assert os.waitstatus_to_exitcode(status) == 0


def test_later_name_cannot_be_looked_up():
    """The third name is a link into a directory the user may not search: discovery fails on
    it, and the error names it, as the library does, saying that it is a later part."""
    directory = tempfile.mkdtemp()
    try:
        os.chmod(directory, 0o755)
        names, _ = make_set(directory, [10, 10, 10])
        locked = os.path.join(directory, "locked")
        os.mkdir(locked, 0o700)
        os.replace(names[2], os.path.join(locked, "part"))
        os.symlink(os.path.join(locked, "part"), names[2])

        def check():
            for call in (kn_tool.find_segments, kn_tool.open):
                try:
                    call(names[0])
                except PermissionError as error:
                    assert error.errno == errno.EACCES and error.filename == names[2], error
                    assert "later part" in error.strerror, error
                else:
                    raise AssertionError("found a set through a link it may not follow")
            try:
                kn_tool.find_segments(os.fsencode(names[0]))
            except PermissionError as error:
                assert error.filename == os.fsencode(names[2]), error
        _as_nobody(check)
    finally:
        shutil.rmtree(directory)


def _expect_permission_error(names):
    try:
        kn_tool.open(names[0], allow_short=True)
    except PermissionError as error:
        assert error.errno == errno.EACCES and error.filename == names[1]
    else:
        raise AssertionError("opened a segment without read permission")


def test_bad_arguments(segments):
    names, _ = segments
    rows = [(lambda: kn_tool.open([]), ValueError),
            (lambda: kn_tool.open(names[0] + "\0"), ValueError),
            (lambda: kn_tool.open(names, single=True), ValueError),
            (lambda: kn_tool.open(42), TypeError),
            (lambda: kn_tool.find_segments(names[0] + "x"), FileNotFoundError),
            (lambda: kn_tool.check_segments([]), ValueError),
            (lambda: kn_tool.check_segments(names[0]), TypeError),
            (lambda: kn_tool.check_segments(os.fsencode(names[0])), TypeError)]
    for make, exception in rows:
        with pytest.raises(exception):
            make()


def test_closed(segments):
    names, _ = segments
    stream = kn_tool.open(names[0], allow_short=True)
    stream.close()
    calls = [lambda: stream.pread(1, 0), lambda: stream.readinto_at(bytearray(1), 0),
             stream.read, stream.readall, lambda: stream.readinto(bytearray(1)),
             lambda: stream.seek(0), stream.tell, stream.fileno, stream.readable, stream.flush,
             lambda: stream.write(b"x"), lambda: stream.__enter__(), lambda: iter(stream)]
    for call in calls:
        with pytest.raises(ValueError):
            call()
    assert stream.closed and stream.size == 4096 + 777 + 1000 and stream.error == 0
    with pytest.raises(ValueError):
        io.BufferedReader(stream)


def test_read_failure(tmp_path, faultfs):
    """Reads through a FUSE file system that fails every read reaching offset 500 of a file:
    the middle segment fails past its own offset 500, the others never reach it."""
    backing = tmp_path / "backing"
    backing.mkdir()
    _, data = make_set(backing, [100, 1000, 100])
    fs = faultfs(backing, "--errno=5", "--from=500")
    names = [fs.path("disk.raw.%03d" % i) for i in range(3)]
    with kn_tool.open(names[0], allow_short=True) as stream:
        good = stream.pread(500, 0)
        assert len(good) == 500 and stream.error == 0
        buffer = bytearray(b"\xaa" * 300)
        failures = [lambda: stream.pread(200, 550), lambda: stream.readinto_at(buffer, 450),
                    lambda: (stream.seek(400), stream.read(300)), stream.readall,
                    lambda: (stream.seek(0), stream.readinto(bytearray(1000)))]
        for call in failures:
            with pytest.raises(OSError) as caught:
                call()
            assert caught.value.errno == errno.EIO
            assert caught.value.filename == names[1]
        assert stream.error == errno.EIO
        # What the failed read left in the buffer is either untouched or the files' bytes.
        assert all(b == 0xAA or b == data[450 + i] for i, b in enumerate(buffer))
        stream.seek(400)
        with pytest.raises(OSError):
            stream.read(300)
        assert stream.tell() == 400  # a failed read does not move
        assert good == data[:500] and stream.pread(100, 1100) == data[1100:]
        with pytest.raises(OSError) as caught:
            io.BufferedReader(stream).read()
        assert caught.value.errno == errno.EIO


def test_shrunk_segment(segments):
    """A segment cut short under an open stream: ENODATA naming it, never zeros."""
    names, data = segments
    with kn_tool.open(names[0], allow_short=True) as stream:
        os.truncate(names[2], 100)
        assert stream.pread(90, 1000) == data[1000:1090]
        with pytest.raises(OSError) as caught:
            stream.pread(200, 1000)
        assert caught.value.errno == errno.ENODATA and caught.value.filename == names[2]
        assert stream.pread(50, 5096) == data[5096:5146]
        assert stream.error == errno.ENODATA


def test_descriptor_limit(tmp_path):
    """More segments than the descriptor limit allows: EMFILE saying how to raise it (checked in
    a child, whose limit is lowered)."""
    import resource
    names, _ = make_set(tmp_path, [1] * 40)
    child = os.fork()
    if child == 0:
        status = 1
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (32, resource.getrlimit(
                resource.RLIMIT_NOFILE)[1]))
            try:
                kn_tool.open(names[0], allow_short=True)
            except OSError as error:
                status = 0 if error.errno == errno.EMFILE and "RLIMIT_NOFILE" in str(error) \
                    else 2
        finally:
            os._exit(status)
    _, status = os.waitpid(child, 0)
    assert os.waitstatus_to_exitcode(status) == 0
