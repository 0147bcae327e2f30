#!/usr/bin/env bash
# Generates the API reference from the public header's comments into build/docs/html/
# (open build/docs/html/index.html). Fails on Doxygen's warnings, an undocumented function among
# them, except those about text that merely looks like markup.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/packages.sh

kn_require_packages doxygen

KN_VERSION=$(sed -n 's/^#define KN_TOOL_VERSION_STRING "\([0-9.]*\)".*/\1/p' include/KN_Tool.h)
export KN_VERSION
mkdir -p build/docs
doxygen docs/Doxyfile
# The comments are plain text: a path such as C:\app or a placeholder such as <dir> reads to
# Doxygen as a command or a tag it does not know, and it shows them as written.
problems=$(grep -v -e "Found unknown command" -e "Unsupported xml/html tag" build/docs/warnings.log || true)
if [ -n "$problems" ]; then
    echo "$problems" >&2
    exit 1
fi
echo "API reference: build/docs/html/index.html" >&2
