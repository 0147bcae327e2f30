#!/usr/bin/env bash
# Proof under bad input, faults and concurrency: the whole suite under ThreadSanitizer and under
# valgrind, then every libFuzzer target for a bounded time (KN_FUZZ_SECONDS, default 60 each).
# Allocation-failure and descriptor-exhaustion tests run in every plain build of scripts/test.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/packages.sh

kn_require_packages cmake make g++ googletest binutils valgrind jq clang-14 libclang-rt-14-dev
fuzz_seconds=${KN_FUZZ_SECONDS:-60}

# 1. ThreadSanitizer: every test, the concurrency test among them.
kn_preset tsan

# 2. valgrind over every test of the x86_64 build but those labelled no_valgrind (the tests that
#    replace the allocator, and those that lower the hard descriptor limit: see kn_add_test in
#    tests/CMakeLists.txt; they run everywhere else). Each binary runs once, with its tests.
echo "==== valgrind" >&2
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" >/dev/null
ctest --test-dir build/default -LE no_valgrind --show-only=json-v1 |
    jq -r '.tests[] | select((.command[1] // "") | startswith("--gtest_filter=")) | [.command[0], (.command[1] | ltrimstr("--gtest_filter="))] | @tsv' |
    awk -F '\t' '{ tests[$1] = ($1 in tests) ? tests[$1] ":" $2 : $2 }
                 END { for (binary in tests) print binary "\t" tests[binary] }' |
    sort | while IFS=$'\t' read -r binary tests; do
        echo "valgrind $binary" >&2
        # Outside CTest, so without its timeouts: a binary that hangs is stopped after 10 minutes
        # (the slowest takes some 20 s) and fails the run (timeout's status 124 or 137). What a
        # run writes is shown when it fails: the failing tests and valgrind's report.
        status=0
        timeout -k 10 600 valgrind -q --error-exitcode=1 --leak-check=full \
            --errors-for-leak-kinds=definite,indirect --child-silent-after-fork=yes \
            "$binary" --gtest_brief=1 --gtest_filter="$tests" >build/default/valgrind.log 2>&1 ||
            status=$?
        if [ "$status" -ne 0 ]; then
            cat build/default/valgrind.log >&2
            echo "valgrind: $binary failed with status $status" >&2
            exit 1
        fi
    done

# 3. Fuzzing, each target from its seed corpus.
echo "==== fuzz (${fuzz_seconds}s per target)" >&2
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)" >/dev/null
mkdir -p build/fuzz/artifacts
summary=""
for target in build/fuzz/fuzz/fuzz_*; do
    name=$(basename "$target" | sed 's/^fuzz_//')
    corpus=build/fuzz/corpus/$name
    mkdir -p "$corpus"
    log=build/fuzz/$name.log
    if ! "$target" -max_total_time="$fuzz_seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
        -artifact_prefix=build/fuzz/artifacts/"$name"- "$corpus" "fuzz/corpus/$name" >"$log" 2>&1; then
        tail -n 40 "$log" >&2
        echo "fuzz target $name failed; the input is in build/fuzz/artifacts/" >&2
        exit 1
    fi
    runs=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$log" | awk '{print $2}')
    summary+=$(printf '%-12s %12s executions\n' "$name" "$runs")$'\n'
done
printf '%s' "$summary" >&2
echo "Reliability checks passed." >&2
