#!/usr/bin/env bash
# Figures for a partition read by number, on a disk image with a DOS table (sfdisk) of random
# bytes, split into many parts, its segments page-cached:
# - `knview --partition 2 SET | cat >/dev/null` against `mmcat SET SLOT | cat >/dev/null` (The
#   Sleuth Kit, SLOT being mmls's slot of the same partition), after checking that both give the
#   same sha256;
# - knmount: reading MNT/disk.raw.p2 whole against reading the same range of MNT/disk.raw, each
#   round on a fresh mount, so that neither file finds the other's pages in the kernel's cache.
# Each round runs every command once, the order reversed every other round; the first round
# only warms the caches and counts for nothing. It prints each command's median rate and the
# median of the per-round ratios (the first's rate over the second's).
#
#   scripts/partition_bench.sh [--rounds N] [--size MIB] [--parts N]   the table
#   scripts/partition_bench.sh --smoke        a tiny image, one round: proves the script runs
#   KN_BENCH_BUILD=DIR   the build whose knview and knmount to measure (default: the bench preset)
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/packages.sh

rounds=9
size_mib=600
parts=900
smoke=0
while [ $# -gt 0 ]; do
    case "$1" in
        --smoke) smoke=1 ;;
        --rounds) rounds=$2; shift ;;
        --size) size_mib=$2; shift ;;
        --parts) parts=$2; shift ;;
        *) echo "usage: $0 [--smoke] [--rounds N] [--size MIB] [--parts N]" >&2; exit 2 ;;
    esac
    shift
done
if [ "$smoke" = 1 ]; then
    rounds=1
    size_mib=4
    parts=9
fi

kn_want_packages sleuthkit fdisk
for tool in sfdisk mmls mmcat; do
    if ! command -v "$tool" >/dev/null 2>&1 && ! [ -x "/sbin/$tool" ]; then
        echo "note: $tool is absent (Debian packages fdisk and sleuthkit): nothing to measure" >&2
        exit 0
    fi
done
PATH=$PATH:/sbin:/usr/sbin
build=${KN_BENCH_BUILD:-}
if [ -z "$build" ]; then
    kn_require_packages cmake make g++ pkg-config libtsk-dev
    cmake --preset bench >/dev/null
    cmake --build --preset bench -j "$(nproc)" --target knview knmount >/dev/null 2>&1 ||
        cmake --build --preset bench -j "$(nproc)" --target knview >/dev/null
    build=build/bench
fi
knview=$build/knview
knmount=$build/knmount

work=$(mktemp -d "${TMPDIR:-/tmp}/partition_bench.XXXXXX")
mnt=$work/mnt
cleanup() {
    if mountpoint -q "$mnt" 2>/dev/null; then fusermount3 -u "$mnt" 2>/dev/null || umount "$mnt"; fi
    rm -rf "$work"
}
trap cleanup EXIT
size=$((size_mib << 20))
sectors=$((size / 512))
echo "Writing a $size_mib MiB disk image in $parts parts to $work" >&2
head -c "$size" /dev/urandom >"$work/disk.raw"
# Partition 1: a sixth of the disk from 1 MiB on; partition 2, the one measured: half of it.
p1=$((sectors / 6))
p2=$((sectors / 2))
printf 'label: dos\nstart=2048, size=%d, type=83\nstart=%d, size=%d, type=7\n' \
    "$p1" $((2048 + p1)) "$p2" | sfdisk -q "$work/disk.raw"
mkdir "$work/set" "$mnt"
width=${#parts}
[ "$width" -lt 3 ] && width=3
# Parts of whole sectors: The Sleuth Kit refuses a split image whose parts are not.
part_size=$(((size / parts + 511) / 512 * 512))
split -b "$part_size" -d -a "$width" "$work/disk.raw" "$work/set/disk.raw."
first=$(printf '%s/set/disk.raw.%0*d' "$work" "$width" 0)
start=$((2048 + p1))
length=$p2
rm "$work/disk.raw"

# mmcat takes mmls's slot: the row of the partition that starts where partition 2 does.
slot=$(mmls -a "$first" | awk -v start="$start" '$1 ~ /^[0-9]+:$/ && $3 + 0 == start {
    sub(":", "", $1); print $1 + 0 }')
[ -n "$slot" ] || { echo "mmls lists no partition at sector $start" >&2; exit 1; }
ours=$("$knview" --partition 2 "$first" | sha256sum | cut -d' ' -f1)
theirs=$(mmcat "$first" "$slot" | sha256sum | cut -d' ' -f1)
range=$("$knview" --offset "${start}s" --length "${length}s" "$first" | sha256sum | cut -d' ' -f1)
empty=$(sha256sum </dev/null | cut -d' ' -f1)
if [ "$ours" != "$theirs" ] || [ "$ours" != "$range" ] || [ "$ours" = "$empty" ]; then
    echo "knview --partition 2 ($ours), mmcat $slot ($theirs) and the range ($range) differ" >&2
    exit 1
fi

elapsed() {
    local begin=$EPOCHREALTIME
    eval "$1"
    awk -v a="$begin" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.6f\n", b - a }'
}

results=$work/results
: >"$results"
declare -A run=(
    [knview]="'$knview' --partition 2 '$first' | cat >/dev/null"
    [mmcat]="mmcat '$first' $slot | cat >/dev/null"
)
for round in $(seq 0 "$rounds"); do
    order="knview mmcat"
    [ $((round % 2)) -eq 0 ] && order="mmcat knview"
    for who in $order; do
        seconds=$(elapsed "${run[$who]}")
        [ "$round" -gt 0 ] && echo "cat $who $round $seconds" >>"$results"
    done
done

# The mount: a fresh one each round, in the foreground of a child, read with dd.
have_mount=0
if [ -x "$knmount" ] && [ -e /dev/fuse ] && command -v fusermount3 >/dev/null 2>&1; then
    have_mount=1
fi
mount_set() {
    "$knmount" -f "$first" "$mnt" &
    local waited=0
    until mountpoint -q "$mnt"; do
        sleep 0.01
        waited=$((waited + 1))
        [ "$waited" -lt 1000 ] || { echo "knmount did not mount" >&2; exit 1; }
    done
}
unmount_set() {
    fusermount3 -u "$mnt" 2>/dev/null || umount "$mnt"
    wait
}
if [ "$have_mount" = 1 ]; then
    mount_set
    [ -e "$mnt/disk.raw.p2" ] || { echo "knmount shows no disk.raw.p2" >&2; exit 1; }
    if [ "$(sha256sum <"$mnt/disk.raw.p2" | cut -d' ' -f1)" != "$ours" ]; then
        echo "the mount's disk.raw.p2 is not partition 2" >&2
        exit 1
    fi
    unmount_set
    declare -A reads=(
        [file]="dd if='$mnt/disk.raw.p2' of=/dev/null bs=1M status=none"
        [range]="dd if='$mnt/disk.raw' of=/dev/null bs=1M status=none iflag=skip_bytes,count_bytes skip=$((start * 512)) count=$((length * 512))"
    )
    for round in $(seq 0 "$rounds"); do
        order="file range"
        [ $((round % 2)) -eq 0 ] && order="range file"
        mount_set
        for who in $order; do
            seconds=$(elapsed "${reads[$who]}")
            [ "$round" -gt 0 ] && echo "mount $who $round $seconds" >>"$results"
        done
        unmount_set
    done
else
    echo "note: knmount or FUSE is absent here: the mount's rows are left out" >&2
fi

bytes=$((length * 512))
echo
echo "Partition 2 of a $size_mib MiB disk in $parts parts: $((bytes >> 20)) MiB, page cache warm," \
    "$rounds alternating rounds, $(nproc) cores online; rates in MiB/s (medians), ratio = median" \
    "of the first's rate over the second's per round"
echo "sha256 of knview --partition 2, of mmcat $slot and of the range: $ours (equal)"
[ "$smoke" = 1 ] && echo "Smoke run: one round at a tiny size; the figures mean nothing."
awk -v bytes="$bytes" -v smoke="$smoke" -v have_mount="$have_mount" -v slot="$slot" '
    function median(list, n,    i, j, t) {
        for (i = 2; i <= n; ++i)
            for (j = i; j > 1 && list[j - 1] > list[j]; --j) { t = list[j]; list[j] = list[j - 1]; list[j - 1] = t }
        return n % 2 ? list[(n + 1) / 2] : (list[n / 2] + list[n / 2 + 1]) / 2
    }
    { seconds[$1, $2, $3] = $4; if ($3 > rounds) rounds = $3 }
    function row(kind, label, a_name, b_name, goal,    r, a, b, ratio) {
        for (r = 1; r <= rounds; ++r) {
            a[r] = bytes / 1048576 / seconds[kind, a_name, r]
            b[r] = bytes / 1048576 / seconds[kind, b_name, r]
            ratio[r] = seconds[kind, b_name, r] / seconds[kind, a_name, r]
        }
        printf "%-58s %9.0f %9.0f %7.2f %7s\n", label, median(a, rounds), median(b, rounds),
               median(ratio, rounds), smoke == 1 ? "-" : goal
    }
    END {
        printf "%-58s %9s %9s %7s %7s\n", "first vs second", "first", "second", "ratio", "goal"
        row("cat", "knview --partition 2 vs mmcat SET " slot " (| cat)", "knview", "mmcat",
            ">= 1.5")
        if (have_mount == 1)
            row("mount", "knmount: disk.raw.p2 vs its range of disk.raw (dd)", "file", "range",
                ">= 0.95")
    }' "$results"
