"""kn_tool: read a set of split files (disk.raw.000, disk.raw.001, ...) as one stream.

    import kn_tool
    with kn_tool.open("disk.raw.000") as stream:      # finds the set, as knview does
        head = stream.pread(512, 0)                    # positional, from any thread
        stream.seek(-512, io.SEEK_END)
        tail = stream.read()

A Stream is an io.RawIOBase: io.BufferedReader(stream) works, and so do pytsk3 (see
kn_tool.tsk) and anything else that reads a binary file object. Reads never hand out zeros for
bytes the files failed to deliver: they raise OSError with errno and the segment's name.
"""
import enum
import io
import os
import stat
import typing
import warnings

from . import _kn_tool
from ._kn_tool import Stream, find_segments

__all__ = ["open", "find_segments", "check_segments", "partitions", "Stream", "GapError",
           "SegmentProblem", "ProblemKind", "SegmentWarning", "library_version", "__version__"]

__version__ = _kn_tool.__version__
library_version = _kn_tool.library_version
"""The version of the KN_Tool library inside the extension (KNGetVersion)."""

io.RawIOBase.register(Stream)


class ProblemKind(enum.IntEnum):
    """What check_segments finds wrong with a set."""
    GAP = _kn_tool.SEGMENT_GAP
    """The set ends at a missing name while later names on the counter exist."""
    NOT_FIRST = _kn_tool.SEGMENT_NOT_FIRST
    """Names earlier on the first name's counter exist."""
    SHORT = _kn_tool.SEGMENT_SHORT
    """A part other than the last is shorter than the first."""
    ORDER = _kn_tool.SEGMENT_ORDER
    """A name does not follow the one before it, or is given twice."""
    CONTAINER = _kn_tool.SEGMENT_CONTAINER
    """The first segment holds a format whose parts are not raw (EWF, AFF, ...)."""


class SegmentProblem(typing.NamedTuple):
    """One problem of a segment set.

    For GAP, index is the number of names (where the missing one would stand), name the missing
    name and count how many names exist past it. For NOT_FIRST, name is the earliest existing
    name and count how many come before the first one given. For SHORT, count is the part's size
    and expected the first part's. For ORDER, count is the index of the earlier occurrence of a
    name given twice, else -1. For CONTAINER, format names the format ("EWF", "AFF", ...).
    """
    kind: ProblemKind
    index: int
    name: typing.Union[str, bytes, None]
    format: typing.Optional[str] = None
    count: int = 0
    expected: int = 0


class GapError(FileNotFoundError):
    """A set ends at a missing name while later names exist: a part is missing.

    errno is ENOENT; filename and missing are the missing name, following how many names exist
    after it.
    """

    def __init__(self, missing, following):
        text = "the set has a gap: %d %s the missing one" % (
            following, "part follows" if following == 1 else "parts follow")
        super().__init__(2, text, missing)
        self.missing = missing
        self.following = following

    def __reduce__(self):
        return type(self), (self.missing, self.following)


class SegmentWarning(UserWarning):
    """What kn_tool.open found doubtful about a set it opens anyway: a part shorter than the
    first, a name that is not the first of its set, names out of order, a container format,
    or a gap that allow_gaps lets through."""


def _parts(count):
    return "%d part%s" % (count, "" if count == 1 else "s")


def _shown(name):
    """A name as messages show it: bytes decoded as the file system would."""
    return repr(os.fsdecode(name)) if isinstance(name, bytes) else repr(name)


def _describe(problem, names):
    kind, index, name = problem[0], problem[1], problem[2]
    count, expected = problem[4], problem[5]
    if kind == ProblemKind.GAP:
        return "the set has a gap: %s is missing, and %s follow%s it; using the %s before it" % (
            _shown(name), _parts(count), "s" if count == 1 else "", _parts(len(names)))
    if kind == ProblemKind.NOT_FIRST:
        return "%s is not the first part of its set: %s come%s before it, from %s" % (
            _shown(names[0]), _parts(count), "s" if count == 1 else "", _shown(name))
    if kind == ProblemKind.SHORT:
        return "%s is shorter than the first part: %d bytes, not %d" % (
            _shown(name), count, expected)
    if kind == ProblemKind.ORDER:
        if count >= 0:
            return "%s is given twice, as segments %d and %d" % (_shown(name), count, index)
        if 0 < index < len(names):
            return "%s does not follow %s; the files are used in the order given" % (
                _shown(name), _shown(names[index - 1]))
        return "%s is out of order; the files are used in the order given" % (_shown(name),)
    if kind == ProblemKind.CONTAINER:
        return ("%s begins as a %s file, whose parts are not raw slices of the image: its bytes"
                " are used as they are" % (_shown(name), problem[3]))
    return "%s: a problem of kind %d with the set" % (_shown(name), kind)


def check_segments(names, sizes=None):
    """Examine names (an iterable of str, bytes or path-like) as one segment set, in order.

    Returns a list of SegmentProblem, empty for a sound set. sizes, an iterable of one size a
    name, are read from the files when not given (an open stream's are [size for _, size in
    stream.segments]).
    """
    if isinstance(names, (str, bytes, bytearray, memoryview, os.PathLike)):
        raise TypeError("names is a sequence of names, not one %s" % type(names).__name__)
    names = [os.fspath(name) for name in names]
    if sizes is not None:
        sizes = list(sizes)
    return [SegmentProblem(ProblemKind(kind), index, name, format, count, expected)
            for kind, index, name, format, count, expected
            in _kn_tool.check_segments(names, sizes)]


def _names_of(path_or_names, single):
    if isinstance(path_or_names, (str, bytes, os.PathLike)):
        first = os.fspath(path_or_names)
        try:
            regular = stat.S_ISREG(os.stat(first).st_mode)
        except (OSError, ValueError):
            regular = False  # opening says what is wrong with it
        # Only a regular file begins a set: a device or a FIFO is read alone.
        return [first] if single or not regular else find_segments(first)
    if single:
        raise ValueError("single=True takes one name, not a sequence")
    if isinstance(path_or_names, (bytearray, memoryview)):
        raise TypeError("a name is str, bytes or path-like, not %s"
                        % type(path_or_names).__name__)
    names = [os.fspath(name) for name in path_or_names]
    if not names:
        raise ValueError("no segment names")
    return names


def open(path_or_names, *, single=False, allow_gaps=False):
    """Open a segment set as one read-only Stream.

    path_or_names is either the first name of a set (str, bytes or path-like), whose other
    names are found as knview finds them (disk.000, disk.001, ...; xaa, xab, ...), or a
    sequence of names used as given. With single=True the one name is read alone.

    A set with a gap (a missing part while later ones exist) raises GapError unless allow_gaps
    is true, in which case the parts up to the gap are read. Every other problem check_segments
    finds (and an allowed gap) is a SegmentWarning, and the set is opened as it stands. A
    segment that cannot be opened raises OSError (FileNotFoundError, PermissionError,
    IsADirectoryError, ...) naming it.
    """
    names = _names_of(path_or_names, single)
    stream = _kn_tool.open_names(names)
    if single:
        return stream
    try:
        problems = _kn_tool.check_segments(names, [size for _, size in stream.segments])
        for kind, _, missing, _, following, _ in problems:
            if kind == ProblemKind.GAP and not allow_gaps:
                raise GapError(missing, following)
    except BaseException:
        stream.close()
        raise
    for problem in problems:
        warnings.warn(_describe(problem, names), SegmentWarning, stacklevel=2)
    return stream


def partitions(stream):
    """The partitions of an open Stream's partition table (DOS/MBR with its logical partitions,
    GPT, BSD, Sun, Mac), numbered as knview --info lists them: a list of
    kn_tool.volumes.Partition, each of which opens as a seekable io.RawIOBase view of its bytes
    (Partition.open()). Empty when the set has no table. Needs pytsk3 (Debian's python3-tsk),
    which only kn_tool.volumes and kn_tool.tsk import.
    """
    from . import volumes
    return volumes.partitions(stream)
