"""The binding says a set's problems in the C tools' words, word for word: the library's lines
as they are, and knview's own messages beside them where knview is built."""
import os
import pickle
import subprocess
import warnings

import pytest

import kn_tool
from support import make_set

MiB = 1 << 20
K = kn_tool.ProblemKind

# (kind, index, name, format, count, expected) -> the line.
LINES = [
    ((K.GAP, 5, "disk.005", None, 24, 0),
     "the set has a gap: 'disk.005' is missing, and 24 parts follow it"),
    ((K.GAP, 2, "disk.002", None, 1, 0),
     "the set has a gap: 'disk.002' is missing, and 1 part follows it"),
    ((K.SHORT, 10, "disk.010", None, 5 * MiB, 10 * MiB),
     "'disk.010' is shorter than the first part: 5242880 bytes (5 MiB), not 10485760 bytes"
     " (10 MiB)"),
    ((K.ORDER, 2, "a", None, 0, 0), "'a' is given twice, as segments 0 and 2"),
    ((K.CONTAINER, 0, "x.E01", "EWF", 0, 0),
     "'x.E01' begins as an EWF file, whose parts are not raw slices of the image: its bytes are"
     " used as they are"),
    ((K.STRAY, 7, "disk.raw.info", None, 232, 10 * MiB),
     "'disk.raw.info' is not a part of the set: its name is not on the set's counter"
     " (232 bytes)"),
]


@pytest.mark.parametrize("fields, line", LINES, ids=[fields[0].name for fields, _ in LINES])
def test_lines(fields, line):
    problem = kn_tool.SegmentProblem(*fields)
    assert problem.text == line
    assert kn_tool.SegmentProblem(*fields, text="given").text == "given"
    assert problem == fields  # still the tuple it always was


def test_gap_error_made_by_hand():
    gap = kn_tool.GapError("disk.002", 1)
    assert gap.strerror == "the set has a gap: 'disk.002' is missing, and 1 part follows it"
    again = pickle.loads(pickle.dumps(gap))
    assert (again.missing, again.following, again.strerror) == ("disk.002", 1, gap.strerror)
    error = kn_tool.SetError(kn_tool.SegmentProblem(K.ORDER, 2, "a", None, 0, 0))
    assert str(pickle.loads(pickle.dumps(error))) == "'a' is given twice, as segments 0 and 2"


def test_bytes_names_decoded(tmp_path):
    names, _ = make_set(tmp_path, [10, 10, 10])
    problems = kn_tool.check_segments([os.fsencode(names[0]), os.fsencode(names[0])])
    assert [p.text for p in problems] == ["'%s' is given twice, as segments 0 and 1" % names[0]]


def _knview_says(arguments, directory):
    """knview's messages for a set, without its program name, prefix and option hints."""
    run = subprocess.run([os.environ["KN_KNVIEW"], "--info", *arguments], cwd=directory,
                         capture_output=True, text=True, timeout=30)
    lines = []
    for line in run.stderr.splitlines():
        line = line.split(": ", 1)[1]
        if line.startswith("warning: "):
            line = line[len("warning: "):]
        lines.append(line.split(" (--allow-")[0])
    return lines


def _binding_says(target, directory, **options):
    os.chdir(directory)
    try:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            kn_tool.open(target, **options).close()
        return [str(w.message) for w in caught if w.category is kn_tool.SegmentWarning]
    except (kn_tool.GapError, kn_tool.SetError) as error:
        return [error.strerror if isinstance(error, OSError) else str(error)]


# (the sizes of the parts, the part removed or None, the names given or None for the first,
# options of the binding and of knview)
BESIDE_KNVIEW = {
    "short part": ([10, 5, 10], None, None, {}, []),
    "short part allowed": ([10, 5, 10], None, None, {"allow_short": True}, ["--allow-short"]),
    "short part in MiB": ([2 * MiB, MiB, 2 * MiB], None, None, {"allow_short": True},
                          ["--allow-short"]),
    "gap": ([10, 10, 10, 10], 1, None, {}, []),
    "gap allowed": ([10, 10, 10, 10], 2, None, {"allow_gaps": True}, ["--allow-gaps"]),
    "given twice": ([10, 10, 10], None, [0, 1, 0], {}, []),
}


@pytest.mark.parametrize("sizes, removed, given, options, flags", BESIDE_KNVIEW.values(),
                         ids=BESIDE_KNVIEW.keys())
def test_beside_knview(tmp_path, sizes, removed, given, options, flags):
    knview = os.environ.get("KN_KNVIEW", "")
    if not knview or not os.access(knview, os.X_OK):
        pytest.skip("knview is not built here (KN_KNVIEW: %r): scripts/python_test.sh names the "
                    "build's" % knview)
    names, _ = make_set(tmp_path, sizes)
    names = [os.path.basename(name) for name in names]
    if removed is not None:
        os.remove(tmp_path / names[removed])
    target = names[0] if given is None else [names[i] for i in given]
    arguments = flags + ([target] if isinstance(target, str) else target)
    here = os.getcwd()
    try:
        said = _binding_says(target, tmp_path, **options)
    finally:
        os.chdir(here)
    assert said and said == _knview_says(arguments, tmp_path)
