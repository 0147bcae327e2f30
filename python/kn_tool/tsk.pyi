import os
from typing import Sequence, Union

import pytsk3

from . import Stream

_Name = Union[str, bytes, os.PathLike]

class Img_Info(pytsk3.Img_Info):
    def __init__(self, stream: Union[Stream, _Name, Sequence[_Name]], *, single: bool = ...,
                 allow_gaps: bool = ..., allow_short: bool = ...) -> None: ...
    @property
    def stream(self) -> Stream: ...
    def read(self, offset: int, size: int) -> bytes: ...
    def get_size(self) -> int: ...
    def close(self) -> None: ...

def open(path_or_names: Union[_Name, Sequence[_Name]], *, single: bool = ...,
         allow_gaps: bool = ..., allow_short: bool = ...) -> Img_Info: ...
