#!/usr/bin/env bash
# Measures how much of the project's code the tests reach, in lines and branches, for three
# areas: the library (src/), the host programs and their shared layer (tools/), and the Python
# binding's extension (python/ext/). Builds the `coverage` preset (gcc's gcov counters, -O0),
# runs every test of it once (the binding's pytest suite among them, with a Python that has
# pytest), then prints per area a table per file, every line never run and branch never taken
# with its source line, and the totals. Branches that only C++'s exception machinery or the
# compiler can take are left out (--exclude-throw-branches, --exclude-unreachable-branches): the
# library lets no exception out and such edges are not decisions of its code.
#
#   scripts/coverage.sh            the tables, the uncovered lists and the totals
#   scripts/coverage.sh --html     also build/coverage/html/index.html, annotated sources
#
# Counters are written by processes that end normally. The tests' children end with _exit, so a
# preloaded _exit writes the counters of the library and the extension first
# (scripts/lib/gcov_flush.c); the hosts, which a signal may end, write theirs through
# scripts/lib/gcov_exit.c, linked into them in this build only.
#
# Not part of CI: the unoptimised build and its counters cost time. x86_64; needs root for the
# tests that drop to another user and for the FUSE file systems, as CI has.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/packages.sh

html=0
[ "${1:-}" = --html ] && html=1
kn_require_packages cmake make g++ googletest gcovr python3 python3-pytest libfuse3-dev fuse3 \
    man-db groff-base

# The binding's suite needs pytest: the first Python that has it builds the extension.
python=""
for candidate in "$(command -v python3 || true)" /usr/bin/python3; do
    if [ -n "$candidate" ] && "$candidate" -c 'import pytest' 2>/dev/null; then
        python=$candidate
        break
    fi
done
[ -n "$python" ] || { echo "coverage: no Python with pytest found" >&2; exit 1; }

build=build/coverage
cmake --preset coverage -DPython3_EXECUTABLE="$python" >/dev/null
cmake --build --preset coverage -j "$(nproc)" >/dev/null
find "$build" -name '*.gcda' -delete
cc -O2 -shared -fPIC -Wall -Wextra -Werror -o "$build/gcov_flush.so" scripts/lib/gcov_flush.c
# Tests that drop to an unprivileged user write their counters too: let them.
chmod -R a+rwX "$build"
(umask 0 && LD_PRELOAD="$PWD/$build/gcov_flush.so" ctest --preset coverage \
    >"$build/coverage-ctest.log" 2>&1) || {
    tail -n 40 "$build/coverage-ctest.log" >&2
    echo "coverage: tests failed (the whole log: $build/coverage-ctest.log)" >&2
    exit 1
}
grep -q 'passed' "$build/coverage-ctest.log"

# One tracefile per area, from the objects of that area's own targets alone: other targets that
# compile the same sources again (the library embedded in the extension, a host file built into
# a test) would count their copies as code never run.
#   area  objects                                         sources
areas=(
    "src        $build/CMakeFiles/KN_Tool.dir                   src/"
    "tools      $build/tools                                    tools/"
    "python/ext $build/python/CMakeFiles/kn_tool_python.dir     python/ext/"
)
tracefiles=()
for entry in "${areas[@]}"; do
    read -r area objects filter <<<"$entry"
    json="$build/coverage-${area//\//-}.json"
    gcovr --root . --filter "$filter" --exclude-throw-branches --exclude-unreachable-branches \
        --object-directory "$build" --json "$json" "$objects" 2>"$build/gcovr.log" ||
        { cat "$build/gcovr.log" >&2; exit 1; }
    tracefiles+=("$area=$json")
done

# Per area: the table per file, each line never run and each branch never taken with its source
# line (what docs/reliability.md accounts for), then the totals of every area.
python3 - "${tracefiles[@]}" <<'PY'
import json, sys

def measured(f):
    """The lines that count: code, not excluded."""
    return [l for l in f["lines"] if not l["gcovr/noncode"] and not l["gcovr/excluded"]]

def figures(lines):
    run = sum(1 for l in lines if l["count"] > 0)
    branches = [b for l in lines for b in l["branches"]]
    taken = sum(1 for b in branches if b["count"] > 0)
    return run, len(lines), taken, len(branches)

def percent(part, whole):
    return f"{100.0 * part / whole:5.1f}%" if whole else "    -"

def row(name, run, lines, taken, branches):
    return (f"{name:<44} {run:>5} / {lines:<5} {percent(run, lines)}   "
            f"{taken:>5} / {branches:<5} {percent(taken, branches)}")

totals = []
for argument in sys.argv[1:]:
    area, path = argument.split("=", 1)
    files = sorted(json.load(open(path))["files"], key=lambda f: f["file"])
    print(f"== {area}: lines and branches per file")
    print(f"{'File':<44} {'Lines':>21}   {'Branches':>21}")
    sums = [0, 0, 0, 0]
    for f in files:
        numbers = figures(measured(f))
        sums = [a + b for a, b in zip(sums, numbers)]
        print(row(f["file"], *numbers))
    print(row(f"{area} in all", *sums))
    totals.append((area, sums))
    print(f"== {area}: uncovered")
    for f in files:
        source = open(f["file"], encoding="utf-8").read().split("\n")
        for line in measured(f):
            n = line["line_number"]
            text = source[n - 1].strip() if n <= len(source) else ""
            if line["count"] == 0:
                print(f"{f['file']}:{n}: line never run: {text}")
                continue
            missed = [i for i, b in enumerate(line["branches"]) if b["count"] == 0]
            if missed:
                print(f"{f['file']}:{n}: branch {', '.join(map(str, missed))} of "
                      f"{len(line['branches'])} never taken: {text}")
print("== Totals")
print(f"{'Area':<44} {'Lines':>21}   {'Branches':>21}")
for area, sums in totals:
    print(row(area, *sums))
PY

if [ "$html" -eq 1 ]; then
    mkdir -p "$build/html"
    gcovr --root . $(printf -- '--add-tracefile %s ' "$build"/coverage-*.json) \
        --html-details "$build/html/index.html"
    echo "Annotated sources: $build/html/index.html" >&2
fi
