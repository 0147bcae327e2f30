"""The package's surface: the stubs cover what it exports."""
import ast
import os

import kn_tool


def _stub_names(name):
    path = os.path.join(os.path.dirname(kn_tool.__file__), name)
    with open(path) as stub:
        tree = ast.parse(stub.read(), path)
    return {node.name if hasattr(node, "name") else node.target.id for node in tree.body
            if isinstance(node, (ast.ClassDef, ast.FunctionDef, ast.AnnAssign))}


def test_stubs_cover_the_package():
    assert set(kn_tool.__all__) <= _stub_names("__init__.pyi")
    stream = {node.name for node in ast.walk(ast.parse(open(os.path.join(
        os.path.dirname(kn_tool.__file__), "__init__.pyi")).read()))
        if isinstance(node, ast.FunctionDef)}
    for kind in (kn_tool.Stream, kn_tool.Writer):
        own = {name for name in vars(kind) if not name.startswith("__")}
        assert own - {"closed", "writable", "isatty"} <= stream, kind
    assert {"Img_Info", "open"} <= _stub_names("tsk.pyi")


def test_exports():
    for name in kn_tool.__all__:
        assert getattr(kn_tool, name) is not None
    assert isinstance(kn_tool.GapError("x", 1), FileNotFoundError)
    assert [kind.value for kind in kn_tool.ProblemKind] == [1, 2, 3, 4, 5, 6]


def test_exports_its_init_alone():
    """The library inside the extension stays private to it."""
    import shutil
    import subprocess
    import pytest
    if shutil.which("nm") is None:
        pytest.skip("nm is missing (install binutils)")
    out = subprocess.run(["nm", "-D", "--defined-only", kn_tool._kn_tool.__file__],
                         capture_output=True, text=True, check=True).stdout
    assert [line.split()[-1] for line in out.splitlines()] == ["PyInit__kn_tool"]
