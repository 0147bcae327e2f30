#!/usr/bin/env bash
# Checks first that every C and C++ file is formatted (scripts/format.sh, a second or two), then
# runs every test: on x86_64, on 32-bit x86, on x86_64 without the glibc fast path, and on the
# first two under AddressSanitizer and UndefinedBehaviorSanitizer; then installs into a prefix and
# builds the consumers against it, generates the API reference and the manual pages (which fail
# on an undocumented function), and runs every benchmark once at a tiny size (timing decides
# nothing); the Python binding is tested with each Python found (scripts/python_test.sh). What
# it installs it names first; libsmraw and The Sleuth Kit, the benchmarks' peers,
# are optional.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/packages.sh

bash scripts/format.sh

kn_require_packages cmake make g++ g++-multilib googletest binutils pkg-config dpkg-dev doxygen \
    man-db groff-base libbenchmark-dev libglib2.0-dev libfuse3-dev fuse3 e2fsprogs \
    python3-dev python3-pytest python3-tsk python3-setuptools python3-wheel python3-pip \
    python3-numpy fdisk libssl-dev libxxhash-dev openssl
# ewf-tools and libsmraw-utils write the logs that knverify's tests check against; sleuthkit's
# mmls and mmcat, and dosfstools, serve the partition tests (skipped without).
kn_want_packages libsmraw-dev libtsk-dev python3-libsmraw libsmraw-utils ewf-tools sleuthkit \
    dosfstools

for preset in default m32 portable asan asan-m32; do
    kn_preset "$preset"
done
bash scripts/python_test.sh --each    # the Python binding for each Python, and its pip install
bash scripts/consumers.sh
bash scripts/docs.sh
bash scripts/bench.sh --smoke    # builds the benchmarks and runs each once at a tiny size
bash scripts/knverify_bench.sh --smoke
bash scripts/knacquire_bench.sh --smoke
bash scripts/partition_bench.sh --smoke    # knview --partition beside mmcat, knmount's partition files
echo "All tests passed." >&2
