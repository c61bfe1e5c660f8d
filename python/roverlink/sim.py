"""Simulated hardware, in-process, on pseudo-terminals.

Each simulator is a context manager whose ``path`` is the line to open (as
one would open ``/dev/ttyUSB0``, ``/dev/ttyS3`` or ``/dev/ttyS2``), with
knobs to misbehave and a record of what it received::

    with roverlink.sim.Controller() as ctl, roverlink.Robot(ctl.path) as robot:
        robot.motion.set_dir(tag=7, first=2, v1=1, v2=-1, v3=258, last=9)
        ...
        assert ctl.requests()[-1].payload == bytes.fromhex("0200000001ffffffff0000010209")

The simulators run on threads of their own and never call into Python.
"""

import os
import shutil
import tempfile
from typing import Dict, Iterable, List, NamedTuple, Optional, Set, Tuple

from ._native import sim as _sim
from .events import DESCRIPTION

__all__ = ["Controller", "Camera", "CommandDevice", "Frame", "CameraFrame", "encode_frame",
           "CAMERA_FAULTS", "DEFAULT_PORTS"]

#: The camera's fault kinds, for ``Camera.fault`` and ``Camera.queue_faults``.
CAMERA_FAULTS: Tuple[str, ...] = tuple(_sim.CAMERA_FAULTS)

#: Controller port numbers of the five devices, the controller's defaults.
DEFAULT_PORTS: Dict[str, int] = {d["name"]: d["default_port"] for d in DESCRIPTION}

encode_frame = _sim.encode_frame


class Frame(NamedTuple):
    """One controller packet, decoded."""
    address: int
    tag: int
    opcode: int
    payload: bytes


class CameraFrame(NamedTuple):
    """One frame the camera received and the fault it was answered with."""
    data: bytes
    fault: str


class _Sim:
    _native = None

    def _n(self):
        if self._native is None:
            raise ValueError("%s is closed" % type(self).__name__)
        return self._native

    @property
    def closed(self) -> bool:
        return self._native is None

    def close(self) -> None:
        """Stop the simulator; its line hangs up."""
        self._native = None

    def __enter__(self):
        return self

    def __exit__(self, *exc) -> None:
        self.close()


class Controller(_Sim):
    """The simulated base controller.

    It answers every request of the five devices in that request's reply
    layout (retval 0, timeStamp the frame number; -1 for a request it does
    not know), sends reports when asked, and misbehaves on demand.

    ``ports`` maps device names to port numbers (default ``DEFAULT_PORTS``).
    With ``stable_path=True`` the path is a symbolic link in a directory of
    its own that survives ``hang_up()`` / ``come_back()``, as a
    ``/dev/serial/by-id`` name survives an adapter being replugged.
    """

    def __init__(self, ports: Optional[Dict[str, int]] = None, *, stable_path: bool = False):
        p = dict(DEFAULT_PORTS)
        for name, number in (ports or {}).items():
            if name not in p:
                raise ValueError("ports: unknown device %r" % name)
            p[name] = int(number)
        self.ports: Dict[str, int] = p
        self._native = _sim._Controller(self._port_list())
        self._dir: Optional[str] = None
        if stable_path:
            self._dir = tempfile.mkdtemp(prefix="roverlink-line-")
            self._link = os.path.join(self._dir, "controller")
            os.symlink(self._native.path, self._link)

    def _port_list(self) -> List[int]:
        return [self.ports[d["name"]] for d in DESCRIPTION]

    @property
    def path(self) -> str:
        """The line a host opens."""
        if self._dir is not None:
            return self._link
        return self._n().path

    def hang_up(self) -> None:
        """The line goes away: the simulator stops and its pseudo-terminal
        closes (the host sees a hang-up); with a stable path the link is
        removed. Requests received so far are lost with it."""
        if self._dir is not None and os.path.lexists(self._link):
            os.unlink(self._link)
        self._native = None

    def come_back(self) -> None:
        """A fresh simulator on a new pseudo-terminal; with a stable path
        the link points at it."""
        self._native = _sim._Controller(self._port_list())
        if self._dir is not None:
            tmp = self._link + ".new"
            os.symlink(self._native.path, tmp)
            os.replace(tmp, self._link)

    def close(self) -> None:
        self._native = None
        if self._dir is not None:
            shutil.rmtree(self._dir, ignore_errors=True)
            self._dir = None

    def __del__(self) -> None:
        if getattr(self, "_dir", None) is not None:
            shutil.rmtree(self._dir, ignore_errors=True)

    # reports
    def send_system_report(self, tag: int = 0) -> None:
        """Motion system report (opcode 33)."""
        self._n().send_system_report(tag)

    def send_sonar_report(self, tag: int = 0) -> None:
        """Sonar report (opcode 2): all sixteen readings; sonar k reads
        400 + 150 k, sonar 15 reads 65535 (no echo)."""
        self._n().send_sonar_report(tag)

    def send_dio_report(self, tag: int = 0) -> None:
        """Digital I/O report (opcode 1)."""
        self._n().send_dio_report(tag)

    def send_dio_update_report(self, tag: int = 0) -> None:
        """Digital I/O update report (opcode 3)."""
        self._n().send_dio_update_report(tag)

    def report_every(self, n: int) -> None:
        """After every ``n`` replies one report, in turn system, sonar,
        dio, dio update; 0 turns it off."""
        self._n().set_report_every(n)

    # misbehaviour
    def send_frame(self, address: int, tag: int, opcode: int, payload: bytes = b"") -> None:
        """Any frame, e.g. one for an address no device has."""
        self._n().send_frame(address, tag, opcode, bytes(payload))

    def send_raw(self, data: bytes) -> None:
        """Bytes put on the line as they are, between two frames."""
        self._n().send_raw(bytes(data))

    def corrupt_next(self, n: int = 1) -> None:
        """The next ``n`` frames go out with a wrong checksum (spoilt)."""
        self._n().corrupt_next(n)

    def drop_next(self, n: int = 1) -> None:
        """The next ``n`` frames are not sent at all."""
        self._n().drop_next(n)

    def set_noise(self, damage: float = 0.0, drop_share: float = 0.5, garbage: float = 0.0,
                  raw: float = 0.0, split: float = 0.0, seed: int = 1) -> None:
        """Seeded line noise: chances per frame of one damaged byte, of
        garbage or raw bytes before it, and of the frame going out in 2 to
        4 writes (``split``)."""
        self._n().set_noise(damage, drop_share, garbage, raw, split, seed)

    def set_lcd_text(self, text: str) -> None:
        """The text of the LCD dump reply."""
        self._n().set_lcd_text(text)

    # what it received
    def requests(self) -> List[Frame]:
        """Every request received so far, in order."""
        return [Frame(*f) for f in self._n().requests()]

    def wait_requests(self, n: int, timeout: float = 5.0) -> bool:
        """Wait until at least ``n`` requests have arrived; False on timeout."""
        return self._n().wait_requests(n, timeout)

    def wait_flushed(self, timeout: float = 5.0) -> bool:
        """Wait until everything queued has been written to the line."""
        return self._n().wait_flushed(timeout)

    def counts(self) -> Dict[str, int]:
        """What the simulator put on the line and received so far."""
        return self._n().counts()

    def __repr__(self) -> str:
        return "Controller(%r)" % (None if self.closed else self.path)


class Camera(_Sim):
    """The simulated pan-tilt camera: takes the client's frames, answers
    each in the camera's reply layout and moves toward the last pan-tilt
    target at ``speed`` camera units per second. ``fault`` (one of
    ``CAMERA_FAULTS``) spoils every reply from then on; ``queue_faults``
    spoils the next few; ``'silent'`` answers nothing."""

    def __init__(self, speed: float = 400.0) -> None:
        self._native = _sim._Camera(speed)
        self._fault = "none"

    @property
    def path(self) -> str:
        return self._n().path

    @property
    def fault(self) -> str:
        return self._fault

    @fault.setter
    def fault(self, name: str) -> None:
        self._n().set_fault(name)
        self._fault = name

    def queue_faults(self, faults: Iterable[str], code: Optional[int] = None) -> None:
        """Faults for the next replies, one each (only for frames with
        command code ``code`` when given), before the standing fault."""
        faults = list(faults)
        if code is None:
            self._n().queue_faults(faults)
        else:
            self._n().queue_faults_for(code, faults)

    def random_faults(self, on: bool = True, seed: int = 1) -> None:
        """Each reply draws its fault from a fixed, seeded mix."""
        self._n().set_random_faults(on, seed)

    def set_late_ms(self, ms: int) -> None:
        """How late a 'late' reply comes."""
        self._n().set_late_ms(ms)

    def set_position(self, pan: int, tilt: int) -> None:
        """Stand at (pan, tilt) camera units, target there too."""
        self._n().set_position(pan, tilt)

    def position(self) -> Tuple[int, int]:
        """Where the camera stands now (camera units)."""
        return tuple(self._n().position())

    def target(self) -> Tuple[int, int]:
        """Where it is heading."""
        return tuple(self._n().target())

    def frames(self) -> List[CameraFrame]:
        """Every frame received so far, with how it was answered."""
        return [CameraFrame(*f) for f in self._n().frames()]

    def wait_frames(self, n: int, timeout: float = 5.0) -> bool:
        """Wait until at least ``n`` frames have arrived; False on timeout."""
        return self._n().wait_frames(n, timeout)

    def reported(self) -> Set[Tuple[int, int]]:
        """Every position sent in a complete position reply."""
        return set(self._n().reported())

    def counts(self) -> dict:
        return self._n().counts()

    def __repr__(self) -> str:
        return "sim.Camera(%r)" % (None if self.closed else self.path)


class CommandDevice(_Sim):
    """The simulated command-byte device: records every byte it receives."""

    def __init__(self) -> None:
        self._native = _sim._CommandDevice()

    @property
    def path(self) -> str:
        return self._n().path

    def received(self) -> bytes:
        """Every byte received so far, in order."""
        return self._n().bytes()

    def wait_bytes(self, n: int, timeout: float = 5.0) -> bool:
        """Wait until at least ``n`` bytes have arrived; False on timeout."""
        return self._n().wait_bytes(n, timeout)

    def __repr__(self) -> str:
        return "sim.CommandDevice(%r)" % (None if self.closed else self.path)
