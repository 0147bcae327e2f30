#!/usr/bin/env bash
# Runs every test: on x86_64, on 32-bit x86, and on both under AddressSanitizer and
# UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/packages.sh

kn_require_packages cmake make g++ g++-multilib googletest binutils

for preset in default m32 asan asan-m32; do
    kn_preset "$preset"
done
echo "All tests passed." >&2
