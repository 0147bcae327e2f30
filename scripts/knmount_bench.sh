#!/usr/bin/env bash
# Figures for knmount, side by side with libsmraw's smrawmount on the same segments. Each round
# mounts the set afresh with both, reads through both in alternating order (the first contender
# changes from one round to the next), and unmounts them.
# - sequential: the whole mounted file in 1 MiB read() calls, one reader;
# - random: 4 KiB pread() calls at random 4 KiB-aligned offsets from T threads, one descriptor
#   each, for T = 1, 2, 4 and 8.
# Before each measurement the reader drops the mounted file's pages from the kernel's page cache
# (knmount asks the kernel to keep them across opens), so that every read reaches the file
# system, while the segments themselves stay cached. It prints the median of each contender and
# the median of the per-round ratios knmount/smrawmount.
#
#   KN_BENCH_SIZE_MIB (256)  KN_BENCH_SEGMENTS (16)  KN_BENCH_ROUNDS (7)  KN_BENCH_READS (6000
#   per thread)  KN_BENCH_THREADS ("1 2 4 8")  KN_BENCH_KNMOUNT_OPTIONS (none: knmount's own
#   options, such as "-o max_threads=4", to compare settings)
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/packages.sh

kn_require_packages cmake make gcc pkg-config libfuse3-dev fuse3 libsmraw-utils

size_mib=${KN_BENCH_SIZE_MIB:-256}
segments=${KN_BENCH_SEGMENTS:-16}
rounds=${KN_BENCH_ROUNDS:-7}
reads=${KN_BENCH_READS:-6000}
threads=${KN_BENCH_THREADS:-1 2 4 8}
read -r -a knmount_options <<<"${KN_BENCH_KNMOUNT_OPTIONS:-}"

build=build/knmount-bench
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DKN_BUILD_TESTS=OFF -DKN_WERROR=ON >/dev/null
cmake --build "$build" -j 4 --target knmount >/dev/null
knmount=$(find "$build" -name knmount -type f -perm -u+x | head -n 1)

# The reader: "seq FILE" or "rand FILE THREADS READS SEED"; prints a count and seconds.
cat >"$build/kn_bench_reader.c" <<'EOF'
#define _GNU_SOURCE
#include <fcntl.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

static const char *path;
static long reads;
static unsigned seed;
static off_t blocks;

/* The mounted file's cached pages dropped, so that every read reaches the file system. */
static void drop_cache(const char *file) {
    int fd = open(file, O_RDONLY);
    if (fd < 0 || posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) != 0) { perror(file); exit(1); }
    close(fd);
}

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static void *random_reader(void *arg) {
    uint64_t state = seed * 0x9E3779B97F4A7C15ull + (uintptr_t)arg * 0xBF58476D1CE4E5B9ull + 1;
    char buffer[4096];
    long i;
    int fd = open(path, O_RDONLY);
    if (fd < 0) { perror(path); exit(1); }
    for (i = 0; i < reads; ++i) {
        state ^= state << 13; state ^= state >> 7; state ^= state << 17;
        if (pread(fd, buffer, sizeof buffer, (off_t)(state % (uint64_t)blocks) * 4096) != 4096) {
            perror("pread"); exit(1);
        }
    }
    close(fd);
    return NULL;
}

int main(int argc, char **argv) {
    double start;
    if (argc == 3 && strcmp(argv[1], "seq") == 0) {
        static char buffer[1 << 20];
        long long total = 0;
        ssize_t got;
        int fd;
        drop_cache(argv[2]);
        start = now();
        fd = open(argv[2], O_RDONLY);
        if (fd < 0) { perror(argv[2]); return 1; }
        while ((got = read(fd, buffer, sizeof buffer)) > 0)
            total += got;
        if (got < 0) { perror("read"); return 1; }
        close(fd);
        printf("%lld %.6f\n", total, now() - start);
        return 0;
    }
    if (argc == 6 && strcmp(argv[1], "rand") == 0) {
        struct stat st;
        int count = atoi(argv[3]), i;
        pthread_t workers[64];
        path = argv[2];
        reads = atol(argv[4]);
        seed = (unsigned)atoi(argv[5]);
        if (stat(path, &st) != 0 || count < 1 || count > 64) { perror(path); return 1; }
        blocks = st.st_size / 4096;
        drop_cache(path);
        start = now();
        for (i = 0; i < count; ++i)
            pthread_create(&workers[i], NULL, random_reader, (void *)(uintptr_t)i);
        for (i = 0; i < count; ++i)
            pthread_join(workers[i], NULL);
        printf("%ld %.6f\n", reads * count, now() - start);
        return 0;
    }
    fputs("usage: kn_bench_reader seq FILE | rand FILE THREADS READS SEED\n", stderr);
    return 2;
}
EOF
cc -O2 -pthread -o "$build/kn_bench_reader" "$build/kn_bench_reader.c"
reader=$build/kn_bench_reader

work=$(mktemp -d "${TMPDIR:-/tmp}/knmount_bench.XXXXXX")
cleanup() {
    for point in "$work/kn" "$work/sm"; do
        if mountpoint -q "$point" 2>/dev/null; then fusermount3 -u "$point" || umount -l "$point"; fi
    done
    [ -z "${KN_BENCH_KEEP:-}" ] && rm -rf "$work"
}
trap cleanup EXIT

echo "Writing $size_mib MiB in $segments segments to $work" >&2
head -c "$((size_mib << 20))" /dev/urandom |
    split -b "$(((size_mib << 20) / segments))" -d -a 3 - "$work/image.raw."
cat "$work"/image.raw.* >/dev/null    # the segments in the page cache, for both alike
mkdir "$work/kn" "$work/sm"
declare -A file=([kn]="$work/kn/image.raw" [sm]="$work/sm/smraw1")
mount_both() {
    "$knmount" "${knmount_options[@]}" "$work/image.raw.000" "$work/kn"
    smrawmount "$work/image.raw.000" "$work/sm" >/dev/null
}
unmount_both() {
    fusermount3 -u "$work/kn"
    fusermount3 -u "$work/sm"
    # smrawmount serves in the foreground of its own process: wait until its mount has gone.
    while mountpoint -q "$work/sm" || mountpoint -q "$work/kn"; do sleep 0.1; done
}
mount_both
cmp "${file[kn]}" "${file[sm]}"    # the same bytes, or no figures
unmount_both

# One measurement: prints the rate (MiB/s for seq, reads/s for the random rows "randT").
measure() {
    local kind=$1 who=$2 round=$3 count seconds
    if [ "$kind" = seq ]; then
        read -r count seconds < <("$reader" seq "${file[$who]}")
        awk -v c="$count" -v s="$seconds" 'BEGIN { printf "%.1f\n", c / 1048576 / s }'
    else
        read -r count seconds < <("$reader" rand "${file[$who]}" "${kind#rand}" "$reads" "$round")
        awk -v c="$count" -v s="$seconds" 'BEGIN { printf "%.0f\n", c / s }'
    fi
}

kinds="seq"
for t in $threads; do kinds="$kinds rand$t"; done

results=$work/results
: >"$results"
for round in $(seq 1 "$rounds"); do
    if [ $((round % 2)) -eq 1 ]; then order="kn sm"; else order="sm kn"; fi
    mount_both
    for kind in $kinds; do
        for who in $order; do
            echo "$kind $who $round $(measure "$kind" "$who" "$round")" >>"$results"
        done
    done
    unmount_both
    echo "round $round of $rounds done" >&2
done

echo
echo "knmount vs smrawmount: $size_mib MiB in $segments segments, $rounds alternating rounds" \
    "of fresh mounts, $(nproc) cores online${KN_BENCH_KNMOUNT_OPTIONS:+, knmount $KN_BENCH_KNMOUNT_OPTIONS}"
awk -v kinds="$kinds" '
    function median(list, n,    i, j, t) {
        for (i = 2; i <= n; ++i)
            for (j = i; j > 1 && list[j - 1] > list[j]; --j) { t = list[j]; list[j] = list[j - 1]; list[j - 1] = t }
        return n % 2 ? list[(n + 1) / 2] : (list[n / 2] + list[n / 2 + 1]) / 2
    }
    { rate[$1, $2, $3] = $4; if ($3 > rounds) rounds = $3 }
    END {
        printf "%-44s %12s %12s %10s\n", "", "knmount", "smrawmount", "ratio"
        n = split(kinds, list, " ")
        for (k = 1; k <= n; ++k) {
            kind = list[k]
            if (kind == "seq")
                label = "sequential 1 MiB reads, 1 reader (MiB/s)"
            else
                label = "random 4 KiB reads, " substr(kind, 5) " thread" (substr(kind, 5) == 1 ? "" : "s") " (reads/s)"
            for (r = 1; r <= rounds; ++r) {
                kn[r] = rate[kind, "kn", r]; sm[r] = rate[kind, "sm", r]; ratio[r] = kn[r] / sm[r]
            }
            printf "%-44s %12.1f %12.1f %10.2f\n", label, median(kn, rounds),
                   median(sm, rounds), median(ratio, rounds)
        }
    }' "$results"
