"""Helpers the kn_tool tests share (and the smoke run, which has no pytest)."""
import os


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
