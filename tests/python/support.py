"""Helpers the kn_tool tests share (and the smoke run, which has no pytest). Nothing here
imports kn_tool: the run under AddressSanitizer loads it only in children."""
import os

# The sizes of the set the io table reads (an empty part among them), and its total.
IO_SIZES = [1000, 0, 4096, 777]
SIZE = sum(IO_SIZES)



def pattern(size, seed=0):
    """size bytes that differ from one position to the next, so that a shifted or zeroed range
    never matches."""
    return bytes((i * 7 + i // 251 + seed) & 0xFF for i in range(size))


def make_set(directory, sizes, stem="disk.raw.", width=3, seed=0):
    """Writes segments stem000, stem001, ... of the given sizes; answers (names, their bytes
    concatenated)."""
    data = pattern(sum(sizes), seed)
    names, at = [], 0
    for index, size in enumerate(sizes):
        name = os.path.join(str(directory), "%s%0*d" % (stem, width, index))
        with open(name, "wb") as out:
            out.write(data[at:at + size])
        names.append(name)
        at += size
    return names, data


def tools_missing(*programs):
    """The first of the programs not found (in PATH or /sbin), or ""."""
    import shutil
    for program in programs:
        if shutil.which(program, path=os.environ.get("PATH", "") + ":/sbin:/usr/sbin") is None:
            return program
    return ""


def make_disk(path, tree, disk_size, start_sector=2048):
    """Writes a disk image at path: an MBR with one Linux partition from start_sector to the
    end, holding an ext4 file system made from the directory tree (sfdisk, then mke2fs -d)."""
    import subprocess
    env = dict(os.environ, PATH=os.environ.get("PATH", "") + ":/sbin:/usr/sbin")
    with open(path, "wb") as disk:
        disk.truncate(disk_size)
    subprocess.run(["sfdisk", "-q", str(path)], input=b"start=%d, type=83\n" % start_sector,
                   check=True, env=env, stdout=subprocess.DEVNULL)
    part = str(path) + ".part"
    part_size = disk_size - start_sector * 512
    subprocess.run(["mke2fs", "-q", "-F", "-t", "ext4", "-b", "1024", "-d", str(tree), part,
                    "%dk" % (part_size // 1024)], check=True, env=env,
                   stdout=subprocess.DEVNULL)
    with open(part, "rb") as source, open(path, "r+b") as disk:
        disk.seek(start_sector * 512)
        while True:
            chunk = source.read(1 << 20)
            if not chunk:
                break
            disk.write(chunk)
    os.remove(part)


def split_file(path, piece, stem):
    """Splits path into pieces of `piece` bytes named stem000, stem001, ...; answers the names."""
    names = []
    with open(path, "rb") as source:
        while True:
            chunk = source.read(piece)
            if not chunk:
                return names
            names.append("%s%03d" % (stem, len(names)))
            with open(names[-1], "wb") as out:
                out.write(chunk)



# The io table: each case is a list of calls made on a Stream over IO_SIZES and on io.FileIO
# over the same bytes; every answer (or exception type) must match.
IO_CASES = {
    "read all": [("read",)],
    "read -1 and None": [("read", -1), ("read", None)],
    "read in steps across boundaries": [("read", 999), ("read", 2), ("read", 4095), ("read", 5000)],
    "zero length": [("read", 0), ("seek", 1000), ("read", 0), ("readinto", 0)],
    "readall from the middle": [("seek", 2500), ("readall",), ("readall",)],
    "seek set": [("seek", 0), ("tell",), ("seek", 1000), ("read", 10), ("tell",)],
    "seek cur forward and back": [("seek", 500), ("seek", 600, 1), ("read", 4),
                                  ("seek", -700, 1), ("read", 3), ("tell",)],
    "seek end negative": [("seek", -1, 2), ("read", 10), ("seek", -777, 2), ("read", 5),
                          ("tell",)],
    "seek end zero and positive": [("seek", 0, 2), ("read", 1), ("seek", 10, 2), ("tell",),
                                   ("read",)],
    "past the end": [("seek", SIZE + 100), ("read", 10), ("readall",), ("readinto", 8),
                     ("tell",), ("seek", -200, 1), ("read", 50)],
    "before the start": [("seek", -1), ("seek", 10), ("seek", -11, 1), ("tell",),
                         ("seek", -SIZE - 1, 2), ("tell",)],
    "bad whence": [("seek", 0, 7), ("seek", 10, os.SEEK_DATA), ("seek", 10, os.SEEK_HOLE),
                   ("seek", SIZE, os.SEEK_DATA), ("seek", -1, os.SEEK_DATA)],
    "readinto across all": [("readinto", 4000), ("readinto", 4000), ("readinto", 4000)],
    "readline": [("seek", 990), ("readline",), ("readlines",)],
    "flags": [("readable",), ("seekable",), ("writable",), ("isatty",)],
    "write refused": [("write", b"x")],
    "truncate refused": [("truncate", 0)],
    "close twice": [("close",), ("close",), ("closed",)],
    "closed": [("close",), ("read", 1), ("seek", 0), ("tell",), ("readinto", 1),
               ("readall",), ("readable",), ("seekable",), ("fileno",), ("flush",),
               ("isatty",)],
}


def call_on(stream, operation):
    """The answer of one call of the io table, or the type of the exception it raised."""
    name, *args = operation
    try:
        if name == "readinto":
            buffer = bytearray(args[0])
            count = stream.readinto(buffer)
            return count, bytes(buffer)
        if name == "closed":
            return stream.closed
        return getattr(stream, name)(*args)
    except Exception as error:  # the type is compared
        return type(error)


# Run as a child: 16 threads drop unclosed streams over the names given while 2 others collect.
# A dropped stream releases the interpreter's lock while its files close; one still tracked
# then is found by a collection with a count of zero and freed twice.
DROPPING = """
import gc, sys, threading, kn_tool
names = sys.argv[1:]
stop = threading.Event()
def drop():
    for _ in range(40):
        stream = kn_tool.open(names)
        stream.pread(1, 0)
        del stream
def collect():
    while not stop.is_set():
        gc.collect()
collectors = [threading.Thread(target=collect) for _ in range(2)]
droppers = [threading.Thread(target=drop) for _ in range(16)]
for thread in collectors + droppers:
    thread.start()
for thread in droppers:
    thread.join()
stop.set()
for thread in collectors:
    thread.join()
print("done")
"""

class Closer:
    """An integer whose conversion closes the stream first."""

    def __init__(self, stream, value):
        self.stream, self.value = stream, value

    def __index__(self):
        self.stream.close()
        return self.value


# Each call, with the stream closed by one of its own arguments as it is converted.
CLOSING_ARGUMENTS = {
    "pread size": lambda s: s.pread(Closer(s, 10), 0),
    "pread offset": lambda s: s.pread(10, Closer(s, 0)),
    "read size": lambda s: s.read(Closer(s, 10)),
    "readinto_at offset": lambda s: s.readinto_at(bytearray(10), Closer(s, 0)),
    "seek offset": lambda s: s.seek(Closer(s, 0)),
    "seek whence": lambda s: s.seek(0, Closer(s, 0)),
    "tsk read": lambda s: s._tsk_read(Closer(s, 0), 10),
}

# Run as a child, with this directory first and the names after: every call of
# CLOSING_ARGUMENTS, then a child of fork() closes a stream that other threads read.
CLOSING = """
import os, sys, threading
sys.path.insert(0, sys.argv[1])
import kn_tool
from support import CLOSING_ARGUMENTS
names = sys.argv[2:]
for call in CLOSING_ARGUMENTS.values():
    stream = kn_tool.open(names)
    try:
        call(stream)
    except ValueError:
        pass
    else:
        sys.exit("%r read a closed stream" % call)
stream = kn_tool.open(names)
stop = threading.Event()
def read():
    while not stop.is_set():
        stream.pread(100, 10)
readers = [threading.Thread(target=read) for _ in range(4)]
for thread in readers:
    thread.start()
child = os.fork()
if child == 0:
    stream.pread(5, 0)
    stream.close()
    os._exit(0)
stop.set()
for thread in readers:
    thread.join()
_, status = os.waitpid(child, 0)
stream.close()
print("done" if os.waitstatus_to_exitcode(status) == 0 else "child failed")
"""
