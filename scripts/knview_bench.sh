#!/usr/bin/env bash
# Figures for knview's output, side by side with what a user would run otherwise, on the same
# page-cached segments:
# - pipe: `knview SET | cat >/dev/null` against `img_cat SET | cat >/dev/null` (The Sleuth Kit,
#   every part listed, since it finds the rest of a split set only for some names) and against
#   `cat PARTS | cat >/dev/null`;
# - file: `knview SET > FILE` against `cat PARTS > FILE`, in the directory of the parts.
# Each round runs every command once, the order reversed every other round; the first round
# only warms the caches and counts for nothing. It prints each command's median rate and the
# median of the per-round ratios (knview's rate over the other's; above 1 knview is faster).
#
#   scripts/knview_bench.sh [--rounds N] [--size MIB] [--parts "30 3000"]   the table
#   scripts/knview_bench.sh --smoke                   a tiny set, one round: proves the script runs
#   KN_BENCH_KNVIEW=PATH   the knview to measure (default: built with the bench preset)
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/packages.sh

rounds=9
size_mib=300
parts_list="30 3000"
smoke=0
while [ $# -gt 0 ]; do
    case "$1" in
        --smoke) smoke=1 ;;
        --rounds) rounds=$2; shift ;;
        --size) size_mib=$2; shift ;;
        --parts) parts_list=$2; shift ;;
        *) echo "usage: $0 [--smoke] [--rounds N] [--size MIB] [--parts \"N ...\"]" >&2; exit 2 ;;
    esac
    shift
done
if [ "$smoke" = 1 ]; then
    rounds=1
    size_mib=1
    parts_list="3 30"
fi

knview=${KN_BENCH_KNVIEW:-}
if [ -z "$knview" ]; then
    kn_require_packages cmake make g++ pkg-config
    cmake --preset bench >/dev/null
    cmake --build --preset bench -j "$(nproc)" --target knview >/dev/null
    knview=build/bench/knview
fi
# img_cat is a contender only: without it, its rows are left out with a note.
kn_want_packages sleuthkit
if command -v img_cat >/dev/null 2>&1; then
    have_img_cat=1
else
    have_img_cat=0
    echo "note: img_cat is absent (Debian package sleuthkit): its rows are left out" >&2
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/knview_bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
size=$((size_mib << 20))
echo "Writing $size_mib MiB to $work" >&2
head -c "$size" /dev/urandom >"$work/whole"

# One timed run of a command line, in seconds, the output checked once beforehand.
elapsed() {
    local start=$EPOCHREALTIME
    eval "$1"
    awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.6f\n", b - a }'
}

results=$work/results
: >"$results"
for parts in $parts_list; do
    set_dir=$work/set$parts
    mkdir "$set_dir"
    width=${#parts}
    [ "$width" -lt 3 ] && width=3
    split -n "$parts" -d -a "$width" "$work/whole" "$set_dir/disk.raw."
    first=$(printf '%s/disk.raw.%0*d' "$set_dir" "$width" 0)
    out=$work/out
    declare -A run=(
        [knview_pipe]="'$knview' '$first' | cat >/dev/null"
        [cat_pipe]="cat '$set_dir'/disk.raw.* | cat >/dev/null"
        [knview_file]="'$knview' '$first' >'$out'"
        [cat_file]="cat '$set_dir'/disk.raw.* >'$out'"
    )
    contenders="knview_pipe cat_pipe knview_file cat_file"
    if [ "$have_img_cat" = 1 ]; then
        run[img_cat_pipe]="img_cat -i raw '$set_dir'/disk.raw.* | cat >/dev/null"
        contenders="knview_pipe img_cat_pipe cat_pipe knview_file cat_file"
        img_cat -i raw "$set_dir"/disk.raw.* | cmp -s - "$work/whole" ||
            { echo "img_cat does not give the set's bytes" >&2; exit 1; }
    fi
    "$knview" "$first" | cmp -s - "$work/whole" ||
        { echo "knview does not give the set's bytes" >&2; exit 1; }
    "$knview" "$first" >"$out"
    cmp -s "$out" "$work/whole" || { echo "knview does not write the set's bytes" >&2; exit 1; }
    # What the kernel's copy into a file does here: a reflink shares the parts' extents.
    if [ "$parts" = "${parts_list%% *}" ]; then
        fs_type=$(findmnt -n -o FSTYPE -T "$work" 2>/dev/null || stat -f -c %T "$work")
        shared=no
        if command -v filefrag >/dev/null 2>&1 && filefrag -v "$out" 2>/dev/null | grep -q shared
        then
            shared=yes
        fi
        echo "file system $fs_type: knview's copy into a file shares extents with the parts:" \
            "$shared" >"$work/copy_note"
    fi
    for round in $(seq 0 "$rounds"); do
        order=$contenders
        [ $((round % 2)) -eq 0 ] && order=$(echo "$contenders" | tr ' ' '\n' | tac | tr '\n' ' ')
        for who in $order; do
            rm -f "$out"
            seconds=$(elapsed "${run[$who]}")
            [ "$round" -gt 0 ] && echo "$parts $who $round $seconds" >>"$results"
        done
        [ "$round" -gt 0 ] && echo "$parts parts: round $round of $rounds done" >&2
    done
    unset run
    rm -rf "$set_dir" "$out"
done

echo
echo "knview output: $size_mib MiB, page cache warm, $rounds alternating rounds," \
    "$(nproc) cores online; rates in MiB/s (medians), ratio = median of knview/other per round"
cat "$work/copy_note"
[ "$smoke" = 1 ] && echo "Smoke run: one round at a tiny size; the figures mean nothing."
awk -v size="$size" -v have_img_cat="$have_img_cat" -v parts_list="$parts_list" \
    -v smoke="$smoke" '
    function median(list, n,    i, j, t) {
        for (i = 2; i <= n; ++i)
            for (j = i; j > 1 && list[j - 1] > list[j]; --j) { t = list[j]; list[j] = list[j - 1]; list[j - 1] = t }
        return n % 2 ? list[(n + 1) / 2] : (list[n / 2] + list[n / 2 + 1]) / 2
    }
    { seconds[$1, $2, $3] = $4; if ($3 > rounds) rounds = $3 }
    function row(parts, label, kn, other, goal,    r, a, b, ratio) {
        for (r = 1; r <= rounds; ++r) {
            a[r] = size / 1048576 / seconds[parts, kn, r]
            b[r] = size / 1048576 / seconds[parts, other, r]
            ratio[r] = seconds[parts, other, r] / seconds[parts, kn, r]
        }
        printf "%6s  %-44s %9.0f %9.0f %7.2f %7s\n", parts, label, median(a, rounds),
               median(b, rounds), median(ratio, rounds), smoke == 1 ? "-" : goal
    }
    END {
        printf "%6s  %-44s %9s %9s %7s %7s\n", "parts", "knview vs", "knview", "other", "ratio", "goal"
        n = split(parts_list, list, " ")
        for (i = 1; i <= n; ++i) {
            p = list[i]
            if (have_img_cat == 1)
                row(p, "img_cat SET | cat (pipe)", "knview_pipe", "img_cat_pipe", ">= 1.0")
            row(p, "cat PARTS | cat (pipe)", "knview_pipe", "cat_pipe", ">= 1.5")
            row(p, "cat PARTS > FILE (file)", "knview_file", "cat_file", ">= 1.0")
        }
    }' "$results"
