"""A Stream's life against what can happen around it: collections in other threads while one
dies, a close from inside its own arguments, a fork while another thread reads, and positions
at the edge of 64 bits."""
import errno
import io
import os
import subprocess
import sys
import threading

import pytest

import kn_tool
from support import CLOSING_ARGUMENTS, DROPPING, make_set

def test_dropped_while_others_collect(tmp_path):
    """Dropped unclosed streams release the interpreter's lock while their files close; other
    threads collect meanwhile (the run under AddressSanitizer is in test_asan.py)."""
    names, _ = make_set(tmp_path, [4096] * 8)
    run = subprocess.run([sys.executable, "-c", DROPPING, *names], capture_output=True,
                         text=True, timeout=120)
    assert run.returncode == 0 and run.stdout == "done\n", run.stderr[-2000:]


@pytest.mark.parametrize("call", CLOSING_ARGUMENTS.values(), ids=CLOSING_ARGUMENTS.keys())
def test_closed_by_an_argument(tmp_path, call):
    names, _ = make_set(tmp_path, [100, 100])
    stream = kn_tool.open(names)
    with pytest.raises(ValueError, match="closed"):
        call(stream)
    assert stream.closed


def test_closed_by_a_buffer(tmp_path):
    """A buffer whose export closes the stream (the buffer protocol in Python from 3.12 on)."""
    if sys.version_info < (3, 12):
        pytest.skip("__buffer__ needs Python 3.12")
    names, _ = make_set(tmp_path, [100, 100])
    stream = kn_tool.open(names)

    class Closing:
        def __buffer__(self, flags):
            stream.close()
            return memoryview(bytearray(10))

    for call in (lambda: stream.readinto(Closing()), lambda: stream.readinto_at(Closing(), 0)):
        with pytest.raises(ValueError, match="closed"):
            call()


def _open_descriptors_on(names):
    found = 0
    for fd in os.listdir("/proc/self/fd"):
        try:
            if os.readlink("/proc/self/fd/" + fd) in names:
                found += 1
        except OSError:
            pass
    return found


def test_child_closes_after_fork_during_a_read(tmp_path, faultfs):
    """A fork while another thread's read is held by the file system: in the child that reader
    does not exist, and close() closes every segment at once. The parent's read then ends (the
    file system holds only the first read; a signal to the thread makes the kernel retry it)."""
    import signal
    import time
    backing = tmp_path / "backing"
    backing.mkdir()
    _, data = make_set(backing, [2000, 2000])
    mark = str(tmp_path / "held")
    fs = faultfs(backing, "--hold=" + mark, "--from=1500", "--times=1")
    names = [fs.path("disk.raw.%03d" % i) for i in range(2)]
    previous = signal.signal(signal.SIGUSR1, lambda number, frame: None)
    got = []
    try:
        stream = kn_tool.open(names)
        reader = threading.Thread(target=lambda: got.append(stream.pread(1000, 1000)))
        reader.start()
        deadline = time.monotonic() + 20
        while not os.path.exists(mark) and time.monotonic() < deadline:
            time.sleep(0.01)
        assert os.path.exists(mark), "the read was never held"
        child = os.fork()
        if child == 0:
            status = 1
            try:
                assert stream.pread(5, 10) == data[10:15]
                stream.close()
                status = 0 if _open_descriptors_on(names) == 0 else 2
            finally:
                os._exit(status)
        _, status = os.waitpid(child, 0)
        assert os.waitstatus_to_exitcode(status) == 0
        assert _open_descriptors_on(names) == len(names)
        stream.close()  # the held read still runs: the files stay open until it ends
        assert _open_descriptors_on(names) == len(names)
        signal.pthread_kill(reader.ident, signal.SIGUSR1)
        reader.join(10)
        assert not reader.is_alive() and got == [data[1000:2000]]
        assert _open_descriptors_on(names) == 0
    finally:
        signal.signal(signal.SIGUSR1, previous)


BIGGEST = 2 ** 63 - 1

# (position to stand at, seek arguments): each move would pass the largest 64-bit position.
OVERFLOWING_SEEKS = {
    "end": (0, (BIGGEST, io.SEEK_END)),
    "current": (BIGGEST - 5, (10, io.SEEK_CUR)),
    "current from the top": (BIGGEST, (1, io.SEEK_CUR)),
    "beyond 64 bits": (0, (2 ** 63, io.SEEK_SET)),
}


@pytest.mark.parametrize("start, arguments", OVERFLOWING_SEEKS.values(),
                         ids=OVERFLOWING_SEEKS.keys())
def test_seek_overflow_refused(tmp_path, start, arguments):
    names, _ = make_set(tmp_path, [100, 50])
    with kn_tool.open(names) as stream:
        stream.seek(start)
        with pytest.raises((OSError, OverflowError)) as caught:
            stream.seek(*arguments)
        if isinstance(caught.value, OSError):
            assert caught.value.errno == errno.EINVAL
        assert stream.tell() == start
    with kn_tool.open(names) as stream:
        assert stream.seek(BIGGEST - 150, io.SEEK_END) == BIGGEST
        assert stream.seek(0, io.SEEK_CUR) == BIGGEST and stream.read(1) == b""
