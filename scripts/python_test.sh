#!/usr/bin/env bash
# Tests the Python binding kn_tool.
#   scripts/python_test.sh BUILD/python   the suite against one build (the directory holding the
#                                         built package and test_env.sh): pytest where that
#                                         Python has it, else the plain smoke checks, saying why
#   scripts/python_test.sh --each         for each distinct Python (python3 on PATH and Debian's
#                                         /usr/bin/python3): configure and build the binding for
#                                         it under build/python-*, run the suite, install it with
#                                         cmake --install (staged with DESTDIR) and
#                                         pip offline into a scratch directory (where that Python
#                                         has pip, setuptools and wheel) and import it from
#                                         there, and run bench/python_bench.py --smoke
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

run_suite() {
    # shellcheck disable=SC1091
    . "$1/test_env.sh"
    export PYTHONPATH="$KN_PYTHONPATH${PYTHONPATH:+:$PYTHONPATH}" KN_FAULTFS \
        PYTHONDONTWRITEBYTECODE=1
    if "$KN_PYTHON" -c 'import pytest' 2>/dev/null; then
        "$KN_PYTHON" -m pytest -q -p no:cacheprovider -rs "$root/tests/python"
    else
        echo "pytest is missing for $KN_PYTHON: running the smoke checks alone" >&2
        "$KN_PYTHON" "$root/tests/python/smoke.py"
    fi
}

pip_install() {
    local python=$1 target
    if ! "$python" -c 'import setuptools, wheel, pip' 2>/dev/null; then
        echo "pip, setuptools or wheel is missing for $python: the pip install is not tried" >&2
        return 0
    fi
    target=$(mktemp -d)
    trap 'rm -rf "$target"' RETURN
    echo "==== pip install --no-build-isolation python/ ($python)" >&2
    # A copy, as a fresh clone would be: nothing built beside the sources.
    git -C "$root" ls-files -z python src include | (cd "$root" && xargs -0 cp --parents -t "$target")
    mkdir "$target/site"
    "$python" -m pip install -q --no-build-isolation --no-index --root-user-action=ignore \
        --target "$target/site" \
        "$target/python" >&2
    installed_smoke "$python" "$target/site"
}

# installed_smoke PYTHON SITE: the smoke checks against the package installed under SITE.
installed_smoke() {
    (cd "$2" && PYTHONPATH="$2" "$1" -c \
        'import kn_tool, sys; assert kn_tool.__file__.startswith(sys.argv[1]), kn_tool.__file__' \
        "$2" && PYTHONPATH="$2" "$1" "$root/tests/python/smoke.py" 2>&1 | tail -n 1)
}

cmake_install() {
    local build=$1 python=$2 stage site
    stage=$(mktemp -d)
    trap 'rm -rf "$stage"' RETURN
    echo "==== cmake --install --component Python ($python)" >&2
    DESTDIR="$stage" cmake --install "$build" --component Python >/dev/null
    site=$("$python" -c 'import sysconfig; print(sysconfig.get_paths()["platlib"])')
    installed_smoke "$python" "$stage$site"
}

if [ "${1:-}" != "--each" ]; then
    run_suite "$1"
    exit
fi

seen=" "
for candidate in python3 /usr/bin/python3; do
    python=$(command -v "$candidate" 2>/dev/null) || continue
    real=$("$python" -c 'import os, sys; print(os.path.realpath(sys.executable))')
    case "$seen" in *" $real "*) continue ;; esac
    seen="$seen$real "
    build="$root/build/python-$(echo "$real" | tr -c 'a-zA-Z0-9.\n' '_')"
    echo "==== kn_tool for $real" >&2
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKN_WERROR=ON \
        -DKN_BUILD_TESTS=OFF -DPython3_EXECUTABLE="$real" >/dev/null
    cmake --build "$build" -j "$(nproc)" --target kn_tool_python >/dev/null
    if cmake --build "$build" --target help | grep -w kn_faultfs >/dev/null; then
        cmake --build "$build" -j "$(nproc)" --target kn_faultfs >/dev/null
    fi
    run_suite "$build/python"
    cmake_install "$build" "$real"
    pip_install "$real"
    echo "==== bench/python_bench.py --smoke ($real)" >&2
    PYTHONPATH="$build/python" "$real" "$root/bench/python_bench.py" --smoke \
        --data "$build/bench-data" >/dev/null
done
