#!/usr/bin/env bash
# Builds the library and every host program the machine can build (preset default: knview, and
# knmount, knverify and the others where their libraries are installed), writes three small text
# segments into build/demo/ and reads them with knview as one stream: the segment list, then a
# range across a segment boundary, as a hex dump and raw, then a range counted from a start
# offset. Last, a set split with split(1) has its digests computed and checked by knverify, is
# acquired by knacquire into a new set of another segment size and verified against its log,
# then loses a middle part, and knview refuses it before reading a byte.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/packages.sh

kn_require_packages cmake make g++ googletest

cmake --preset default >/dev/null
# Every host the configuration found its libraries for: the build's targets named kn<letters>.
mapfile -t targets < <(cmake --build --preset default --target help |
    sed -n 's/^\.\.\. \(kn[a-z]*\)$/\1/p')
echo "Building the library and ${targets[*]} (build/default) ..."
cmake --build --preset default --target "${targets[@]}" -j "$(nproc)" >/dev/null
knview=build/default/knview

demo=build/demo
mkdir -p "$demo"
printf 'The first segment holds these words,\n' >"$demo/part1.txt"
printf 'the second one carries them further,\n' >"$demo/part2.txt"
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
echo

# A set made by split(1): a text cut into disk.000 to disk.004.
rm -f "$demo"/disk.0* "$demo"/disk.md5
seq -f 'line %02g of the image' 1 40 | split -b 168 -d -a 3 - "$demo/disk."
if [ -x build/default/knverify ]; then
    printf '
# The digests of the whole set, in one read (knverify):
$ knverify -d md5 %s
' \
        "$demo/disk.000"
    build/default/knverify -d md5 "$demo/disk.000"
    seq -f 'line %02g of the image' 1 40 | md5sum | sed "s|-\$|$demo/disk|" >"$demo/disk.md5"
    printf '
# Checked against md5sum of the text it was cut from:
'
    printf '$ knverify -d md5 --check %s %s\n' "$demo/disk.md5" "$demo/disk.000"
    build/default/knverify -d md5 --check "$demo/disk.md5" "$demo/disk.000"
fi
if [ -x build/default/knacquire ]; then
    # knacquire never writes over a file: the last run's set goes first.
    rm -rf "$demo/acquired"
    mkdir "$demo/acquired"
    printf '
# Acquired into a new set of 256-byte segments, with its digests and a log (knacquire):
$ knacquire --segment-size 256 %s %s
' "$demo/disk.000" "$demo/acquired/image.000"
    build/default/knacquire --segment-size 256 "$demo/disk.000" "$demo/acquired/image.000"
    printf '
# The log, for a person and for knverify:
$ grep -v '^Segment [0-9]' %s
' \
        "$demo/acquired/image.log"
    grep -v '^Segment [0-9]' "$demo/acquired/image.log"
    printf '
# Then verified against that log:
$ knverify --check %s %s
' \
        "$demo/acquired/image.log" "$demo/acquired/image.000"
    build/default/knverify --check "$demo/acquired/image.log" "$demo/acquired/image.000"
fi

# The same set with a gap: disk.002 goes missing.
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
