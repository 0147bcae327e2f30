"""Many threads on one stream: positional reads beside a thread that reads and seeks."""
import random
import threading

import kn_tool
from support import make_set


def test_readinto_at_beside_read_and_seek(tmp_path):
    sizes = [4096 * 3 + 17, 0, 65536, 1, 40000, 8191]
    names, data = make_set(tmp_path, sizes * 4)
    size = len(data)
    failures = []
    start = threading.Barrier(17)

    def positional(seed):
        rng = random.Random(seed)
        buffer = bytearray(9000)
        view = memoryview(buffer)
        try:
            start.wait()
            for _ in range(300):
                offset, length = rng.randrange(size + 100), rng.randrange(1, 9000)
                got = stream.readinto_at(view[:length], offset)
                if view[:got] != data[offset:offset + length]:
                    failures.append(("readinto_at", offset, length, got))
        except Exception as error:  # reported below
            failures.append(error)

    def sequential():
        rng = random.Random(99)
        try:
            start.wait()
            for _ in range(300):
                whence = rng.choice([0, 1, 2])
                low = {0: 0, 1: -stream.tell(), 2: -size}[whence]
                where = stream.seek(rng.randrange(low, low + size + 100), whence)
                chunk = stream.read(rng.randrange(20000))
                if chunk != data[where:where + len(chunk)] or stream.tell() != where + len(chunk):
                    failures.append(("read", where, len(chunk)))
        except Exception as error:  # reported below
            failures.append(error)

    with kn_tool.open(names[0], allow_short=True) as stream:
        threads = [threading.Thread(target=positional, args=(i,)) for i in range(16)]
        threads.append(threading.Thread(target=sequential))
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    assert failures == []


def test_close_while_reading(tmp_path):
    """close() while other threads read: they finish or see ValueError, never a freed handle."""
    names, data = make_set(tmp_path, [1 << 16] * 8)
    stream = kn_tool.open(names[0], allow_short=True)
    outcomes = []

    def reader():
        buffer = bytearray(1 << 16)
        try:
            while True:
                if stream.readinto_at(buffer, 12345) != len(buffer) or \
                        buffer != data[12345:12345 + len(buffer)]:
                    outcomes.append("wrong bytes")
                    return
        except ValueError:
            outcomes.append("closed")
        except Exception as error:
            outcomes.append(error)

    threads = [threading.Thread(target=reader) for _ in range(4)]
    for thread in threads:
        thread.start()
    stream.pread(1, 0)
    stream.close()
    for thread in threads:
        thread.join()
    assert outcomes == ["closed"] * 4
