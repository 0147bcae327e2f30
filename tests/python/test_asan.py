"""The binding's crash cases under AddressSanitizer and UndefinedBehaviorSanitizer: a build of
the extension under the sanitizers (the asan preset's; scripts/python_test.sh --asan names it in
KN_ASAN_PYTHONPATH) loaded into children that preload the sanitizers' runtime
(KN_ASAN_RUNTIME), with the interpreter's own allocations going through malloc, so that a
second free of a Python object is seen too. Skipped where no such build or runtime is at hand.
This file imports no kn_tool: the one built here loads only into such a child."""
import os
import subprocess
import sys

import pytest

from support import CLOSING, DROPPING, make_set


def _sanitized_env():
    site, runtime = os.environ.get("KN_ASAN_PYTHONPATH", ""), os.environ.get("KN_ASAN_RUNTIME", "")
    if not site or not runtime:
        pytest.skip("no build under the sanitizers: the asan preset's python_kn_tool_asan runs "
                    "this file with KN_ASAN_PYTHONPATH and KN_ASAN_RUNTIME")
    env = dict(os.environ, PYTHONPATH=site, LD_PRELOAD=runtime, PYTHONMALLOC="malloc",
               ASAN_OPTIONS="detect_leaks=0:exitcode=99", UBSAN_OPTIONS="halt_on_error=1")
    loads = subprocess.run([sys.executable, "-c", "import kn_tool"], env=env,
                           capture_output=True, text=True, timeout=60)
    if loads.returncode != 0:
        pytest.skip("the sanitized extension does not load into %s: %s"
                    % (sys.executable, loads.stderr[-500:]))
    return env


HERE = os.path.dirname(os.path.abspath(__file__))


@pytest.mark.parametrize("script, before", [(DROPPING, []), (CLOSING, [HERE])],
                         ids=["dropping", "closing"])
def test_under_asan(tmp_path, script, before):
    env = _sanitized_env()
    names, _ = make_set(tmp_path, [4096] * 8)
    run = subprocess.run([sys.executable, "-c", script, *before, *names], capture_output=True,
                         text=True, timeout=120, env=env)
    assert run.returncode == 0 and run.stdout == "done\n", run.stderr[-4000:]
