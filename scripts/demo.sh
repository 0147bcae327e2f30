#!/usr/bin/env bash
# Builds the library and knview (preset default), writes three small text segments into
# build/demo/ and reads them with knview as one stream: the segment list, then a range across a
# segment boundary, as a hex dump and raw, then a range counted from a start offset.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/packages.sh

kn_require_packages cmake make g++ googletest

echo "Building the library and knview (build/default) ..."
cmake --preset default >/dev/null
cmake --build --preset default --target knview -j "$(nproc)" >/dev/null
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
printf '\n\nThe segments stay in %s/ to try more; see %s --help.\n' "$demo" "$knview"
