"""pytsk3 over kn_tool.tsk: a split disk image with an MBR and an ext4 partition."""
import os
import sys

import pytest

import kn_tool
from support import make_disk, pattern, split_file, tools_missing

pytsk3 = pytest.importorskip(
    "pytsk3", reason="pytsk3 (python3-tsk) is missing for %s" % sys.executable)
import kn_tool.tsk  # noqa: E402 (needs pytsk3)

TREE = {
    "readme.txt": b"a split image read through kn_tool\n",
    "data/big.bin": pattern(300_000, seed=3),
    "data/empty": b"",
    "data/deeper/note": b"x" * 5000,
    "other/one": b"1",
}


@pytest.fixture(scope="module")
def split_disk(tmp_path_factory):
    missing = tools_missing("sfdisk", "mke2fs")
    if missing:
        pytest.skip("%s is missing (install fdisk and e2fsprogs)" % missing)
    base = tmp_path_factory.mktemp("tsk")
    tree = base / "tree"
    for name, content in TREE.items():
        (tree / name).parent.mkdir(parents=True, exist_ok=True)
        (tree / name).write_bytes(content)
    make_disk(base / "disk.raw", tree, 4 << 20)
    names = split_file(base / "disk.raw", 333_333, str(base / "disk.raw."))
    os.remove(base / "disk.raw")
    return names


def _walk(directory, prefix, found):
    for entry in directory:
        name = entry.info.name.name.decode()
        if name in (".", "..", "lost+found", "$OrphanFiles"):  # the last is TSK's own
            continue
        meta = entry.info.meta
        if meta is not None and meta.type == pytsk3.TSK_FS_META_TYPE_DIR:
            _walk(entry.as_directory(), prefix + name + "/", found)
        else:
            found[prefix + name] = meta.size
    return found


def _linux_partition(image):
    volumes = pytsk3.Volume_Info(image)
    starts = [part.start for part in volumes if b"Linux" in part.desc]
    assert len(starts) == 1
    return starts[0] * volumes.info.block_size


@pytest.mark.parametrize("how", ["path", "stream"])
def test_walk_and_read(split_disk, how):
    stream = kn_tool.open(split_disk[0])
    image = kn_tool.tsk.open(split_disk[0]) if how == "path" else kn_tool.tsk.Img_Info(stream)
    assert image.get_size() == stream.size == 4 << 20
    fs = pytsk3.FS_Info(image, offset=_linux_partition(image))
    found = _walk(fs.open_dir("/"), "", {})
    assert found == {name: len(content) for name, content in TREE.items()}
    big = fs.open("/data/big.bin")
    assert big.read_random(0, big.info.meta.size) == TREE["data/big.bin"]
    assert big.read_random(123_456, 1000) == TREE["data/big.bin"][123_456:124_456]
    image.close()
    stream.close()


def test_image_owns_what_it_opens(split_disk):
    image = kn_tool.tsk.open(split_disk[0])
    assert image.read(0, 512)[510:] == b"\x55\xaa"
    image.close()
    assert image.stream.closed
    stream = kn_tool.open(split_disk[0])
    kn_tool.tsk.Img_Info(stream).close()
    assert not stream.closed
    stream.close()


def test_only_tsk_imports_pytsk3():
    import subprocess
    import sys
    code = "import sys, kn_tool; print('pytsk3' in sys.modules)"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         check=True, env=dict(os.environ))
    assert out.stdout.strip() == "False"
