#!/usr/bin/env bash
# Generates the API reference from the public header's comments into build/docs/html/
# (open build/docs/html/index.html). Fails on any Doxygen warning, an undocumented function
# included.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/packages.sh

kn_require_packages doxygen

KN_VERSION=$(sed -n 's/^project(KN_Tool VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
export KN_VERSION
mkdir -p build/docs
doxygen docs/Doxyfile
echo "API reference: build/docs/html/index.html" >&2
