#!/usr/bin/env python3
"""Benchmarks of the Python binding kn_tool against os, io and the peers' bindings (pysmraw,
pytsk3), side by side in one run, in alternating rounds (the order rotates every round), over a
set of 900 segments holding 256 MiB. Every row reports the median time of each contender and
the ratio of kn_tool's speed to the contender's; timing decides nothing here.

    python3 bench/python_bench.py [--smoke] [--rounds N] [--data DIR]

kn_tool is imported from the environment (PYTHONPATH=build/default/python after a build). The
data (random bytes, the segments, an ext4 disk image split the same way) is made once under
--data (build/bench-python) and kept. --smoke runs every row once at a tiny size, as the test
command does. A peer missing for this Python is skipped with a note.
"""
import argparse
import io
import os
import random
import statistics
import subprocess
import sys
import threading
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(here), "tests", "python"))

import kn_tool  # noqa: E402
from support import make_disk, split_file as split  # noqa: E402

try:
    import pysmraw
except ImportError:
    pysmraw = None
try:
    import pytsk3
    import kn_tool.tsk
except ImportError:
    pytsk3 = None


class Sizes:
    def __init__(self, smoke):
        self.segments = 20 if smoke else 900
        self.total = (4 if smoke else 256) << 20
        # Parts of a whole number of sectors, the last one shorter, as split -b makes them (and
        # as TSK wants them).
        even = -(-self.total // self.segments)
        self.part = -(-even // 512) * 512
        while -(-self.total // self.part) < self.segments:
            self.part -= 512
        self.positions = 2000 if smoke else 200_000
        self.rounds = 1 if smoke else 5
        self.threaded_small = 2000 if smoke else 100_000
        self.threaded_large = 8 if smoke else 4000
        self.files = 20 if smoke else 3000


def prepare(directory, sizes):
    """The whole file, its segments, and a split disk image with an ext4 partition."""
    os.makedirs(directory, exist_ok=True)
    whole = os.path.join(directory, "whole.raw")
    stem = os.path.join(directory, "data.raw.")
    if not os.path.exists(stem + "%03d" % (sizes.segments - 1)) or \
            os.path.getsize(whole) != sizes.total:
        with open(whole, "wb") as out:
            rng = random.Random(1)
            for _ in range(sizes.total >> 20):
                out.write(rng.randbytes(1 << 20))
        split(whole, sizes.part, stem)
    disk_stem = os.path.join(directory, "disk.raw.")
    if pytsk3 is not None and not os.path.exists(disk_stem + "%03d" % (sizes.segments - 1)):
        tree = os.path.join(directory, "tree")
        rng = random.Random(2)
        for i in range(sizes.files):
            folder = os.path.join(tree, "d%02d" % (i % 37), "e%d" % (i % 5))
            os.makedirs(folder, exist_ok=True)
            with open(os.path.join(folder, "f%05d" % i), "wb") as out:
                out.write(rng.randbytes(int(rng.expovariate(1 / 30000))))
        disk = os.path.join(directory, "disk.img")
        make_disk(disk, tree, sizes.total)
        split(disk, sizes.part, disk_stem)
        os.remove(disk)
        subprocess.run(["rm", "-rf", tree], check=True)
    return whole, stem + "000", disk_stem + "000"


def rounds(contenders, count):
    """Runs each contender once per round, rotating the order; answers {name: [seconds]}."""
    times = {name: [] for name in contenders}
    names = list(contenders)
    for index in range(count):
        order = names[index % len(names):] + names[:index % len(names)]
        for name in order:
            start = time.perf_counter()
            contenders[name]()
            times[name].append(time.perf_counter() - start)
    return times


def report(title, times, per, unit, ours="kn_tool"):
    print("\n%s" % title)
    mine = statistics.median(times[ours])
    for name, values in times.items():
        median = statistics.median(values)
        ratio = "" if name == ours else "   kn_tool speed / this: %.2f" % (median / mine)
        value = {"us": median / per * 1e6, "ms": median * 1e3,
                 "MiB/s": per / median / (1 << 20)}[unit]
        print("  %-44s %10.3f %s%s" % (name, value, unit, ratio))


def random_reads(whole, first, sizes, other):
    positions = random.Random(3)
    size = os.path.getsize(whole)
    offsets = [positions.randrange(size - 512) for _ in range(sizes.positions)]
    fd = os.open(whole, os.O_RDONLY)
    stream = kn_tool.open(first)
    assert stream.size == size and len(stream.segments) == sizes.segments

    def with_os(pread=os.pread):
        for offset in offsets:
            pread(fd, 512, offset)

    def with_kn(pread=stream.pread):
        for offset in offsets:
            pread(512, offset)

    # os.pread on the part files themselves: what the kernel charges for 900 files instead of
    # one, which bounds any reader of the set.
    part = sizes.part
    fds = [os.open(name, os.O_RDONLY) for name, _ in stream.segments]
    pairs = [(fds[offset // part], offset % part) for offset in offsets]
    pairs = [(f, min(at, os.fstat(f).st_size - 512)) for f, at in pairs]

    def with_os_parts(pread=os.pread):
        for f, at in pairs:
            pread(f, 512, at)

    contenders = {"kn_tool": with_kn, "os.pread, one file": with_os,
                  "os.pread on the parts (by hand)": with_os_parts}
    if other is not None:
        twin = other.open_names([name for name, _ in stream.segments])

        def with_other(pread=twin.pread):
            for offset in offsets:
                pread(512, offset)
        contenders["kn_tool, %s API build" % ("limited" if other.LIMITED_API else "full")] = \
            with_other
    if pysmraw is not None:
        handle = pysmraw.handle()
        handle.open(pysmraw.glob(first))

        def with_smraw(read=handle.read_buffer_at_offset):
            for offset in offsets:
                read(512, offset)
        contenders["pysmraw read_buffer_at_offset"] = with_smraw
    else:
        print("(pysmraw is missing for %s: its row is skipped)" % sys.executable)
    if pytsk3 is not None:
        image = pytsk3.Img_Info(first)

        def with_tsk(read=image.read):
            for offset in offsets:
                read(offset, 512)
        contenders["pytsk3 Img_Info.read"] = with_tsk
    else:
        print("(pytsk3 is missing for %s: its row is skipped)" % sys.executable)
    times = rounds(contenders, sizes.rounds)
    report("random 512 B reads at %d positions, per read" % len(offsets), times,
           len(offsets), "us")
    os.close(fd)
    for f in fds:
        os.close(f)
    stream.close()


def sequential(whole, first, sizes):
    stream = kn_tool.open(first)
    names = [name for name, _ in stream.segments]
    buffer = memoryview(bytearray(1 << 20))

    def with_kn():
        stream.seek(0)
        total = 0
        while True:
            got = stream.readinto(buffer)
            if not got:
                break
            total += got
        assert total == stream.size

    def with_fileio():
        total = 0
        for name in names:
            with io.FileIO(name) as part:
                while True:
                    got = part.readinto(buffer)
                    if not got:
                        break
                    total += got
        assert total == stream.size

    def with_one_file():
        with io.FileIO(whole) as part:
            while part.readinto(buffer):
                pass

    times = rounds({"kn_tool": with_kn, "io.FileIO over the parts in turn": with_fileio,
                    "io.FileIO, one file (for reference)": with_one_file},
                   sizes.rounds * 4)
    report("sequential 1 MiB readinto over %d segments" % len(names), times, stream.size,
           "MiB/s")
    stream.close()


def threaded(whole, first, sizes):
    count = min(8, os.cpu_count() or 1)
    stream = kn_tool.open(first)
    fd = os.open(whole, os.O_RDONLY)
    size = stream.size
    print("\n%d threads (min(8, cores))" % count)
    results = {}
    for length, calls in ((4096, sizes.threaded_small), (1 << 20, sizes.threaded_large)):
        rng = random.Random(4)
        offsets = [rng.randrange(size - length) for _ in range(calls)]

        def run(threads, read):
            shares = [offsets[i::threads] for i in range(threads)]
            barrier = threading.Barrier(threads + 1)

            def worker(share):
                buffer = bytearray(length)
                barrier.wait()
                for offset in share:
                    read(buffer, offset)

            pool = [threading.Thread(target=worker, args=(share,)) for share in shares]
            for thread in pool:
                thread.start()
            barrier.wait()
            for thread in pool:
                thread.join()

        def kn_read(buffer, offset, readinto_at=stream.readinto_at):
            readinto_at(buffer, offset)

        def os_read(buffer, offset, preadv=os.preadv):
            preadv(fd, [buffer], offset)

        contenders = {"kn_tool": lambda: run(count, kn_read),
                      "os.preadv, one file": lambda: run(count, os_read),
                      "kn_tool, 1 thread": lambda: run(1, kn_read),
                      "os.preadv, 1 thread": lambda: run(1, os_read)}
        times = rounds(contenders, sizes.rounds)
        report("%s readinto_at from %d threads, %d reads, per read"
               % ("4 KiB" if length == 4096 else "1 MiB", count, calls), times, calls, "us")
        medians = {name: statistics.median(values) for name, values in times.items()}
        results[length] = medians
        print("  speed-up of %d threads over one: kn_tool %.2f, os.preadv %.2f"
              % (count, medians["kn_tool, 1 thread"] / medians["kn_tool"],
                 medians["os.preadv, 1 thread"] / medians["os.preadv, one file"]))
    os.close(fd)
    stream.close()
    return results


class CountingImage(pytsk3.Img_Info if pytsk3 else object):
    """kn_tool.tsk's image with its read callback timed: where a walk's time goes."""

    def __init__(self, stream):
        self._stream = stream
        self.calls = self.bytes = self.seconds = 0
        super().__init__(url="", type=pytsk3.TSK_IMG_TYPE_EXTERNAL)

    def read(self, offset, size):
        start = time.perf_counter()
        data = self._stream.pread(size, offset)
        self.seconds += time.perf_counter() - start
        self.calls += 1
        self.bytes += len(data)
        return data

    def get_size(self):
        return self._stream.size


class PythonMethodImage(pytsk3.Img_Info if pytsk3 else object):
    """kn_tool.tsk's image as a plain subclass would write it: a Python method per read."""

    def __init__(self, stream):
        self._stream = stream
        super().__init__(url="", type=pytsk3.TSK_IMG_TYPE_EXTERNAL)

    def read(self, offset, size):
        return self._stream.pread(size, offset)

    def get_size(self):
        return self._stream.size


def walk_files(image):
    """Lists every file of the ext4 partition and reads each whole; answers (files, bytes)."""
    volumes = pytsk3.Volume_Info(image)
    start = [part.start for part in volumes if b"Linux" in part.desc][0]
    fs = pytsk3.FS_Info(image, offset=start * volumes.info.block_size)
    files = total = 0
    pending = [fs.open_dir("/")]
    while pending:
        for entry in pending.pop():
            name = entry.info.name.name
            meta = entry.info.meta
            if name in (b".", b"..") or meta is None:
                continue
            if meta.type == pytsk3.TSK_FS_META_TYPE_DIR:
                pending.append(entry.as_directory())
            elif meta.type == pytsk3.TSK_FS_META_TYPE_REG and meta.size:
                files += 1
                at = 0
                while at < meta.size:
                    step = min(1 << 20, meta.size - at)
                    total += len(entry.read_random(at, step))
                    at += step
    return files, total


def tsk_walk(disk, sizes):
    if pytsk3 is None:
        print("\n(pytsk3 is missing for %s: the walk is skipped)" % sys.executable)
        return
    stream = kn_tool.open(disk)
    expected = walk_files(pytsk3.Img_Info(disk))
    contenders = {
        "kn_tool": lambda: walk_files(kn_tool.tsk.Img_Info(stream)) == expected or 1 / 0,
        "pytsk3 Img_Info on the split set": lambda: walk_files(pytsk3.Img_Info(disk)),
        "kn_tool through a Python read method": lambda: walk_files(PythonMethodImage(stream)),
    }
    times = rounds(contenders, sizes.rounds)
    report("pytsk3 walk of an ext4 partition: %d files, %.1f MiB read, per walk"
           % (expected[0], expected[1] / (1 << 20)), times, 1, "ms")
    counting = CountingImage(stream)
    start = time.perf_counter()
    walk_files(counting)
    whole = time.perf_counter() - start
    print("  where the time goes (one timed walk, %.0f ms): %d reads of %.1f KiB on average;"
          " %.0f%% of the walk inside the reads (the stream's pread), the rest in TSK and in"
          " pytsk3's calls between Python and C"
          % (whole * 1000, counting.calls, counting.bytes / max(counting.calls, 1) / 1024,
             100 * counting.seconds / whole))
    stream.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--smoke", action="store_true", help="every row once, tiny sizes")
    parser.add_argument("--rounds", type=int, help="rounds per row")
    parser.add_argument("--also", metavar="DIR",
                        help="a second build's package directory (BUILD/python), e.g. one "
                             "configured with -DKN_PYTHON_LIMITED_API=OFF, measured beside")
    parser.add_argument("--data", default=os.path.join(os.path.dirname(here), "build",
                                                       "bench-python"))
    args = parser.parse_args()
    sizes = Sizes(args.smoke)
    if args.rounds:
        sizes.rounds = args.rounds
    data = os.path.join(args.data, "smoke" if args.smoke else "full")
    whole, first, disk = prepare(data, sizes)
    print("kn_tool %s (library %s, %s) on Python %s, %d cores"
          % (kn_tool.__version__, kn_tool.library_version,
             "limited API" if kn_tool._kn_tool.LIMITED_API else "full API",
             sys.version.split()[0], os.cpu_count()))
    print("data: %d segments of %d bytes (the last shorter), %d MiB in all"
          % (sizes.segments, sizes.part, sizes.total >> 20))
    other = None
    if args.also:
        import glob
        import importlib.util
        path = glob.glob(os.path.join(args.also, "kn_tool", "_kn_tool*.so"))[0]
        found = importlib.util.spec_from_file_location("kn_tool._kn_tool", path)
        other = importlib.util.module_from_spec(found)
        found.loader.exec_module(other)
    random_reads(whole, first, sizes, other)
    sequential(whole, first, sizes)
    threaded(whole, first, sizes)
    tsk_walk(disk, sizes)


if __name__ == "__main__":
    main()
