#!/usr/bin/env bash
# Checks that every C and C++ file of the project reads as clang-format-14 writes it with the
# repository's .clang-format, and lists each file that does not (exit 1). With --fix, formats
# those files in place instead. The files are the ones git tracks or would track (in a tree
# without git, every such file outside build/). scripts/test.sh runs the check first: it takes a second or two.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/packages.sh

fix=0
[ "${1:-}" = --fix ] && fix=1
kn_require_packages clang-format-14

patterns=('*.c' '*.h' '*.cc' '*.cpp' '*.hpp')
list_sources() {
    if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
        git ls-files -z --cached --others --exclude-standard -- "${patterns[@]}"
    else
        find . -path ./build -prune -o -type f \( -name '*.c' -o -name '*.h' -o -name '*.cc' \
            -o -name '*.cpp' -o -name '*.hpp' \) -printf '%P\0'
    fi
}

# The files whose formatted text differs from what is on disk, one a line.
unformatted=$(list_sources | xargs -0 -r -P "$(nproc)" -n 16 sh -c '
    for file; do
        [ -f "$file" ] || continue
        clang-format-14 --style=file "$file" | cmp -s - "$file" || printf "%s\n" "$file"
    done' sh | sort)

if [ -z "$unformatted" ]; then
    exit 0
fi
if [ "$fix" -eq 1 ]; then
    printf '%s\n' "$unformatted" | xargs -d '\n' clang-format-14 --style=file -i
    printf 'formatted: %s\n' "$unformatted" >&2
    exit 0
fi
echo "Not formatted as clang-format-14 writes them (bash scripts/format.sh --fix formats them):" >&2
sed 's/^/  /' <<<"$unformatted" >&2
exit 1
