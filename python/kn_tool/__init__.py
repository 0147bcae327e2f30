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
from ._kn_tool import Stream, Writer, find_segments, first_name, set_name

__all__ = ["open", "create", "find_segments", "check_segments", "set_name", "first_name",
           "partitions", "Stream", "Writer", "GapError", "SetError", "SegmentProblem",
           "ProblemKind", "SegmentWarning", "library_version", "__version__"]

__version__ = _kn_tool.__version__
library_version = _kn_tool.library_version
"""The version of the KN_Tool library inside the extension (KNGetVersion)."""

io.RawIOBase.register(Stream)
io.RawIOBase.register(Writer)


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
    STRAY = _kn_tool.SEGMENT_STRAY
    """A name in the list that is not on the set's counter (a file a glob took in)."""


class _ProblemFields(typing.NamedTuple):
    kind: ProblemKind
    index: int
    name: typing.Union[str, bytes, None]
    format: typing.Optional[str] = None
    count: int = 0
    expected: int = 0


class SegmentProblem(_ProblemFields):
    """One problem of a segment set: a tuple (kind, index, name, format, count, expected).

    For GAP, index is the number of names (where the missing one would stand), name the missing
    name and count how many names exist past it. For NOT_FIRST, name is the earliest existing
    name and count how many come before the first one given. For SHORT, count is the part's size
    and expected the first part's. For ORDER, count is the index of the earlier occurrence of a
    name given twice, else -1. For CONTAINER, format names the format ("EWF", "AFF", ...). For
    STRAY, index and name are the stray's. text says it in the words of the C tools.
    """

    def __new__(cls, kind, index, name, format=None, count=0, expected=0, *, text=None):
        self = super().__new__(cls, kind, index, name, format, count, expected)
        self._text = text
        return self

    @property
    def text(self):
        """The problem in the words of the C tools, one line."""
        if getattr(self, "_text", None) is None:
            self._text = _kn_tool.problem_text(int(self.kind), self.index, self.name,
                                               self.format, self.count, self.expected)
        return self._text


class GapError(FileNotFoundError):
    """A set ends at a missing name while later names exist: a part is missing.

    errno is ENOENT; filename and missing are the missing name, following how many names exist
    after it. The message is the C tools' ("the set has a gap: 'disk.005' is missing, and 24
    parts follow it").
    """

    def __init__(self, missing, following, text=None):
        if text is None:
            text = _problem_text(ProblemKind.GAP, missing, following)
        super().__init__(2, text, missing)
        self.missing = missing
        self.following = following

    def __reduce__(self):
        return type(self), (self.missing, self.following, self.strerror)


class SetError(ValueError):
    """The names do not make one set that reads as the image: a part shorter than the first in
    the middle of a set found from its first name (allow_short reads it as it is), or a name
    given twice. problem is the SegmentProblem; the message is the C tools'."""

    def __init__(self, problem):
        super().__init__(problem.text)
        self.problem = problem

    def __reduce__(self):
        return type(self), (self.problem,)


class SegmentWarning(UserWarning):
    """What kn_tool.open found doubtful about a set it opens anyway: a part shorter than the
    first (in a list given, or with allow_short), a name that is not the first of its set,
    names out of order, a stray name, a container format, or a gap that allow_gaps lets
    through."""


def _problem_text(kind, name, count):
    """The library's words for a problem built here (a GapError made by hand)."""
    return SegmentProblem(kind, 0, name, None, count, 0).text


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
    return [_problem(item) for item in _kn_tool.check_segments(names, sizes)]


def _problem(item):
    kind, index, name, format, count, expected, text = item
    return SegmentProblem(ProblemKind(kind), index, name, format, count, expected, text=text)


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


def open(path_or_names, *, single=False, allow_gaps=False, allow_short=False):
    """Open a segment set as one read-only Stream.

    path_or_names is either the first name of a set (str, bytes or path-like), whose other
    names are found as knview finds them (disk.000, disk.001, ...; xaa, xab, ...), or a
    sequence of names used as given. With single=True the one name is read alone.

    A set with a gap (a missing part while later ones exist) raises GapError unless allow_gaps
    is true, in which case the parts up to the gap are read. In a set found from its first
    name, a part other than the last that is shorter than the first shifts every later byte:
    it raises SetError unless allow_short is true. A name given twice raises SetError. Every
    other problem check_segments finds (and an allowed gap or short part) is a SegmentWarning,
    in the C tools' words, and the set is opened as it stands. A segment that cannot be opened
    raises OSError (FileNotFoundError, PermissionError, IsADirectoryError, ...) naming it.
    """
    names = _names_of(path_or_names, single)
    stream = _kn_tool.open_names(names)
    if single:
        return stream
    found = isinstance(path_or_names, (str, bytes, os.PathLike))
    try:
        problems = check_segments(names, [size for _, size in stream.segments])
        for problem in problems:
            _refuse(problem, found, allow_gaps, allow_short)
    except BaseException:
        stream.close()
        raise
    for problem in problems:
        warnings.warn(_warning_text(problem, len(names)), SegmentWarning, stacklevel=2)
    return stream


def _refuse(problem, found, allow_gaps, allow_short):
    """Raises for a problem that open() does not let through."""
    if problem.kind == ProblemKind.GAP and not allow_gaps:
        raise GapError(problem.name, problem.count, problem.text)
    if problem.kind == ProblemKind.SHORT and found and not allow_short:
        raise SetError(problem)
    if problem.kind == ProblemKind.ORDER and problem.count >= 0:
        raise SetError(problem)


def _warning_text(problem, count):
    if problem.kind == ProblemKind.GAP:
        return "%s; using the %d %s before it" % (problem.text, count,
                                                  "part" if count == 1 else "parts")
    return problem.text


def partitions(stream):
    """The partitions of an open Stream's partition table (DOS/MBR with its logical partitions,
    GPT, BSD, Sun, Mac), numbered as knview --info lists them: a list of
    kn_tool.volumes.Partition, each of which opens as a seekable io.RawIOBase view of its bytes
    (Partition.open()). Empty when the set has no table. Needs pytsk3 (Debian's python3-tsk),
    which only kn_tool.volumes and kn_tool.tsk import.
    """
    from . import volumes
    return volumes.partitions(stream)


def create(first, segment_size, *, resume_at=None):
    """Create a segment set and return a Writer, a write-only io.RawIOBase, to write it.

    first is the first name (str, bytes or path-like), ending in a counter that
    find_segments reads: disk.raw.000, disk.raw.001, disk.raw.aa, xaa, ... (first_name makes
    one from a base name); the later names follow it as find_segments finds them, the counter
    widening past its last name where digits allow. Every segment is segment_size bytes but the
    last. No name is ever overwritten: a name of the set that exists (first itself, or another
    name on its counter) raises FileExistsError naming it, before a byte is written.

    With resume_at, the writer goes on with a set written before with the same first name and
    segment size, at that length (a stopped run's `durable` count): the segments before it must
    be complete, what lies past it is cut off. Errors are OSError naming the segment concerned.
    """
    if isinstance(segment_size, bool) or isinstance(resume_at, bool):
        raise TypeError("sizes are integers")
    if resume_at is None:
        return _kn_tool.create(first, segment_size)
    if resume_at < 0:
        raise ValueError("resume_at must not be negative")
    return _kn_tool.create(first, segment_size, resume_at)
