#!/usr/bin/env bash
# Runs every library benchmark beside its baseline (what a caller would otherwise write, or a peer
# library: libsmraw, The Sleuth Kit, when installed), alternating the two over several rounds on
# page-cached files in a scratch directory, and prints one table: work, library and baseline
# throughput (medians), their ratio, the goal.
#
#   scripts/bench.sh [--rounds N] [kn_bench flags...]   the table (default 9 rounds)
#   scripts/bench.sh --smoke                             each benchmark once at a tiny size
#                                                        (scripts/knview_bench.sh --smoke too)
#   scripts/bench.sh --plot                              docs/bench/seq_read.png (and .dat)
#
# The smoke run only proves that every benchmark builds and runs; timing never decides it.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/packages.sh

mode=table
rounds=9
extra=()
while [ $# -gt 0 ]; do
    case "$1" in
        --smoke) mode=smoke ;;
        --plot) mode=plot ;;
        --rounds) rounds=$2; shift ;;
        *) extra+=("$1") ;;
    esac
    shift
done

packages=(cmake make g++ pkg-config libbenchmark-dev libglib2.0-dev)
[ "$mode" = plot ] && packages+=(gnuplot-nox)
kn_require_packages "${packages[@]}"
# The peers are contenders only: without one, its rows are left out with a note.
kn_want_packages libsmraw-dev libtsk-dev
if [ "$(uname -m)" != x86_64 ]; then
    echo "The benchmarks run on x86_64 only (Debian ships Google Benchmark for it alone)." >&2
    exit 1
fi

cmake --preset bench >/dev/null
cmake --build --preset bench -j "$(nproc)" >/dev/null
# The library once more without the glibc fast path, loaded beside the first to measure the cost.
portable=build/bench-portable
cmake --preset bench -B "$portable" -DKN_GLIBC_FAST_PATH=OFF -DKN_BUILD_BENCH=OFF >/dev/null
cmake --build "$portable" --target KN_Tool -j "$(nproc)" >/dev/null

scratch=$(mktemp -d "${TMPDIR:-/tmp}/kn_bench.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
export TMPDIR=$scratch
bench=build/bench/bench/kn_bench

case $mode in
    smoke)
        "$bench" --kn-smoke --kn-portable="$portable/libKN_Tool.so" "${extra[@]}"
        # The set writer beside write and fsync, 4 MiB once.
        build/bench/bench/kn_writer_bench --mib 4 --rounds 1 --dir "$scratch" >/dev/null
        # knview's output beside img_cat and cat, on a tiny set, once.
        KN_BENCH_KNVIEW=build/bench/knview bash scripts/knview_bench.sh --smoke ;;
    table)
        "$bench" --kn-rounds="$rounds" --kn-portable="$portable/libKN_Tool.so" "${extra[@]}" ;;
    plot)
        mkdir -p docs/bench
        "$bench" --kn-sweep=docs/bench/seq_read.dat --kn-rounds="$rounds" "${extra[@]}"
        gnuplot -e "data='docs/bench/seq_read.dat'; out='docs/bench/seq_read.png'" bench/seq_read.gp
        echo "Wrote docs/bench/seq_read.dat and docs/bench/seq_read.png" >&2 ;;
esac
