"""The partition table of a set, read by pytsk3 through kn_tool.tsk, and one partition as a
file object.

    import kn_tool
    with kn_tool.open("disk.raw.000") as stream:
        for p in kn_tool.partitions(stream):          # as knview --info lists them
            print(p.number, p.start, p.length, p.description)
        with kn_tool.partitions(stream)[0].open() as part:   # an io.RawIOBase
            boot = part.read(512)

Partitions are numbered as knview, knverify and knmount number them: a DOS table's primary
slots 1 to 4 and its logical partitions from 5 on, in the order of their chain; every other
table's entries from 1 by their place in it (GPT entry 1 is 1 however many entries are empty).
The table holds the partitions that hold data, in the order they lie on the disk; the tables
themselves, the extended containers and the unallocated space between are left out.
"""
import dataclasses
import errno
import io
import os
import struct
import warnings

import pytsk3

import kn_tool
import kn_tool.tsk

__all__ = ["Partition", "PartitionStream", "PartitionWarning", "partitions", "table_type"]

# libtsk's own names of the tables (pytsk3's enumerations are not hashable: keys are ints).
_TABLE_TYPES = {
    int(pytsk3.TSK_VS_TYPE_DOS): "DOS Partition Table",
    int(pytsk3.TSK_VS_TYPE_BSD): "BSD Disk Label",
    int(pytsk3.TSK_VS_TYPE_SUN): "Sun Volume Table of Contents (Solaris)",
    int(pytsk3.TSK_VS_TYPE_MAC): "MAC Partition Map",
    int(pytsk3.TSK_VS_TYPE_GPT): "GUID Partition Table (EFI)",
}


class PartitionWarning(UserWarning):
    """What partitions() found doubtful about a table it reads anyway: a GPT whose backup header
    is missing (its primary is used), or whose primary is damaged (its backup is used)."""


@dataclasses.dataclass(frozen=True)
class Partition:
    """One partition of a set's table. start, length and end (the last sector) count sectors of
    sector_size bytes; offset and size are the same in bytes. past_end: the partition runs past
    the end of the set (a cut image), and open() refuses it."""
    number: int
    start: int
    length: int
    description: str
    sector_size: int
    past_end: bool
    stream: "kn_tool.Stream" = dataclasses.field(repr=False, compare=False)

    @property
    def end(self):
        return self.start + self.length - 1

    @property
    def offset(self):
        return self.start * self.sector_size

    @property
    def size(self):
        return self.length * self.sector_size

    def open(self):
        """The partition's bytes as a PartitionStream over the stream (which stays open)."""
        if self.past_end:
            raise ValueError(
                "partition %d runs past the end of the set: it ends at sector %d, but the set "
                "ends at sector %d" % (self.number, self.end,
                                       self.stream.size // self.sector_size - 1))
        return PartitionStream(self.stream, self.offset, self.size, self.number)


class PartitionStream(io.RawIOBase):
    """A read-only, seekable file object over size bytes of a kn_tool.Stream from offset on.
    Its reads are the stream's positional reads, so views of one stream may be read from many
    threads at once; closing a view leaves the stream open."""

    def __init__(self, stream, offset, size, number=None):
        super().__init__()
        if offset < 0 or size < 0 or offset + size > stream.size:
            raise ValueError("the range %d+%d lies outside the stream (%d bytes)"
                             % (offset, size, stream.size))
        self._stream = stream
        self._offset = offset
        self._size = size
        self._position = 0
        self.number = number

    @property
    def size(self):
        return self._size

    @property
    def offset(self):
        """Where the view begins in the stream."""
        return self._offset

    @property
    def name(self):
        return self._stream.name

    def readable(self):
        self._check_open()
        return True

    def seekable(self):
        self._check_open()
        return True

    def _check_open(self):
        if self.closed:
            raise ValueError("I/O operation on closed file")

    def readinto(self, buffer):
        self._check_open()
        view = memoryview(buffer).cast("B")
        wanted = min(len(view), self._size - self._position)
        if wanted <= 0:
            return 0
        got = self._stream.readinto_at(view[:wanted], self._offset + self._position)
        self._position += got
        return got

    def seek(self, offset, whence=io.SEEK_SET):
        self._check_open()
        bases = {io.SEEK_SET: 0, io.SEEK_CUR: self._position, io.SEEK_END: self._size}
        position = bases[whence] + offset if whence in bases else -1
        if position < 0:  # as the Stream and io.FileIO answer both
            raise OSError(errno.EINVAL, os.strerror(errno.EINVAL))
        self._position = position
        return position

    def tell(self):
        self._check_open()
        return self._position


class _TableImage(kn_tool.tsk.Img_Info):
    """The stream as pytsk3 reads it, keeping the first read that failed: pytsk3 goes on past
    an extended table it could not read, with its partitions missing."""

    def __init__(self, stream):
        self.failure = None
        super().__init__(stream)
        self.read = self._read

    def _read(self, offset, size):
        try:
            return self._stream.pread(size, offset)
        except OSError as error:
            if self.failure is None:
                self.failure = error
            raise


def _entries(volumes):
    """(number, part) for each partition that holds data."""
    parts = [part for part in volumes if int(part.flags) & int(pytsk3.TSK_VS_PART_FLAG_ALLOC)]
    dos = int(volumes.info.vstype) == int(pytsk3.TSK_VS_TYPE_DOS)
    logical = sorted((part.table_num, part.slot_num) for part in parts
                     if dos and part.table_num > 0)
    for part in parts:
        if dos and part.table_num > 0:
            yield 5 + logical.index((part.table_num, part.slot_num)), part
        else:
            yield part.slot_num + 1, part


def _check_gpt_backup(stream, volumes, sector_size):
    if volumes.info.is_backup:
        warnings.warn("the GPT's primary header is damaged: the backup one is used",
                      PartitionWarning, stacklevel=3)
        return
    header = stream.pread(92, volumes.info.offset + sector_size)
    if header[:8] != b"EFI PART":
        return
    backup = struct.unpack_from("<Q", header, 32)[0]
    if (backup < stream.size // sector_size
            and stream.pread(8, backup * sector_size) == b"EFI PART"):
        return
    warnings.warn("the GPT's backup header at sector %d is missing: the primary one is used"
                  % backup, PartitionWarning, stacklevel=3)


def _guards_a_gpt(stream):
    mbr = stream.pread(512, 0)
    return (len(mbr) == 512 and mbr[510:] == b"\x55\xaa"
            and any(mbr[446 + 16 * i + 4] == 0xEE for i in range(4)))


def table_type(stream):
    """The name of the stream's partition table ("DOS Partition Table", ...), or None."""
    return _read(stream)[0]


def partitions(stream):
    """The partitions of the kn_tool.Stream's table (of 512-byte sectors), a list of Partition
    in the order they lie on the disk; empty when the set has no table. A read that fails
    raises its OSError."""
    return _read(stream)[1]


def _read(stream):
    if not isinstance(stream, kn_tool.Stream):
        raise TypeError("partitions() reads a kn_tool.Stream, not %s" % type(stream).__name__)
    image = _TableImage(stream)
    try:
        volumes = pytsk3.Volume_Info(image)
    except (OSError, RuntimeError):  # no table; or a read that failed, raised below
        volumes = None
    if (volumes is not None and int(volumes.info.vstype) == int(pytsk3.TSK_VS_TYPE_DOS)
            and _guards_a_gpt(stream)):
        # The DOS table that guards a GPT: libtsk found no GPT header at sector 1 (a damaged
        # primary), and the GPT read from its backup is what the disk holds, where it is found.
        try:
            volumes = pytsk3.Volume_Info(image, pytsk3.TSK_VS_TYPE_GPT)
        except (OSError, RuntimeError):
            pass
    if image.failure is not None:
        raise image.failure
    if volumes is None:
        return None, []
    found = [Partition(number, part.start, part.len,
                       part.desc.decode("utf-8", "replace"), volumes.info.block_size,
                       (part.start + part.len) * volumes.info.block_size > stream.size, stream)
             for number, part in _entries(volumes)]
    vstype = int(volumes.info.vstype)
    if vstype == int(pytsk3.TSK_VS_TYPE_GPT):
        _check_gpt_backup(stream, volumes, volumes.info.block_size)
    return _TABLE_TYPES.get(vstype, str(volumes.info.vstype)), found
