"""Reference counts and memory stay flat over 100,000 calls of each kind."""
import gc
import sys

import pytest

import kn_tool
from support import make_set

CALLS = 100_000


def _resident_kib():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * 4


def _flat(action, counted, calls=CALLS):
    """Runs action calls times after a warm-up (which may fill caches once); answers the growth
    of the reference counts of the objects counted, of the interpreter's blocks and of the
    resident memory (KiB)."""
    for _ in range(1000):
        action()
    gc.collect()
    references = [sys.getrefcount(thing) for thing in counted]
    blocks, resident = sys.getallocatedblocks(), _resident_kib()
    for _ in range(calls):
        action()
    gc.collect()
    grown = [sys.getrefcount(thing) for thing in counted]
    grown = [after - before for after, before in zip(grown, references)]
    return grown, sys.getallocatedblocks() - blocks, _resident_kib() - resident


def _raises(call, exception):
    def action():
        try:
            call()
        except exception:
            pass
        else:
            raise AssertionError("no %s" % exception.__name__)
    return action


@pytest.fixture(scope="module")
def opened(tmp_path_factory):
    names, _ = make_set(tmp_path_factory.mktemp("leaks"), [3000, 0, 5000])
    with kn_tool.open(names[0], allow_short=True) as stream:
        yield names, stream


def _actions(names, stream):
    buffer = bytearray(700)
    closed = kn_tool.open(names[0], allow_short=True)
    closed.close()
    return {
        "pread": lambda: stream.pread(512, 2900),
        "readinto_at": lambda: stream.readinto_at(buffer, 2800),
        "seek and read": lambda: (stream.seek(-600, 2), stream.read(300)),
        "readinto": lambda: (stream.seek(10), stream.readinto(memoryview(buffer))),
        "segments": lambda: stream.segments,
        "bad offset": _raises(lambda: stream.pread(1, -1), OSError),
        "closed": _raises(lambda: closed.pread(1, 0), ValueError),
        "open and close": lambda: kn_tool.open(names[0], allow_short=True).close(),
        "failed open": _raises(lambda: kn_tool.open([names[0], names[0] + "x"]),
                               FileNotFoundError),
        "find": lambda: kn_tool.find_segments(names[0]),
        "failed find": _raises(lambda: kn_tool.find_segments(names[0] + "x"), FileNotFoundError),
        "check": lambda: kn_tool.check_segments(names),
    }


ACTIONS = ["pread", "readinto_at", "seek and read", "readinto", "segments", "bad offset",
           "closed", "open and close", "failed open", "find", "failed find", "check"]


@pytest.mark.parametrize("name", ACTIONS)
def test_flat(opened, name):
    names, stream = opened
    action = _actions(names, stream)[name]
    references, blocks, resident = _flat(action, [stream, kn_tool.Stream, names[0], names])
    assert references == [0, 0, 0, 0]
    assert blocks < 100, "%d interpreter blocks more after %d calls" % (blocks, CALLS)
    assert resident < 1024, "%d KiB more resident memory after %d calls" % (resident, CALLS)
