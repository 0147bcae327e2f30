"""Fixtures of the kn_tool tests: segment sets on disk, the FUSE fault file system, and a child
process under another user."""
import os
import shutil
import subprocess
import time

import pytest

from support import IO_SIZES, make_set


@pytest.fixture
def segments(tmp_path):
    """A set of four segments (an empty one among them) and the bytes they hold."""
    return make_set(tmp_path, IO_SIZES)


def _mounted(point):
    with open("/proc/self/mountinfo") as mounts:
        return any(line.split()[4] == point for line in mounts)


def faultfs_unavailable():
    """Why the fault file system cannot mount here, or ""."""
    program = os.environ.get("KN_FAULTFS", "")
    if not program:
        return ("KN_FAULTFS is not set: scripts/python_test.sh sets it to the build's kn_faultfs,"
                " which needs libfuse3-dev")
    if not os.access("/dev/fuse", os.R_OK | os.W_OK):
        return "/dev/fuse is absent or cannot be opened"
    if shutil.which("fusermount3") is None:
        return "fusermount3 is absent (install fuse3)"
    return ""


class FaultFs:
    """kn_faultfs mirroring `backing` read-only at a scratch mount point, with `options`
    (--errno=N --from=OFFSET [--times=K]): reads reaching OFFSET in any file fail."""

    def __init__(self, backing, point, options):
        self.point = str(point)
        os.mkdir(self.point)
        self.process = subprocess.Popen(
            [os.environ["KN_FAULTFS"], *options, str(backing), self.point],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        deadline = time.monotonic() + 10
        while not _mounted(self.point):
            if self.process.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise RuntimeError("kn_faultfs did not mount: %s"
                                   % self.process.stderr.read().decode(errors="replace"))
            time.sleep(0.005)

    def path(self, name):
        return os.path.join(self.point, name)

    def stop(self):
        if _mounted(self.point):
            if subprocess.call(["fusermount3", "-u", self.point], stderr=subprocess.DEVNULL):
                subprocess.call(["fusermount3", "-uz", self.point], stderr=subprocess.DEVNULL)
        try:
            self.process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.process.stderr.close()
        os.rmdir(self.point)


@pytest.fixture
def faultfs(tmp_path):
    """Mounts kn_faultfs: faultfs(backing_dir, "--errno=5", "--from=100") -> FaultFs."""
    why = faultfs_unavailable()
    if why:
        pytest.skip(why)
    mounts = []

    def mount(backing, *options):
        fs = FaultFs(backing, tmp_path / ("mount%d" % len(mounts)), options)
        mounts.append(fs)
        return fs

    yield mount
    for fs in mounts:
        fs.stop()


def pytest_configure(config):
    # Most sets here have parts of uneven sizes on purpose; the warnings are tested where meant.
    config.addinivalue_line("filterwarnings", "ignore::kn_tool.SegmentWarning")
