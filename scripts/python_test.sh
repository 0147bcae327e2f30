#!/usr/bin/env bash
# Runs the Python binding's tests against one build: scripts/python_test.sh BUILD_DIR/python
# (the directory holding the built kn_tool package and test_env.sh, for the Python that build
# chose). With pytest for that Python, the whole suite; without it, a plain run of the smoke
# checks, saying why.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$1/test_env.sh"
export PYTHONPATH="$KN_PYTHONPATH${PYTHONPATH:+:$PYTHONPATH}" KN_FAULTFS PYTHONDONTWRITEBYTECODE=1
if "$KN_PYTHON" -c 'import pytest' 2>/dev/null; then
    exec "$KN_PYTHON" -m pytest -q -p no:cacheprovider "$root/tests/python"
fi
echo "pytest is missing for $KN_PYTHON: running the smoke checks alone" >&2
exec "$KN_PYTHON" "$root/tests/python/smoke.py"
