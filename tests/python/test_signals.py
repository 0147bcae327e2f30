"""Reads that a hung file system holds: Ctrl-C ends one in the main thread as it ends os.pread,
and the stream goes on serving the reads that can be served. The FUSE fault file system holds
every read that reaches an offset until its reader is interrupted."""
import os
import signal
import subprocess
import sys
import textwrap
import time

import kn_tool
from support import make_set

HELD_FROM = 3000

# Reads at HELD_FROM in its main thread (held), reports how long a SIGINT took to end the read,
# then reads what is not held.
READER = textwrap.dedent("""
    import os, sys, time, kn_tool
    mark, call, names = sys.argv[1], sys.argv[2], sys.argv[3:]
    stream = kn_tool.open(names)
    calls = {
        "pread": lambda: stream.pread(100, %(held)d),
        "readinto_at": lambda: stream.readinto_at(bytearray(100), %(held)d),
        "read": lambda: (stream.seek(%(held)d), stream.read(100)),
        "readinto": lambda: (stream.seek(%(held)d), stream.readinto(bytearray(100))),
    }
    try:
        calls[call]()
    except KeyboardInterrupt:
        with open(mark + ".signalled") as sent:
            waited = time.monotonic() - float(sent.read())
        print("interrupted after %%.3f s" %% waited)
    else:
        print("not interrupted")
    print(stream.pread(10, 5).hex(), stream.tell())
    stream.close()
""" % {"held": HELD_FROM})


def _interrupt_when_held(child, mark):
    deadline = time.monotonic() + 20
    while not os.path.exists(mark):
        assert child.poll() is None and time.monotonic() < deadline, "the read was never held"
        time.sleep(0.01)
    time.sleep(0.05)  # into the kernel's wait
    with open(mark + ".signalled", "w") as sent:
        sent.write(repr(time.monotonic()))
    child.send_signal(signal.SIGINT)


def test_ctrl_c_ends_a_held_read(tmp_path, faultfs):
    backing = tmp_path / "backing"
    backing.mkdir()
    _, data = make_set(backing, [2000, 2000, 4000])
    for call in ("pread", "readinto_at", "read", "readinto"):
        mark = str(tmp_path / ("held-" + call))
        fs = faultfs(backing, "--hold=" + mark, "--from=%d" % (HELD_FROM - 2000))
        names = [fs.path("disk.raw.%03d" % i) for i in range(3)]
        child = subprocess.Popen([sys.executable, "-c", READER, mark, call, *names],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            _interrupt_when_held(child, mark)
            out, err = child.communicate(timeout=10)
        except subprocess.TimeoutExpired:
            child.kill()
            out, err = child.communicate()
            raise AssertionError("%s: SIGINT did not end the held read: %s" % (call, err))
        finally:
            if child.poll() is None:
                child.kill()
                child.wait()
        lines = out.splitlines()
        assert child.returncode == 0 and len(lines) == 2, (call, out, err)
        assert lines[0].startswith("interrupted after"), (call, out)
        print(call, lines[0])
        # The stream serves what is not held, and an interrupted read did not move it.
        position = HELD_FROM if call in ("read", "readinto") else 0
        assert lines[1] == "%s %d" % (data[5:15].hex(), position), (call, lines[1])


def test_threads_other_than_main_read_in_place(tmp_path, faultfs):
    """Only the main thread runs signal handlers: another thread's read is its own, and a
    signal it receives (here SIGUSR1 sent to it) interrupts it only for the kernel, which then
    serves the retried read (the file system holds the first read alone)."""
    import threading
    backing = tmp_path / "backing"
    backing.mkdir()
    _, data = make_set(backing, [2000, 2000, 2000])
    mark = str(tmp_path / "held")
    fs = faultfs(backing, "--hold=" + mark, "--from=%d" % (HELD_FROM - 2000), "--times=1")
    names = [fs.path("disk.raw.%03d" % i) for i in range(3)]
    previous = signal.signal(signal.SIGUSR1, lambda number, frame: None)
    got = []
    try:
        with kn_tool.open(names) as stream:
            thread = threading.Thread(target=lambda: got.append(stream.pread(100, HELD_FROM)))
            thread.start()
            deadline = time.monotonic() + 20
            while not os.path.exists(mark) and time.monotonic() < deadline:
                time.sleep(0.01)
            assert os.path.exists(mark)
            time.sleep(0.05)
            signal.pthread_kill(thread.ident, signal.SIGUSR1)
            thread.join(10)
            assert not thread.is_alive()
    finally:
        signal.signal(signal.SIGUSR1, previous)
    assert got == [data[HELD_FROM:HELD_FROM + 100]]


# Opens a set whose every read is held, then reads it in the main thread until a SIGINT.
HELD_FROM_THE_START = textwrap.dedent("""
    import sys, kn_tool
    stream = kn_tool.open(sys.argv[1:])
    print("opened", stream.size, flush=True)
    sys.stdin.readline()  # once the check's held read is told apart from this one
    try:
        stream.pread(10, 0)
    except KeyboardInterrupt:
        print("interrupted")
""")


def test_open_beside_a_held_first_read(tmp_path, faultfs):
    """Opening reads the first segment's first bytes (the container check): a file system that
    holds that read delays the open by the library's bound only, and the read after it ends on
    a SIGINT."""
    backing = tmp_path / "backing"
    backing.mkdir()
    make_set(backing, [100, 100])
    mark = str(tmp_path / "held")
    fs = faultfs(backing, "--hold=" + mark, "--from=0")
    names = [fs.path("disk.raw.%03d" % i) for i in range(2)]
    child = subprocess.Popen([sys.executable, "-c", HELD_FROM_THE_START, *names],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "opened 200\n"
        os.remove(mark)  # the check's own read made it
        child.stdin.write("go\n")
        child.stdin.flush()
        deadline = time.monotonic() + 20
        while not os.path.exists(mark):
            assert child.poll() is None and time.monotonic() < deadline, "never held"
            time.sleep(0.01)
        time.sleep(0.05)
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=10)
    finally:
        if child.poll() is None:
            child.kill()
            child.communicate()
    assert child.returncode == 0 and out == "interrupted\n", err


def _readers():
    """The threads of this process that the binding's readers run on."""
    found = set()
    for task in os.listdir("/proc/self/task"):
        try:
            with open("/proc/self/task/%s/comm" % task) as comm:
                if comm.read().strip() == "kn_tool reader":
                    found.add(task)
        except OSError:
            pass  # ended meanwhile
    return found


def test_main_thread_reads_share_a_reader(tmp_path, faultfs):
    """The main thread's reads from a FUSE file system are handed to a reader thread that stays
    for the next one: one reader serves them all, not one each."""
    backing = tmp_path / "backing"
    backing.mkdir()
    _, data = make_set(backing, [3000, 3000])
    fs = faultfs(backing)
    names = [fs.path("disk.raw.%03d" % i) for i in range(2)]
    with kn_tool.open(names) as stream:
        assert stream.pread(50, 0) == data[:50]
        first = _readers()
        for offset in range(0, 6000, 25):
            assert stream.pread(50, offset) == data[offset:offset + 50]
        assert len(first) == 1 and _readers() == first
