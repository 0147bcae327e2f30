"""kn_tool.partitions: the table of split disk images made with sfdisk, numbered as the hosts
number it and equal to mmls's, and each partition as a seekable file object."""
import io
import os
import subprocess
import sys
import warnings

import pytest

import kn_tool
from support import pattern, split_file, tools_missing

pytest.importorskip("pytsk3", reason="pytsk3 (python3-tsk) is missing for %s" % sys.executable)
from kn_tool.volumes import PartitionStream, PartitionWarning  # noqa: E402 (needs pytsk3)

ENV = dict(os.environ, PATH=os.environ.get("PATH", "") + ":/sbin:/usr/sbin")

MBR = ("label: dos\nstart=2048, size=4096, type=83\nstart=6144, size=4096, type=c\n"
       "start=10240, size=6144, type=5\nstart=10304, size=1024, type=83\n"
       "start=11392, size=1024, type=82\nstart=12480, size=512, type=7\n"
       "start=13056, size=512, type=83\n")
GPT = ('label: gpt\nd1 : start=2048, size=2048, type=L, name="root fs"\n'
       "d2 : start=4096, size=1024, type=U\nd5 : start=6144, size=1024, type=S, name=swap\n")

MBR_ROWS = [(1, 2048, 4096, "Linux (0x83)"), (2, 6144, 4096, "Win95 FAT32 (0x0c)"),
            (5, 10304, 1024, "Linux (0x83)"), (6, 11392, 1024, "Linux Swap / Solaris x86 (0x82)"),
            (7, 12480, 512, "NTFS / exFAT (0x07)"), (8, 13056, 512, "Linux (0x83)")]
GPT_ROWS = [(1, 2048, 2048, "root fs"), (2, 4096, 1024, ""), (5, 6144, 1024, "swap")]


def _disk(directory, name, size, script, keep=None):
    """A disk of `size` bytes of a pattern, partitioned by sfdisk's script, cut to `keep` bytes
    and split into parts of 700,000 bytes; answers (names, bytes, the whole image's path)."""
    path = os.path.join(str(directory), name)
    with open(path, "wb") as disk:
        disk.write(pattern(size, seed=len(name)))
    script = script.replace("d1 :", path + "1 :").replace("d2 :", path + "2 :")
    script = script.replace("d5 :", path + "5 :")
    subprocess.run(["sfdisk", "-q", path], input=script.encode(), check=True, env=ENV,
                   stdout=subprocess.DEVNULL)
    if keep is not None:
        os.truncate(path, keep)
    with open(path, "rb") as disk:
        data = disk.read()
    return split_file(path, 700_000, path + "."), data, path


@pytest.fixture(scope="module")
def disks(tmp_path_factory):
    if tools_missing("sfdisk"):
        pytest.skip("sfdisk is missing (install fdisk)")
    base = tmp_path_factory.mktemp("partitions")
    made = {"mbr": _disk(base, "mbr.raw", 8 << 20, MBR),
            "gpt": _disk(base, "gpt.raw", 4 << 20, GPT),
            "cut": _disk(base, "cut.raw", 8 << 20, MBR, keep=5_000_000)}
    names, data, path = _disk(base, "nobackup.raw", 4 << 20, GPT)
    with open(path, "r+b") as disk:  # the backup header, in the last sector, is gone
        disk.seek(len(data) - 512)
        disk.write(bytes(512))
    for name in names:
        os.remove(name)
    made["nobackup"] = (split_file(path, 700_000, path + "."), data[:-512] + bytes(512), path)
    names, data, path = _disk(base, "noprimary.raw", 4 << 20, GPT)
    with open(path, "r+b") as disk:  # the primary header, sector 1, is gone
        disk.seek(512)
        disk.write(bytes(512))
    for name in names:
        os.remove(name)
    made["noprimary"] = (split_file(path, 700_000, path + "."), None, path)
    return made


def _rows(entries):
    return [(p.number, p.start, p.length, p.description) for p in entries]


@pytest.mark.parametrize("name, rows", [("mbr", MBR_ROWS), ("gpt", GPT_ROWS)])
def test_the_table_as_the_hosts_number_it(disks, name, rows):
    names, data, path = disks[name]
    with kn_tool.open(names[0]) as stream:
        entries = kn_tool.partitions(stream)
    assert _rows(entries) == rows
    assert all(p.sector_size == 512 and not p.past_end for p in entries)
    assert [(p.offset, p.size, p.end) for p in entries] == [
        (start * 512, length * 512, start + length - 1) for _, start, length, _ in rows]
    if tools_missing("mmls"):
        return
    listed = subprocess.run(["mmls", "-a", path], capture_output=True, text=True, check=True)
    theirs = []
    for line in listed.stdout.splitlines():
        if line[3:4] == ":" and "Slot" not in line:
            fields = line.split(None, 5)
            theirs.append((int(fields[2]), int(fields[4]),
                           fields[5] if len(fields) > 5 else ""))
    assert [(start, length, text) for _, start, length, text in rows] == theirs


def test_each_partition_reads_as_its_range(disks):
    names, data, _ = disks["mbr"]
    with kn_tool.open(names[0]) as stream:
        for entry in kn_tool.partitions(stream):
            expected = data[entry.offset:entry.offset + entry.size]
            with entry.open() as part:
                assert isinstance(part, io.RawIOBase)
                assert part.readable() and part.seekable() and not part.writable()
                assert part.size == entry.size and part.number == entry.number
                assert part.read() == expected
                assert part.read(1) == b""
            assert io.BufferedReader(entry.open()).read() == expected


# Calls on a view of partition 5 (524,288 bytes) and on io.FileIO of the same bytes.
CALLS = [
    [("read", 10), ("tell",), ("read", 5)],
    [("seek", -100, io.SEEK_END), ("read", 1000), ("tell",)],
    [("seek", 600_000), ("read", 10), ("tell",)],
    [("seek", 1000), ("seek", -10, io.SEEK_CUR), ("read", 20)],
    [("readinto", 300), ("tell",), ("readinto", 7)],
    [("seek", -1)],
    [("seek", 0, 7)],
]


@pytest.mark.parametrize("calls", CALLS, ids=lambda calls: " ".join(c[0] for c in calls))
def test_a_view_moves_as_a_file_does(disks, calls, tmp_path):
    names, data, _ = disks["mbr"]
    with kn_tool.open(names[0]) as stream:
        entry = kn_tool.partitions(stream)[2]
        copy = _write(tmp_path / "p5", data[entry.offset:entry.offset + entry.size])
        part, mirror = entry.open(), io.FileIO(copy)
        for call in calls:
            answers = []
            for target in (part, mirror):
                try:
                    if call[0] == "readinto":
                        buffer = bytearray(call[1])
                        answers.append((target.readinto(buffer), bytes(buffer)))
                    else:
                        answers.append(getattr(target, call[0])(*call[1:]))
                except (OSError, ValueError) as error:
                    answers.append(type(error))
            assert answers[0] == answers[1], call
        part.close()
        mirror.close()
        assert not stream.closed  # the view leaves the stream open
        with pytest.raises(ValueError):
            part.read(1)


def test_a_cut_image_and_a_partition_past_its_end(disks):
    names, _, _ = disks["cut"]
    with kn_tool.open(names[0]) as stream:
        entries = kn_tool.partitions(stream)
        assert [(p.number, p.past_end) for p in entries] == [(1, False), (2, True)]
        with pytest.raises(ValueError, match="partition 2 runs past the end of the set: it ends "
                                             "at sector 10239, but the set ends at sector 9764"):
            entries[1].open()
        with pytest.raises(ValueError):
            PartitionStream(stream, entries[1].offset, entries[1].size)


def test_no_table_is_an_empty_list(tmp_path):
    names = split_file(_write(tmp_path / "blank.raw", bytes(3 << 20)), 1 << 20,
                       str(tmp_path / "blank.raw."))
    with kn_tool.open(names[0]) as stream:
        assert kn_tool.partitions(stream) == []
        assert kn_tool.volumes.table_type(stream) is None
    with pytest.raises(TypeError):
        kn_tool.partitions(names[0])


def _write(path, data):
    path.write_bytes(data)
    return str(path)


def test_a_gpt_without_one_of_its_headers_warns(disks):
    names, data, _ = disks["nobackup"]
    with kn_tool.open(names[0]) as stream:
        with pytest.warns(PartitionWarning, match="the GPT's backup header at sector 8191 is "
                                                   "missing: the primary one is used"):
            entries = kn_tool.partitions(stream)
        assert _rows(entries) == GPT_ROWS
        assert entries[2].open().read() == data[6144 * 512:7168 * 512]
    names, data, path = disks["noprimary"]
    with kn_tool.open(names[0]) as stream:
        with pytest.warns(PartitionWarning, match="the GPT's primary header is damaged: the "
                                                   "backup one is used"):
            assert _rows(kn_tool.partitions(stream)) == GPT_ROWS
    with kn_tool.open(disks["gpt"][0][0]) as stream, warnings.catch_warnings():
        warnings.simplefilter("error")
        assert kn_tool.volumes.table_type(stream) == "GUID Partition Table (EFI)"


def test_a_table_whose_read_fails_raises(disks, tmp_path, faultfs):
    names, _, _ = disks["mbr"]
    backing = tmp_path / "backing"
    backing.mkdir()
    for name in names:
        os.link(name, backing / os.path.basename(name))
    # The first extended table, at 5,242,880, lies in part 7 at 342,880.
    fs = faultfs(backing, "--errno=5", "--from=300000")
    with kn_tool.open(fs.path("mbr.raw.000")) as stream:
        with pytest.raises(OSError) as raised:
            kn_tool.partitions(stream)
    assert raised.value.errno == 5


@pytest.mark.parametrize("name", ["mbr", "gpt"])
def test_the_same_table_as_knview(disks, name):
    """The numbering lives in the hosts' C and here: both must say the same."""
    knview = os.environ.get("KN_KNVIEW", "")
    if not knview or not os.access(knview, os.X_OK):
        pytest.skip("knview is not built here (KN_KNVIEW: %r): scripts/python_test.sh names the "
                    "build's" % knview)
    names = disks[name][0]
    info = subprocess.run([knview, "--info", names[0]], capture_output=True, text=True)
    if "description" not in info.stdout:
        pytest.skip("knview is built without libtsk: it lists no table")
    rows = []
    for line in info.stdout.split("description\n", 1)[1].splitlines():
        fields = line.split(None, 5)
        if len(fields) >= 5 and fields[0].isdigit():
            rows.append((int(fields[0]), int(fields[1]), int(fields[3]),
                         fields[5] if len(fields) > 5 else ""))
    with kn_tool.open(names[0]) as stream:
        assert _rows(kn_tool.partitions(stream)) == rows
