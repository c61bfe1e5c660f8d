"""The controller line: ``Robot``."""

import collections
import termios
import threading
import time
from typing import TYPE_CHECKING, Any, Callable, Deque, Dict, Iterator, List, Mapping, Optional

from . import _native
from .devices import DEVICE_CLASSES
from .events import DESCRIPTION, Event

if TYPE_CHECKING:
    from .devices import DioDevice, JoystickDevice, MotionDevice, SonarDevice, SystemDevice

__all__ = ["Robot"]

_DEVICE_NAMES = [d["name"] for d in DESCRIPTION]
_DEFAULT_PORTS = {d["name"]: d["default_port"] for d in DESCRIPTION}


def _ports(ports: Optional[Mapping[str, int]]) -> List[int]:
    p = dict(_DEFAULT_PORTS)
    for name, number in (ports or {}).items():
        if name not in p:
            raise ValueError("ports: no device %r (one of %s)" % (name, ", ".join(p)))
        if not isinstance(number, int) or isinstance(number, bool):
            raise TypeError("ports: %s must be an int" % name)
        if not -2 ** 31 <= number < 2 ** 31:
            raise ValueError("ports: %s: %d does not fit a signed 32-bit number" % (name, number))
        p[name] = number
    return [p[n] for n in _DEVICE_NAMES]


def _write_timeout_ms(write_timeout: Optional[float]) -> int:
    if write_timeout is None:
        return -1
    if write_timeout < 0:
        raise ValueError("write_timeout: must not be negative (None: no bound)")
    return int(write_timeout * 1000)


class Robot:
    """The robot's base controller on one serial line.

    ``Robot(path, baud=115200, ports=None, recover=True, write_timeout=1.0,
    quiet_after=0)`` opens ``path`` (raw, exclusive); ``Robot.from_fd(fd)``
    takes an open descriptor (a duplicate of it). ``ports`` maps device
    names to the controller's port numbers (the controller's defaults
    otherwise).

    Requests: ``robot.motion``, ``robot.joystick``, ``robot.sonar``,
    ``robot.dio``, ``robot.system`` carry one method per request, e.g.
    ``robot.motion.set_dir(first=2, v1=100, v2=0, v3=0, last=0, tag=7)``;
    ``robot.send("motion", "setDirReq", ...)`` does the same by name.

    Events: ``poll(timeout)`` returns what arrived (typed events, see
    ``roverlink.events``); iterating over the robot yields events as they
    come; ``on(name, callback)`` calls ``callback(event)`` for every event of
    that message name (``"setDirRpl"``, ``"sonar.updateRpl"``, ``"lineLost"``,
    or ``"*"`` for all) on the thread that polls.

    The line: ``line_up``, ``line_down_reason``, ``counts()`` (what the read
    loop saw), ``link_stats()`` (the link's counters). A lost line is a
    ``LineLost`` event; with ``recover`` the robot reopens the same path
    with a backoff and a ``LineBack`` event follows; without it, the next
    poll raises ``ConnectionError`` and iteration ends.

    Errors: ``OSError`` (with the system's text) when the line cannot be
    opened or set up; ``ValueError`` naming a field whose value does not
    fit (nothing is sent); ``ConnectionError`` when a request cannot be
    written (line down, write timeout). Waits release the GIL; any thread
    may send while another polls. ``with Robot(...) as robot:`` closes the
    line at the end.
    """

    motion: "MotionDevice"
    joystick: "JoystickDevice"
    sonar: "SonarDevice"
    dio: "DioDevice"
    system: "SystemDevice"

    def __init__(self, path: str, baud: int = 115200, ports: Optional[Mapping[str, int]] = None,
                 *, recover: bool = True, write_timeout: Optional[float] = 1.0,
                 quiet_after: float = 0.0) -> None:
        if not isinstance(baud, int) or not hasattr(termios, "B%d" % baud):
            raise ValueError("baud: %r is not a rate the serial line can be set to" % (baud,))
        if quiet_after < 0:
            raise ValueError("quiet_after: must not be negative (0: off)")
        self.path: Optional[str] = str(path)
        native = _native._Robot(self.path, baud, _ports(ports), bool(recover),
                                _write_timeout_ms(write_timeout), float(quiet_after))
        self._setup(native)

    @classmethod
    def from_fd(cls, fd: int, ports: Optional[Mapping[str, int]] = None, *,
                write_timeout: Optional[float] = 1.0, quiet_after: float = 0.0) -> "Robot":
        """A robot on an open descriptor (duplicated; the caller keeps
        ``fd``, which is left non-blocking: the two share the open file's
        flags). There is no path, so a lost line is not reopened."""
        self = cls.__new__(cls)
        self.path = None
        self._setup(_native._Robot.from_fd(fd, _ports(ports), _write_timeout_ms(write_timeout),
                                           float(quiet_after)))
        return self

    def _setup(self, native) -> None:
        self._native = native
        self._backlog: Deque[Event] = collections.deque()
        self._lock = threading.Lock()
        self._callbacks: Dict[str, List[Callable[[Event], Any]]] = {}
        self._ended = False
        ports = native.ports()
        self.ports: Dict[str, int] = dict(zip(_DEVICE_NAMES, ports))
        for name, port in zip(_DEVICE_NAMES, ports):
            setattr(self, name, DEVICE_CLASSES[name](self, port))

    # requests
    def _send(self, device: int, request: int, tag: int, values) -> int:
        return self._native.send(device, request, tag, values)

    def send(self, device: str, request: str, tag: int = 0, **fields: int) -> int:
        """Send ``request`` (its description name, e.g. ``"setDirReq"``, or
        the method name ``"set_dir"``) of ``device`` with ``fields``."""
        dev = getattr(self, device, None) if device in self.ports else None
        if dev is None:
            raise ValueError("device: no device %r (one of %s)" % (device, ", ".join(self.ports)))
        for attr in dir(type(dev)):
            fn = getattr(type(dev), attr)
            if callable(fn) and request in (attr, getattr(fn, "wire_name", None)):
                return fn(dev, tag=tag, **fields)
        raise ValueError("request: %s has no request %r" % (device, request))

    # events
    def poll(self, timeout: Optional[float] = 0.0) -> List[Event]:
        """The events that arrive within ``timeout`` seconds (0: those
        already there; None: wait until some come). Returns as soon as any
        arrived; callbacks run first, on this thread. When a callback
        raises, its exception comes out of ``poll`` and the batch's events
        are returned by the next ``poll``."""
        with self._lock:
            if self._backlog:
                out = list(self._backlog)
                self._backlog.clear()
                return out
        events = self._native.poll(timeout)
        self._deliver(events)
        return events

    def _deliver(self, events: List[Event]) -> None:
        # A callback that raises: the exception comes out of the poll, and
        # the batch's events wait for the next poll or iteration.
        if self._callbacks:
            try:
                self._dispatch(events)
            except BaseException:
                with self._lock:
                    self._backlog.extend(events)
                raise

    def _dispatch(self, events: List[Event]) -> None:
        table = self._callbacks  # replaced whole on change, never mutated
        every = table.get("*", ())
        for ev in events:
            for fn in table.get(ev.name, ()):
                fn(ev)
            if ev.device is not None:
                for fn in table.get("%s.%s" % (ev.device, ev.name), ()):
                    fn(ev)
            for fn in every:
                fn(ev)

    def on(self, name: str, callback: Callable[[Event], Any]) -> Callable[[Event], Any]:
        """Call ``callback(event)`` for every event named ``name``
        (``"systemRpt"``, ``"dio.rptRpl"``, ``"lineLost"``, ``"*"``).
        Returns the callback, so it can be used as a decorator's target."""
        if not callable(callback):
            raise TypeError("callback: not callable")
        with self._lock:
            table = {k: list(v) for k, v in self._callbacks.items()}
            table.setdefault(name, []).append(callback)
            self._callbacks = table
        return callback

    def off(self, name: str, callback: Callable[[Event], Any]) -> None:
        """Stop calling ``callback`` for ``name``."""
        with self._lock:
            table = {k: list(v) for k, v in self._callbacks.items()}
            if callback in table.get(name, []):
                table[name].remove(callback)
            self._callbacks = {k: v for k, v in table.items() if v}

    def wait_for(self, name: str, timeout: float = 5.0) -> Event:
        """The first event named ``name`` (or ``device.name``) not yet
        handed out: the earliest such event already received (one that an
        earlier ``wait_for`` passed over, or a callback's batch kept back),
        else the first that arrives within ``timeout`` seconds (0: only
        those already received). Every other event stays, in the order it
        came, for the next ``poll``, iteration or ``wait_for``; no event is
        handed out twice. ``TimeoutError`` when none comes in time."""
        deadline = time.monotonic() + timeout
        while True:
            with self._lock:
                for i, ev in enumerate(self._backlog):
                    if name in (ev.name, "%s.%s" % (ev.device, ev.name)):
                        del self._backlog[i]
                        return ev
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("no %s within %g s" % (name, timeout))
            events = self._native.poll(left)
            self._deliver(events)
            with self._lock:
                self._backlog.extend(events)

    def events(self, timeout: Optional[float] = None) -> Iterator[Event]:
        """Events as they come; ends after ``timeout`` seconds without any
        (None: never), when the robot is closed, or when the line is lost
        for good."""
        while True:
            try:
                batch = self.poll(timeout)
            except (ValueError, ConnectionError):
                if self.closed or not self._native.recover:
                    return
                raise
            if not batch:
                return
            yield from batch

    def __iter__(self) -> Iterator[Event]:
        return self

    def __next__(self) -> Event:
        while True:
            with self._lock:
                if self._backlog:
                    return self._backlog.popleft()
            if self.closed:
                raise StopIteration
            try:
                batch = self._native.poll(0.25)
            except ValueError:
                raise StopIteration from None
            except ConnectionError:
                raise StopIteration from None
            self._deliver(batch)
            with self._lock:
                self._backlog.extend(batch)

    # the line
    @property
    def line_up(self) -> bool:
        """False while the line is lost."""
        return self._native.line_up()

    @property
    def line_down_reason(self) -> str:
        """Why the line went down ('' while it is up)."""
        return self._native.line_down_reason()

    def counts(self) -> Dict[str, Any]:
        """What the read loop saw: packets, raw_bytes, refused,
        unknown_address, silences, lines_lost, reconnects, per_device."""
        return self._native.counts()

    def link_stats(self) -> Dict[str, int]:
        """The link's counters (bytes_read, packets_accepted, refused_*,
        end_of_file, hangups, write_timeouts, ...)."""
        return self._native.link_stats()

    def wake(self) -> None:
        """Make a poll in progress on another thread return at once."""
        self._native.wake()

    @property
    def closed(self) -> bool:
        return self._native.closed

    def close(self) -> None:
        """Close the line (a poll in progress ends first)."""
        self._native.close()

    def __enter__(self) -> "Robot":
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def __repr__(self) -> str:
        where = self.path if self.path is not None else "a descriptor"
        return "<Robot on %s%s>" % (where, ", closed" if self.closed else "")
