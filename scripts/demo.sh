#!/usr/bin/env bash
# Builds the library, knview and, where libfuse3 is installed, knmount (preset default), writes
# three small text segments into build/demo/ and reads them with knview as one stream: the
# segment list, then a range across a segment boundary, as a hex dump and raw, then a range
# counted from a start offset. Last, a set split with split(1) loses a middle part, and knview
# refuses it before reading a byte.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/packages.sh

kn_require_packages cmake make g++ googletest

targets=(knview)
if pkg-config --exists fuse3 2>/dev/null && [ "$(getconf LONG_BIT)" = 64 ]; then
    targets+=(knmount)
fi
echo "Building the library and ${targets[*]} (build/default) ..."
cmake --preset default >/dev/null
cmake --build --preset default --target "${targets[@]}" -j "$(nproc)" >/dev/null
knview=build/default/knview

demo=build/demo
mkdir -p "$demo"
printf 'The first segment holds these words,\n' >"$demo/part1.txt"
printf 'the second one carries on,\n' >"$demo/part2.txt"
printf 'and the third ends the stream.\n' >"$demo/part3.txt"
parts=("$demo/part1.txt" "$demo/part2.txt" "$demo/part3.txt")
first=$(stat -c %s "$demo/part1.txt")

show() {
    local caption=$1
    shift
    printf '\n# %s\n$ knview %s\n' "$caption" "$*"
    "$knview" "$@"
}

show "The segments, their sizes and where each begins in the stream:" --info "${parts[@]}"
show "20 bytes across the boundary of part1 and part2, as a hex dump (left: stream position):" \
    --offset $((first - 8)) --length 20 --hex "${parts[@]}"
show "The same 20 bytes, raw:" --offset $((first - 8)) --length 20 "${parts[@]}"
echo
show "The last 18 bytes (a negative offset counts back from the end):" --offset -18 --hex "${parts[@]}"
show "Counted from a start offset at the start of part2 (--lock, --start $first):" \
    --lock --start "$first" --offset -6 --length 14 "${parts[@]}"

# A set with a gap: split(1) cuts a text into disk.000 to disk.004, then disk.002 goes missing.
rm -f "$demo"/disk.0*
seq -f 'line %02g of the image' 1 40 | split -b 168 -d -a 3 - "$demo/disk."
rm "$demo/disk.002"
show "A set whose middle part is missing is refused before anything is read:" "$demo/disk.000" ||
    echo "(exit status $?)"
show "--allow-gaps reads the parts before the gap, with a warning:" --allow-gaps --info \
    "$demo/disk.000"

printf '\nThe segments stay in %s/ to try more; see %s --help.\n' "$demo" "$knview"
if [ -x build/default/knmount ]; then
    printf 'knmount stands beside it: build/default/knmount %s/part1.txt MOUNTPOINT mounts the\n' \
        "$demo"
    printf 'three parts as one file (fusermount3 -u MOUNTPOINT unmounts it).\n'
fi
