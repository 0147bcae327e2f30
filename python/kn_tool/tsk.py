"""pytsk3 over kn_tool: a set of split files as a TSK image.

    import pytsk3, kn_tool.tsk
    image = kn_tool.tsk.open("disk.raw.000")
    volumes = pytsk3.Volume_Info(image)
    fs = pytsk3.FS_Info(image, offset=partition_start * 512)

Only this module imports pytsk3 (Debian's python3-tsk).
"""
import pytsk3

import kn_tool

__all__ = ["Img_Info", "open"]


class Img_Info(pytsk3.Img_Info):
    """A pytsk3 image reading a kn_tool.Stream.

    stream is a Stream (which stays the caller's: close() leaves it open) or what kn_tool.open
    takes (the image then owns the stream it opens and closes it on close()).
    """

    def __init__(self, stream, *, single=False, allow_gaps=False, allow_short=False):
        if isinstance(stream, kn_tool.Stream):
            self._owned = False
        else:
            stream = kn_tool.open(stream, single=single, allow_gaps=allow_gaps,
                                  allow_short=allow_short)
            self._owned = True
        self._stream = stream
        self._size = stream.size
        # TSK calls read(offset, size) for every block it does not hold: bound to the instance,
        # the call goes straight into the extension, with no Python frame between.
        self.read = stream._tsk_read
        super().__init__(url="", type=pytsk3.TSK_IMG_TYPE_EXTERNAL)

    @property
    def stream(self):
        """The kn_tool.Stream read."""
        return self._stream

    def read(self, offset, size):
        """size bytes at offset (fewer at the end)."""
        return self._stream.pread(size, offset)

    def get_size(self):
        """The image's size in bytes."""
        return self._size

    def close(self):
        """Close the stream if this image opened it."""
        if self._owned:
            self._stream.close()


def open(path_or_names, *, single=False, allow_gaps=False, allow_short=False):
    """An Img_Info over kn_tool.open(path_or_names, ...)."""
    return Img_Info(path_or_names, single=single, allow_gaps=allow_gaps, allow_short=allow_short)
