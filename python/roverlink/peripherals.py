"""The pan-tilt camera and the command-byte link.

Each is one client per process, as in the library: a background thread that
owns the line and lasts until the process ends. Opening a second object of
either kind while one is open raises ``RuntimeError``; after ``close()`` the
same path can be taken again (the client is still running), another path
cannot. A line that cannot be opened or set up raises ``OSError`` with the
system's text and the path; the process goes on.
"""

from typing import Tuple, Union

from . import _native

__all__ = ["Camera", "CommandLink", "CAMERA_PATH", "COMMAND_PATH"]

CAMERA_PATH: str = _native.CAMERA_PATH
COMMAND_PATH: str = _native.COMMAND_PATH


class _Client:
    _release = staticmethod(lambda: None)

    def __init__(self) -> None:
        self._open = False

    def _check(self) -> None:
        if not self._open:
            raise ValueError("%s is closed" % type(self).__name__)

    @property
    def closed(self) -> bool:
        return not self._open

    def close(self) -> None:
        """Let go of the client (the library keeps its line and thread)."""
        if self._open:
            self._open = False
            type(self)._release()

    def __enter__(self):
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def __del__(self) -> None:
        try:
            self.close()
        except Exception:
            pass


class Camera(_Client):
    """The pan-tilt camera client on ``path`` (9600 baud).

    Starting it opens the line, starts the watcher, initialises the camera
    and returns once the second initialisation frame is taken (about a
    quarter of a second with a camera that answers). Angles are in
    thousandths of a radian.
    """

    _release = staticmethod(_native.camera_release)

    def __init__(self, path: str = CAMERA_PATH) -> None:
        super().__init__()
        self.path = str(path)
        _native.camera_start(self.path)
        self._open = True

    def pan_tilt(self, pan: int, tilt: int) -> None:
        """Record the targets and queue a pan-tilt frame; does not wait.

        ``ValueError`` names the angle outside -32768 to 32767."""
        self._check()
        _native.camera_pan_tilt(pan, tilt)

    def home(self) -> None:
        """Queue the home frame; does not wait."""
        self._check()
        _native.camera_home()

    def position(self) -> Tuple[int, int]:
        """The last position the camera reported, doubled: (pan, tilt) in
        thousandths of a radian in the camera's own frame."""
        self._check()
        return tuple(_native.camera_position())

    def done(self) -> bool:
        """True when the last reported position is the pan-tilt target."""
        self._check()
        return _native.camera_done()

    def ready(self) -> bool:
        """True when no frame waits to be sent."""
        self._check()
        return _native.camera_ready()

    def wait_ready(self, timeout: float) -> bool:
        """Sleep until the queued frame has been taken or ``timeout``
        seconds pass; True when it was taken."""
        self._check()
        return _native.camera_wait_ready(timeout)

    def wait_done(self, timeout: float) -> bool:
        """Sleep until the camera stands at the target or ``timeout``
        seconds pass; True when it does."""
        self._check()
        return _native.camera_wait_done(timeout)

    def __repr__(self) -> str:
        return "Camera(%r%s)" % (self.path, "" if self._open else ", closed")


class CommandLink(_Client):
    """The command-byte link on ``path`` (9600 baud): one command byte at a
    time, sent by the link's thread about ten times a second."""

    _release = staticmethod(_native.command_release)

    def __init__(self, path: str = COMMAND_PATH) -> None:
        super().__init__()
        self.path = str(path)
        _native.command_start(self.path)
        self._open = True

    def send(self, command: Union[str, bytes, int]) -> None:
        """Store ``command`` (one character, one byte, or 1 to 255) as the
        pending command, replacing one still pending; does not wait.
        ``ValueError`` for anything else (0 means "no command": use
        ``withdraw``)."""
        self._check()
        if isinstance(command, str):
            if len(command) != 1 or ord(command) > 255:
                raise ValueError("command: one character of code 1 to 255, not %r" % command)
            command = ord(command)
        elif isinstance(command, (bytes, bytearray)):
            if len(command) != 1:
                raise ValueError("command: one byte, not %r" % bytes(command))
            command = command[0]
        elif not isinstance(command, int) or isinstance(command, bool):
            raise TypeError("command: a character, a byte or an int, not %s"
                            % type(command).__name__)
        if not 1 <= command <= 255:
            raise ValueError("command: 1 to 255, not %d (0 means no command)" % command)
        _native.command_set(command)

    def withdraw(self) -> None:
        """Withdraw a command that has not gone out yet."""
        self._check()
        _native.command_set(0)

    def ready(self) -> bool:
        """True when no command is pending."""
        self._check()
        return _native.command_ready()

    def wait(self, timeout: float) -> bool:
        """Sleep until the pending command has gone out or ``timeout``
        seconds pass; True when it went out."""
        self._check()
        return _native.command_wait(timeout)

    def __repr__(self) -> str:
        return "CommandLink(%r%s)" % (self.path, "" if self._open else ", closed")
