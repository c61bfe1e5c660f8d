"""Line recordings (``roverd --record FILE``, MCAP or text) read back as
the typed events a live ``Robot`` gives, and as tables for analysis.

``read(path)`` opens a recording; iterating it gives its events in order
(messages, ``RawByte``, ``UnknownPacket``, ``Undecoded``, and from the
recording's notes ``LineLost``, ``LineBack`` and ``Refused``), and
``items()`` gives ``(seconds, event)`` pairs, the seconds counted from the
start of the recording. The host's own requests (the recording's ``tx``
side) give no event, as live.

``to_columns()`` gives one table per message seen, keyed
``"device/name"`` (``"motion/systemRpt"``): a dict of columns named as the
events' fields (``time``, ``tag``, ``time_stamp``, ...), the numbers as
``array.array`` of the field's width (``'d'`` for ``time``, ``'B'``, ``'H'``
or ``'i'`` for 8-bit, 16-bit and signed 32-bit fields) and texts as
``str``. The readings of a message (the sonar ring) are a table of their
own, a row per reading, ``"sonar/sonarRpt/readings"`` with the columns
``time``, ``row`` (the message's row in its table, ``'I'``), ``id``
(``'B'``) and ``value`` (``'H'``). The decoding runs in
the extension module; ``to_dataframes()`` gives the same tables as pandas
DataFrames when pandas is installed::

    rec = roverlink.recording.read("robot.mcap")
    for event in rec:
        ...
    sonar = rec.to_columns()["sonar/sonarRpt"]
"""

from typing import Any, Dict, Iterator, Mapping, Optional, Tuple

from . import _native
from .events import Event, snake_case
from .robot import _ports

__all__ = ["Recording", "read"]

_BATCH = 4096


class Recording:
    """A recording read into memory; see the module's text."""

    def __init__(self, path: str, ports: Optional[Mapping[str, int]] = None):
        self.path = str(path)
        self._native = _native._Recording(self.path, _ports(ports))

    @property
    def records(self) -> int:
        """Records in the file (frames, raw bytes, requests, notes)."""
        return self._native.records

    @property
    def duration(self) -> float:
        """Seconds from the start of the recording to its last record."""
        return self._native.duration

    def items(self) -> Iterator[Tuple[float, Event]]:
        """``(seconds, event)`` pairs, in the order they were recorded."""
        self._native.rewind()
        while True:
            batch = self._native.batch(_BATCH)
            if not batch:
                return
            yield from batch

    def __iter__(self) -> Iterator[Event]:
        for _, event in self.items():
            yield event

    def to_columns(self) -> Dict[str, Dict[str, Any]]:
        """One table per message: ``{"device/name": {column: values}}``."""
        tables = self._native.columns()
        return {name: {snake_case(k): v for k, v in cols.items()} for name, cols in tables.items()}

    def to_dataframes(self) -> Dict[str, Any]:
        """The tables of ``to_columns()`` as pandas DataFrames (ImportError
        without pandas)."""
        import pandas  # noqa: PLC0415 (optional)
        return {name: pandas.DataFrame({k: list(v) if isinstance(v, list) else v for k, v in cols.items()})
                for name, cols in self.to_columns().items()}


def read(path: str, ports: Optional[Mapping[str, int]] = None) -> Recording:
    """Opens the recording at ``path`` (MCAP or text, told by its first
    bytes). ``ports`` maps devices to port numbers as ``Robot``'s does.
    OSError when it cannot be read, ValueError naming the reason when it is
    no recording (or an MCAP file not finished)."""
    return Recording(path, ports)
