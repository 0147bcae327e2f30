#!/usr/bin/env bash
# Figures for knacquire, side by side with what an examiner would otherwise run: dd with fsync
# into one file, openssl dgst -md5 alone, dc3dd and dcfldd with their hashes and split output,
# and knverify reading the written set cold. A file in the page cache is acquired into 2, 16 and
# 2,000 segments, on a tmpfs and on the scratch directory's file system (ext4 here), and each
# round runs every contender once, in alternating order. It prints the median time of each and
# the median of the per-round ratios, with the goal of each row, then the resident memory and
# the page cache's growth of one acquisition.
#
#   scripts/knacquire_bench.sh [--rounds N] [--smoke]
#     --smoke  a tiny source, one round: proves that the script runs; timing decides nothing
#
#   KN_BENCH_SIZE_MIB (4096)  KN_BENCH_ROUNDS (3)  KN_BENCH_SCRATCH (${TMPDIR:-/tmp})
#   KN_BENCH_TMPFS (/dev/shm)
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/packages.sh

size_mib=${KN_BENCH_SIZE_MIB:-4096}
rounds=${KN_BENCH_ROUNDS:-3}
layouts="2 16 2000"
scratch=${KN_BENCH_SCRATCH:-${TMPDIR:-/tmp}}
tmpfs=${KN_BENCH_TMPFS:-/dev/shm}
smoke=0
while [ $# -gt 0 ]; do
    case "$1" in
        --rounds) rounds=$2; shift ;;
        --smoke) smoke=1 ;;
        *) echo "usage: scripts/knacquire_bench.sh [--rounds N] [--smoke]" >&2; exit 2 ;;
    esac
    shift
done
if [ "$smoke" = 1 ]; then
    size_mib=4 rounds=1 layouts="2 40"
fi

kn_require_packages cmake make gcc pkg-config libssl-dev openssl coreutils time util-linux
kn_want_packages dc3dd dcfldd

if [ "$smoke" = 1 ]; then
    # The test command has just built the default preset; the smoke run uses that build.
    build=build/default
    cmake --preset default >/dev/null
    cmake --build --preset default -j 4 --target knacquire knverify >/dev/null 2>&1 || true
else
    build=build/knacquire-bench
    cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DKN_BUILD_TESTS=OFF -DKN_WERROR=ON >/dev/null
    cmake --build "$build" -j 4 --target knacquire knverify >/dev/null
fi
knacquire=$(find "$build" -maxdepth 2 -name knacquire -type f -perm -u+x | head -n 1)
knverify=$(find "$build" -maxdepth 2 -name knverify -type f -perm -u+x | head -n 1)
if [ -z "$knacquire" ] || [ -z "$knverify" ]; then
    echo "knacquire_bench: skipped: knacquire is not built here (it needs libcrypto)" >&2
    exit 0
fi
have_dc3dd=1 have_dcfldd=1 cold=1
command -v dc3dd >/dev/null || { have_dc3dd=0; echo "knacquire_bench: dc3dd is absent: its row is skipped" >&2; }
command -v dcfldd >/dev/null || { have_dcfldd=0; echo "knacquire_bench: dcfldd is absent: its row is skipped" >&2; }
if [ ! -w /proc/sys/vm/drop_caches ]; then
    cold=0
    echo "knacquire_bench: knverify cold needs root (it writes /proc/sys/vm/drop_caches): skipped" >&2
fi
destinations="tmpfs scratch"
[ -d "$tmpfs" ] && [ -w "$tmpfs" ] || { destinations=scratch; echo "knacquire_bench: no tmpfs at $tmpfs" >&2; }

work=$(mktemp -d "$scratch/knacquire_bench.XXXXXX")
memory=$(mktemp -d "$tmpfs/knacquire_bench.XXXXXX" 2>/dev/null || echo "")
trap '[ -z "${KN_BENCH_KEEP:-}" ] && rm -rf "$work" ${memory:+"$memory"}' EXIT
size=$((size_mib << 20))
echo "Writing $size_mib MiB to $work/source.raw" >&2
head -c "$size" /dev/urandom >"$work/source.raw"

# The destination directory of a run, emptied: every tool writes new files.
target() {
    local where=$1 dir
    if [ "$where" = tmpfs ]; then dir=$memory/out; else dir=$work/out; fi
    rm -rf "$dir"
    mkdir -p "$dir"
    echo "$dir"
}

# One run of a contender: prints its seconds. Its digests go to a file that is checked once.
run() {
    local who=$1 parts=$2 where=$3 dir start end segment
    local out=$work/out.$who.$parts.$where
    segment=$(((size + parts - 1) / parts))
    dir=$(target "$where")
    if [ "$who" = knverify-cold ]; then
        # The set knacquire wrote, read back cold.
        "$knacquire" -d none --segment-size "$segment" "$work/source.raw" "$dir/img.0000" >/dev/null
        sync
        echo 3 >/proc/sys/vm/drop_caches
        cat "$work/source.raw" >/dev/null
    fi
    start=$(date +%s%N)
    case $who in
        none) "$knacquire" -d none --segment-size "$segment" "$work/source.raw" "$dir/img.0000" >"$out" ;;
        pair) "$knacquire" --segment-size "$segment" "$work/source.raw" "$dir/img.0000" >"$out" ;;
        verify) "$knacquire" --verify --segment-size "$segment" "$work/source.raw" "$dir/img.0000" >"$out"
                grep '^Verification time: ' "$dir/img.log" | awk '{ print $6 }' >"$out.pass" ;;
        dd) dd if="$work/source.raw" of="$dir/one.raw" bs=1M conv=fsync status=none ;;
        openssl-md5) openssl dgst -md5 "$work/source.raw" >"$out" ;;
        dc3dd) dc3dd if="$work/source.raw" hash=md5 hash=sha256 ofs="$dir/img.0000" ofsz="$segment" \
                   log="$out" >/dev/null 2>&1 ;;
        dcfldd) (cd "$dir" && dcfldd if="$work/source.raw" hash=md5,sha256 split="$segment" \
                     splitformat=nnnn of=img. hashlog="$out" status=off 2>/dev/null) ;;
        knverify-cold) "$knverify" "$dir/img.0000" >"$out" ;;
    esac
    end=$(date +%s%N)
    awk -v s="$start" -v e="$end" 'BEGIN { printf "%.3f\n", (e - s) / 1e9 }'
}

results=$work/results
: >"$results"
contenders="none dd pair openssl-md5 verify"
[ "$have_dc3dd" = 1 ] && contenders+=" dc3dd"
[ "$have_dcfldd" = 1 ] && contenders+=" dcfldd"
[ "$cold" = 1 ] && contenders+=" knverify-cold"
cat "$work/source.raw" >/dev/null    # in the page cache
for where in $destinations; do
    for parts in $layouts; do
        for round in $(seq 1 "$rounds"); do
            order=$contenders
            [ $((round % 2)) -eq 0 ] && order=$(echo "$contenders" | tr ' ' '\n' | tac | tr '\n' ' ')
            for who in $order; do
                seconds=$(run "$who" "$parts" "$where")
                echo "$where $parts $who $round $seconds" >>"$results"
                if [ "$who" = verify ]; then
                    echo "$where $parts verify-pass $round $(cat "$work/out.verify.$parts.$where.pass")" >>"$results"
                fi
            done
            echo "$where, $parts parts: round $round of $rounds done" >&2
        done
    done
done

# The same digests from every contender, or no figures.
want_md5=$(openssl dgst -md5 -r "$work/source.raw" | cut -d' ' -f1)
want_sha256=$(openssl dgst -sha256 -r "$work/source.raw" | cut -d' ' -f1)
for where in $destinations; do
    for parts in $layouts; do
        grep -q "^md5  $want_md5 " "$work/out.pair.$parts.$where"
        grep -q "^sha256  $want_sha256 " "$work/out.pair.$parts.$where"
        grep -q "^md5  $want_md5 " "$work/out.verify.$parts.$where"
        [ "$have_dc3dd" = 0 ] || grep -q "$want_md5" "$work/out.dc3dd.$parts.$where"
        [ "$have_dcfldd" = 0 ] || grep -qi "$want_md5" "$work/out.dcfldd.$parts.$where"
        [ "$cold" = 0 ] || grep -q "^md5  $want_md5 " "$work/out.knverify-cold.$parts.$where"
    done
done

# The resident memory and the page cache's growth of one acquisition with md5 and sha256 into
# 16 segments on the scratch file system: the source is in the cache already, so the growth is
# what the written set holds there afterwards (fincore), and the system's count beside it, which
# the machine's other work moves too.
dir=$(target scratch)
sync
cached_before=$(awk '/^Cached:/ { print $2 }' /proc/meminfo)
/usr/bin/time -f '%M' -o "$work/rss" "$knacquire" --segment-size $(((size + 15) / 16)) \
    "$work/source.raw" "$dir/img.0000" >/dev/null
cached_after=$(awk '/^Cached:/ { print $2 }' /proc/meminfo)
rss_kib=$(tail -n 1 "$work/rss")
resident=$(fincore --bytes --noheadings --output RES "$dir"/img.* | awk '{ s += $1 } END { print int(s / 1048576) }')

echo
echo "knacquire: $size_mib MiB from the page cache, $rounds alternating rounds, destinations:" \
    "$destinations ($(df -T "$scratch" | awk 'NR == 2 { print $2 }') scratch), $(nproc) cores online," \
    "$(date -u +%Y-%m-%d)"
awk -v layouts="$layouts" -v destinations="$destinations" '
    function median(list, n,    i, j, t) {
        for (i = 2; i <= n; ++i)
            for (j = i; j > 1 && list[j - 1] > list[j]; --j) { t = list[j]; list[j] = list[j - 1]; list[j - 1] = t }
        return n % 2 ? list[(n + 1) / 2] : (list[n / 2] + list[n / 2 + 1]) / 2
    }
    { t[$1, $2, $3, $4] = $5; if ($4 > n[$1, $2, $3]) n[$1, $2, $3] = $4 }
    # One row: the medians of a and of b over the rounds, and of the ratio b / a per round; b
    # "slowest" is the slower of dd and openssl dgst -md5 in each round.
    function row(label, w, parts, a, b, goal,    r, k, x, y, q, ta, tb) {
        k = n[w, parts, a]
        if (k == 0 || (b != "slowest" && n[w, parts, b] == 0)) return
        for (r = 1; r <= k; ++r) {
            ta = t[w, parts, a, r]
            if (b == "slowest") {
                tb = t[w, parts, "dd", r]
                if (t[w, parts, "openssl-md5", r] > tb) tb = t[w, parts, "openssl-md5", r]
            } else {
                tb = t[w, parts, b, r]
            }
            x[r] = ta; y[r] = tb; q[r] = tb / ta
        }
        printf "| %s | %s | %d | %.2f s | %.2f s | %.2f | %s |\n", label, w, parts, median(x, k),
               median(y, k), median(q, k), goal
    }
    # The bound MD5 leaves against dc3dd: its time over openssl dgst -md5 alone, per round.
    function bound(w, parts,    r, k, q) {
        k = n[w, parts, "dc3dd"]
        for (r = 1; r <= k; ++r) q[r] = t[w, parts, "dc3dd", r] / t[w, parts, "openssl-md5", r]
        return k > 0 ? median(q, k) : 0
    }
    END {
        print "| Row | Destination | Parts | knacquire | Other | Ratio | Goal |"
        print "|---|---|---|---|---|---|---|"
        nw = split(destinations, W, " ")
        m = split(layouts, L, " ")
        for (d = 1; d <= nw; ++d) {
            w = W[d]
            for (i = 1; i <= m; ++i) {
                p = L[i]
                row("no digest vs dd bs=1M conv=fsync (one file)", w, p, "none", "dd", ">= 0.95")
                row("md5+sha256 vs the slower of that dd and openssl dgst -md5", w, p, "pair", "slowest", ">= 0.95")
                b = bound(w, p)
                row("md5+sha256 vs dc3dd hash=md5 hash=sha256 ofs= ofsz=", w, p, "pair", "dc3dd",
                    sprintf(">= %.2f (0.95 of the bound %.2f)", 0.95 * b, b))
                row("md5+sha256 vs dcfldd hash=md5,sha256 split=", w, p, "pair", "dcfldd", ">= 2")
                row("--verify pass vs knverify of the written set, cold", w, p, "verify-pass", "knverify-cold", ">= 0.95")
            }
        }
    }' "$results"
echo
echo "| Resident memory (md5+sha256, 16 parts) | $((rss_kib / 1024)) MiB | goal <= 64 MiB |"
echo "| Page cache held by the written set after acquiring $size_mib MiB to the scratch file system | $resident MiB (the system's Cached: $(((cached_after - cached_before) / 1024)) MiB) | goal <= 256 MiB |"
