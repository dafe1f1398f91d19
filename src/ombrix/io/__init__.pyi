"""ombrix.io: event-camera data in and out of NumPy event arrays."""

import os
from typing import Any, Iterable, List, Literal, Optional, Tuple, Union, overload

import numpy as np

from . import learn as learn
from ._entrance import EventReader as EventReader
from ._entrance import EventWriter
from ._layout import EventColumns as EventColumns

__version__: str
FILE_FORMATS: Tuple[str, ...]

_Path = Union[str, bytes, os.PathLike[str], os.PathLike[bytes]]

@overload
def open(path: _Path, mode: Literal["r"] = "r", *, format: Optional[str] = None,
         **options: Any) -> EventReader: ...
@overload
def open(path: _Path, mode: Literal["w"], *, format: Optional[str] = None,
         sensor_size: Optional[Tuple[int, int]] = None, **options: Any) -> EventWriter: ...
@overload
def read(path: _Path, *, format: Optional[str] = None, start: Optional[int] = None,
         stop: Optional[int] = None, threads: Optional[int] = None, triggers: Literal[False] = False,
         layout: Literal["records"] = "records", **options: Any) -> np.ndarray: ...
@overload
def read(path: _Path, *, format: Optional[str] = None, start: Optional[int] = None,
         stop: Optional[int] = None, threads: Optional[int] = None, triggers: Literal[True],
         layout: Literal["records"] = "records", **options: Any) -> Tuple[np.ndarray, np.ndarray]: ...
@overload
def read(path: _Path, *, format: Optional[str] = None, start: Optional[int] = None,
         stop: Optional[int] = None, threads: Optional[int] = None, triggers: Literal[False] = False,
         layout: Literal["columns"], **options: Any) -> EventColumns: ...
def read_many(paths: Union[_Path, Iterable[_Path]], *, format: Optional[str] = None,
              threads: Optional[int] = None, **options: Any) -> List[np.ndarray]: ...
def write(path: _Path, events: Any, *, format: Optional[str] = None,
          sensor_size: Optional[Tuple[int, int]] = None, triggers: Optional[np.ndarray] = None,
          **options: Any) -> None: ...
def detect(path: _Path) -> str: ...
def to_arrow(events: Any) -> Any: ...
def to_polars(events: Any) -> Any: ...
def set_threads(n: Optional[int]) -> None: ...
def get_threads() -> Optional[int]: ...
def threads_used() -> Optional[int]: ...
