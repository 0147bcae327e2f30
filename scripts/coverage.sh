#!/usr/bin/env bash
# Measures the test suite's coverage of the library's sources (src/ only): builds the `coverage`
# preset (gcc's gcov counters, -O0), runs every test of it once, and prints the line and branch
# coverage per file and in total with gcovr, then lists every line and branch left uncovered.
# Branches that only C++'s exception machinery or the compiler can take are left out
# (--exclude-throw-branches, --exclude-unreachable-branches): the library lets no exception out
# and such edges are not decisions of its code.
#
#   scripts/coverage.sh            the summary and the uncovered list
#   scripts/coverage.sh --html     also build/coverage/html/index.html, annotated sources
#
# Not part of CI: the unoptimised build and its counters cost time. x86_64; needs root for the
# tests that drop to another user and for the FUSE fault file system, as CI has.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/packages.sh

html=0
[ "${1:-}" = --html ] && html=1
kn_require_packages cmake make g++ googletest gcovr python3 libfuse3-dev fuse3 man-db groff-base

build=build/coverage
cmake --preset coverage >/dev/null
cmake --build --preset coverage -j "$(nproc)" >/dev/null
find "$build" -name '*.gcda' -delete
# The tests' children end with _exit, which would lose what they ran: a preloaded _exit writes
# the library's counters first (scripts/lib/gcov_flush.c).
cc -O2 -shared -fPIC -Wall -Wextra -Werror -o "$build/gcov_flush.so" scripts/lib/gcov_flush.c
# Tests that drop to an unprivileged user write their counters too: let them.
chmod -R a+rwX "$build"
(umask 0 && LD_PRELOAD="$PWD/$build/gcov_flush.so" ctest --preset coverage \
    >"$build/coverage-ctest.log" 2>&1) || {
    tail -n 40 "$build/coverage-ctest.log" >&2
    echo "coverage: tests failed (the whole log: $build/coverage-ctest.log)" >&2
    exit 1
}

# One pass of gcov over the library's own objects into a tracefile; the reports below read it.
# (Other targets that compile some of src/ again, such as an embedded build for Python, would
# count their copies as code never run.)
gcovr --root . --filter 'src/' --exclude-throw-branches --exclude-unreachable-branches \
    --object-directory "$build" --json "$build/coverage.json" \
    "$build/CMakeFiles/KN_Tool.dir" 2>"$build/gcovr.log" || { cat "$build/gcovr.log" >&2; exit 1; }
report=(--root . --add-tracefile "$build/coverage.json")
echo "== Lines of src/, per file"
gcovr "${report[@]}" | sed -n '/^File/,$p' | grep -v '^---'
echo "== Branches of src/, per file"
gcovr "${report[@]}" --branches | sed -n '/^File/,$p' | grep -v '^---'
echo "== Uncovered"
# Each line never run and each branch never taken, with its source line: the list that
# docs/reliability.md accounts for.
python3 - "$build/coverage.json" <<'PY'
import json, sys
for f in json.load(open(sys.argv[1]))["files"]:
    source = open(f["file"], encoding="utf-8").read().split("\n")
    for line in f["lines"]:
        if line["gcovr/noncode"] or line["gcovr/excluded"]:
            continue
        n = line["line_number"]
        text = source[n - 1].strip() if n <= len(source) else ""
        if line["count"] == 0:
            print(f"{f['file']}:{n}: line never run: {text}")
            continue
        missed = [i for i, b in enumerate(line["branches"]) if b["count"] == 0]
        if missed:
            print(f"{f['file']}:{n}: branch {', '.join(map(str, missed))} of "
                  f"{len(line['branches'])} never taken: {text}")
PY
echo "== Total"
gcovr "${report[@]}" --print-summary | grep -E '^(lines|branches):'
if [ "$html" -eq 1 ]; then
    mkdir -p "$build/html"
    gcovr "${report[@]}" --html-details "$build/html/index.html"
    echo "Annotated sources: $build/html/index.html" >&2
fi
