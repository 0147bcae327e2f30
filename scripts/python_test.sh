#!/usr/bin/env bash
# Tests the Python binding kn_tool.
#   scripts/python_test.sh BUILD/python   the pytest suite against one build (the directory holding
#                                         the built package and test_env.sh), with the Python that
#                                         CMake found to have pytest; without one, the plain smoke
#                                         checks, and exit 77 (CTest's "skipped")
#   scripts/python_test.sh --asan BUILD/python
#                                         the crash tests against a build under AddressSanitizer,
#                                         whose module loads into a plain interpreter that
#                                         preloads the sanitizer's runtime (exit 77 without one)
#   scripts/python_test.sh --each         for each distinct Python (python3 on PATH and Debian's
#                                         /usr/bin/python3): configure and build the binding for
#                                         it under build/python-*, run the suite with that Python
#                                         (borrowing the pytest of another Python of the same
#                                         version where it has none), install it with
#                                         cmake --install (staged with DESTDIR) and
#                                         pip offline into a scratch directory (where that Python
#                                         has pip, setuptools and wheel) and import it from
#                                         there, and run bench/python_bench.py --smoke
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
skipped=77

load_env() {
    # shellcheck disable=SC1091
    . "$1/test_env.sh"
    export KN_FAULTFS KN_KNVIEW PYTHONDONTWRITEBYTECODE=1
}

pytest_run() {
    local python=$1
    shift
    "$python" -m pytest -q -p no:cacheprovider -rs "$@"
}

# The site directory of a pytest that python can borrow: another Python's of the same version.
borrowed_pytest() {
    local python=$1 other
    for other in /usr/bin/python3 python3; do
        other=$(command -v "$other" 2>/dev/null) || continue
        "$other" -c 'import pytest' 2>/dev/null || continue
        [ "$("$other" -c 'import sys; print(sys.version_info[:2])')" = \
          "$("$python" -c 'import sys; print(sys.version_info[:2])')" ] || continue
        "$other" -c 'import os, pytest; print(os.path.dirname(os.path.dirname(pytest.__file__)))'
        return 0
    done
    return 1
}

# run_suite BUILD/python: under CTest, with the interpreter that has pytest.
run_suite() {
    load_env "$1"
    export PYTHONPATH="$KN_PYTHONPATH${PYTHONPATH:+:$PYTHONPATH}"
    if [ -n "$KN_PYTEST_PYTHON" ]; then
        pytest_run "$KN_PYTEST_PYTHON" "$root/tests/python"
        return
    fi
    echo "no Python with pytest (install python3-pytest): the smoke checks alone, with" \
         "$KN_PYTHON; the suite is skipped" >&2
    "$KN_PYTHON" "$root/tests/python/smoke.py"
    exit $skipped
}

# run_suite_with PYTHON BUILD/python: the suite with that Python itself (--each).
run_suite_with() {
    local python=$1 site
    load_env "$2"
    export PYTHONPATH="$KN_PYTHONPATH${PYTHONPATH:+:$PYTHONPATH}"
    if "$python" -c 'import pytest' 2>/dev/null; then
        pytest_run "$python" "$root/tests/python"
    elif site=$(borrowed_pytest "$python"); then
        echo "pytest is missing for $python: borrowing the one in $site (the same version)" >&2
        PYTHONPATH="$PYTHONPATH:$site" pytest_run "$python" "$root/tests/python"
    else
        echo "pytest is missing for $python: running the smoke checks alone" >&2
        "$python" "$root/tests/python/smoke.py"
    fi
}

# run_asan BUILD/python: the crash tests in children that preload the sanitizer's runtime.
run_asan() {
    load_env "$1"
    if [ -z "$KN_PYTEST_PYTHON" ] || [ -z "$KN_ASAN_RUNTIME" ]; then
        echo "no Python with pytest or no sanitizer runtime found: skipped" >&2
        exit $skipped
    fi
    # The package here loads only into an interpreter that preloads the runtime, which the
    # tests' children do: pytest itself must not import it (nor resolve kn_tool's warning).
    KN_ASAN_PYTHONPATH="$KN_PYTHONPATH" KN_ASAN_RUNTIME="$KN_ASAN_RUNTIME" \
        pytest_run "$KN_PYTEST_PYTHON" -p no:warnings "$root/tests/python/test_asan.py"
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
    git -C "$root" ls-files -z python src include cmake/glibc_file.cpp |
        (cd "$root" && xargs -0 cp --parents -t "$target")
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

case "${1:-}" in
--each) ;;
--asan)
    run_asan "$2"
    exit
    ;;
*)
    run_suite "$1"
    exit
    ;;
esac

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
    for tool in kn_faultfs knview; do
        if cmake --build "$build" --target help | grep -w "$tool" >/dev/null; then
            cmake --build "$build" -j "$(nproc)" --target "$tool" >/dev/null
        fi
    done
    run_suite_with "$real" "$build/python"
    cmake_install "$build" "$real"
    pip_install "$real"
    echo "==== bench/python_bench.py --smoke ($real)" >&2
    PYTHONPATH="$build/python" "$real" "$root/bench/python_bench.py" --smoke \
        --data "$build/bench-data" >/dev/null
done
