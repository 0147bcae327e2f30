#!/usr/bin/env bash
# Figures for knverify, side by side with what an examiner would otherwise run on the same set:
# openssl dgst on the concatenated image, libsmraw's smrawverify, and cat | tee into md5sum,
# sha1sum and sha256sum. The set is written twice, in 16 parts and in 2,000 parts, and each
# round runs every contender once, in alternating order. It prints the median time of each and
# the median of the per-round ratios, with the goal of each row.
#
#   scripts/knverify_bench.sh [--rounds N] [--cold] [--smoke]
#     --cold   also the cold rows: the page cache is dropped before each of their runs (root)
#     --smoke  a tiny set, one round: proves that the script runs; timing decides nothing
#
#   KN_BENCH_SIZE_MIB (2048)  KN_BENCH_ROUNDS (5)  KN_BENCH_COLD_ROUNDS (3)
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/packages.sh

size_mib=${KN_BENCH_SIZE_MIB:-2048}
rounds=${KN_BENCH_ROUNDS:-5}
cold_rounds=${KN_BENCH_COLD_ROUNDS:-3}
layouts="16 2000"
cold=0
smoke=0
while [ $# -gt 0 ]; do
    case "$1" in
        --rounds) rounds=$2; shift ;;
        --cold) cold=1 ;;
        --smoke) smoke=1 ;;
        *) echo "usage: scripts/knverify_bench.sh [--rounds N] [--cold] [--smoke]" >&2; exit 2 ;;
    esac
    shift
done
if [ "$smoke" = 1 ]; then
    size_mib=8 rounds=1 cold=0 layouts="4 40"
fi

kn_require_packages cmake make gcc pkg-config libssl-dev libxxhash-dev openssl coreutils

if [ "$smoke" = 1 ]; then
    # The test command has just built the default preset; the smoke run uses that build.
    build=build/default
    cmake --preset default >/dev/null
    cmake --build --preset default -j 4 --target knverify >/dev/null 2>&1 || true
else
    build=build/knverify-bench
    cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DKN_BUILD_TESTS=OFF -DKN_WERROR=ON >/dev/null
    cmake --build "$build" -j 4 --target knverify >/dev/null
fi
knverify=$(find "$build" -maxdepth 2 -name knverify -type f -perm -u+x | head -n 1)
if [ -z "$knverify" ]; then
    echo "knverify_bench: skipped: knverify is not built here (it needs libcrypto)" >&2
    exit 0
fi
have_smraw=1
command -v smrawverify >/dev/null || have_smraw=0
[ "$have_smraw" = 1 ] || echo "knverify_bench: smrawverify is absent (libsmraw-utils): its row is skipped" >&2
if [ "$cold" = 1 ] && [ ! -w /proc/sys/vm/drop_caches ]; then
    echo "knverify_bench: the cold rows need root (they write /proc/sys/vm/drop_caches)" >&2
    exit 1
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/knverify_bench.XXXXXX")
trap '[ -z "${KN_BENCH_KEEP:-}" ] && rm -rf "$work"' EXIT

echo "Writing $size_mib MiB to $work, in parts of the layouts: $layouts" >&2
head -c "$((size_mib << 20))" /dev/urandom >"$work/whole.raw"
for parts in $layouts; do
    mkdir "$work/p$parts"
    split -n "$parts" -d -a 4 "$work/whole.raw" "$work/p$parts/img."
done

# One run of a contender: prints its seconds. Its output goes to a file that is checked once.
run() {
    local who=$1 parts=$2 dir=$work/p$2 start end
    local first=$dir/img.0000 out=$work/out.$who.$2
    start=$(date +%s%N)
    case $who in
        trio) "$knverify" -d md5,sha1,sha256 "$first" >"$out" ;;
        window) "$knverify" -d md5,sha1,sha256 --window 1M --window-log "$work/windows.csv" \
                    "$first" >"$out" ;;
        sha256) "$knverify" -d sha256 "$first" >"$out" ;;
        pair) "$knverify" -d md5,sha256 "$first" >"$out" ;;
        xxh) "$knverify" -d xxh128 "$first" >"$out" ;;
        openssl-md5) openssl dgst -md5 "$work/whole.raw" >"$out" ;;
        openssl-sha1) openssl dgst -sha1 "$work/whole.raw" >"$out" ;;
        openssl-sha256) openssl dgst -sha256 "$work/whole.raw" >"$out" ;;
        smrawverify) smrawverify -q -d sha1,sha256 "$first" >"$out" ;;
        tee) rm -f "$work/f1" "$work/f2"
             mkfifo "$work/f1" "$work/f2"
             md5sum <"$work/f1" >"$out.md5" &
             sha1sum <"$work/f2" >"$out.sha1" &
             cat "$dir"/img.* | tee "$work/f1" "$work/f2" | sha256sum >"$out"
             wait ;;
        cat) cat "$dir"/img.* >/dev/null ;;
    esac
    end=$(date +%s%N)
    awk -v s="$start" -v e="$end" 'BEGIN { printf "%.3f\n", (e - s) / 1e9 }'
}

drop_caches() {
    sync
    echo 3 >/proc/sys/vm/drop_caches
}

results=$work/results
: >"$results"
warm="trio window sha256 openssl-md5 openssl-sha1 openssl-sha256 tee"
[ "$have_smraw" = 1 ] && warm+=" smrawverify"
for parts in $layouts; do
    cat "$work/p$parts"/img.* "$work/whole.raw" >/dev/null    # both in the page cache
    for round in $(seq 1 "$rounds"); do
        order=$warm
        [ $((round % 2)) -eq 0 ] && order=$(echo "$warm" | tr ' ' '\n' | tac | tr '\n' ' ')
        for who in $order; do
            echo "$parts $who $round $(run "$who" "$parts")" >>"$results"
        done
        echo "$parts parts: warm round $round of $rounds done" >&2
    done
    if [ "$cold" = 1 ]; then
        for round in $(seq 1 "$cold_rounds"); do
            order="pair xxh cat"
            [ $((round % 2)) -eq 0 ] && order="cat xxh pair"
            for who in $order; do
                drop_caches
                echo "$parts cold-$who $round $(run "$who" "$parts")" >>"$results"
            done
            echo "$parts parts: cold round $round of $cold_rounds done" >&2
        done
    fi
done

# The same digests from every contender, or no figures.
check() {
    local parts=$1 want
    want=$(grep -o '^md5  [0-9a-f]*' "$work/out.trio.$parts" | awk '{print $2}')
    grep -q "$want" "$work/out.openssl-md5.$parts"
    grep -q "$want" "$work/out.tee.$parts.md5"
    [ "$have_smraw" = 0 ] || grep -qi "$want" "$work/out.smrawverify.$parts"
    want=$(grep -o '^sha256  [0-9a-f]*' "$work/out.trio.$parts" | awk '{print $2}')
    grep -q "$want" "$work/out.sha256.$parts"
    grep -q "$want" "$work/out.openssl-sha256.$parts"
    grep -q "$want" "$work/out.tee.$parts"
}
for parts in $layouts; do check "$parts"; done

# MD5's speed in memory, on one core: the limit of any reader that computes MD5.
md5_speed=$(openssl speed -evp md5 -bytes 1048576 -seconds 2 2>/dev/null |
    awk '/^md5/ { v = $NF; sub(/k$/, "", v); print v * 1000 }')

echo
echo "knverify: $size_mib MiB, $rounds alternating rounds warm$([ "$cold" = 1 ] && echo ", $cold_rounds cold")," \
    "$(nproc) cores online, $(date -u +%Y-%m-%d)"
awk -v size="$((size_mib << 20))" -v md5_speed="$md5_speed" -v layouts="$layouts" '
    function median(list, n,    i, j, t) {
        for (i = 2; i <= n; ++i)
            for (j = i; j > 1 && list[j - 1] > list[j]; --j) { t = list[j]; list[j] = list[j - 1]; list[j - 1] = t }
        return n % 2 ? list[(n + 1) / 2] : (list[n / 2] + list[n / 2 + 1]) / 2
    }
    { t[$1, $2, $3] = $4; if ($3 > n[$1, $2]) n[$1, $2] = $3 }
    # One row: the median of a over rounds, of b, and of the ratio f(a, b) per round.
    function row(label, parts, a, b, how, goal,    r, k, x, y, q, ta, tb) {
        k = n[parts, a]
        if (k == 0) return
        for (r = 1; r <= k; ++r) {
            ta = t[parts, a, r]
            if (b == "slowest") {
                tb = t[parts, "openssl-md5", r]
                if (t[parts, "openssl-sha1", r] > tb) tb = t[parts, "openssl-sha1", r]
                if (t[parts, "openssl-sha256", r] > tb) tb = t[parts, "openssl-sha256", r]
            } else if (b == "memory") {
                tb = size / md5_speed
            } else {
                tb = t[parts, b, r]
            }
            x[r] = ta; y[r] = tb
            q[r] = how == "over" ? ta / tb : tb / ta
        }
        printf "| %s | %d | %.2f s | %.2f s | %.2f | %s |\n", label, parts, median(x, k),
               median(y, k), median(q, k), goal
    }
    END {
        print "| Row | Parts | knverify | Other | Ratio | Goal |"
        print "|---|---|---|---|---|---|"
        m = split(layouts, L, " ")
        for (i = 1; i <= m; ++i) {
            p = L[i]
            row("md5+sha1+sha256 vs the slowest openssl dgst alone", p, "trio", "slowest", "", ">= 1.0")
            row("md5+sha1+sha256 vs MD5 in memory (share)", p, "trio", "memory", "", "report")
            row("md5+sha1+sha256 vs smrawverify -d sha1,sha256", p, "trio", "smrawverify", "", ">= 4")
            row("md5+sha1+sha256 vs cat \\| tee md5sum sha1sum \\| sha256sum", p, "trio", "tee", "", ">= 2.5")
            row("sha256 vs openssl dgst -sha256", p, "sha256", "openssl-sha256", "", ">= 1.1")
            row("--window 1M vs the whole set (time added)", p, "window", "trio", "over", "<= 1.05")
            row("cold: md5+sha256 vs cat parts > /dev/null", p, "cold-pair", "cold-cat", "", ">= 0.95")
            row("cold: xxh128 (the reading alone) vs cat parts > /dev/null", p, "cold-xxh", "cold-cat", "", "-")
        }
    }' "$results"
