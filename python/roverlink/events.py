"""Event classes: one per reply and report of the five devices, made at
import by walking the library's message description, and the link's own
events (line lost and back, raw bytes, refused frames, packets no device
takes or decodes, a quiet line).

Every event is an immutable sequence ``(tag, field, field, ...)`` with the
fields as attributes (Python names: ``time_stamp`` for ``timeStamp``),
``fields`` (a dict of them), ``as_dict()`` (device, name, kind and tag as
well), and the class attributes ``device``, ``name`` (the message's name,
``"setDirRpl"``), ``kind`` (``"reply"``, ``"report"`` or ``"link"``) and
``opcode``. Sonar readings are a list of ``(sonar, value)`` pairs, the LCD
text a ``str`` (one character per byte).

Message classes are named device + message: ``MotionSetDirRpl``,
``SonarUpdateRpl``, ``SystemLcdDumpRpl``; ``by_name("dio", "rptRpl")``
finds one, ``message_classes()`` lists them all.
"""

import re
from operator import itemgetter
from typing import Any, Dict, List, Optional, Tuple, Type

from . import _native

__all__ = ["Event", "Message", "LinkEvent", "LineLost", "LineBack", "RawByte", "Refused",
           "UnknownPacket", "Undecoded", "Quiet", "by_name", "message_classes", "snake_case",
           "decode", "format_message"]


def snake_case(name: str) -> str:
    """``timeStamp`` -> ``time_stamp``; ``v1`` stays ``v1``."""
    return re.sub(r"(?<=[a-z0-9])(?=[A-Z])", "_", name).lower()


def _rebuild(cls, values):
    return _native.EventBase.__new__(cls, tuple(values))


class Event(_native.EventBase):
    """Base of every event: a sequence (tag, field, ...) whose fields are
    also attributes. ``Cls(tag, field, ...)`` or ``Cls(tag=..., field=...)``
    makes one by hand (e.g. to test a callback)."""

    __slots__ = ()
    device: Optional[str] = None
    name: str = ""
    kind: str = ""
    opcode: Optional[int] = None
    _fields: Tuple[str, ...] = ()

    tag = property(itemgetter(0), doc="The packet's tag (None for link events without one).")

    def __new__(cls, *args, **kwargs):
        names = ("tag",) + cls._fields
        if len(args) > len(names):
            raise TypeError("%s takes at most %d arguments" % (cls.__name__, len(names)))
        values = dict(zip(names, args))
        for k, v in kwargs.items():
            if k not in names:
                raise TypeError("%s has no field %r" % (cls.__name__, k))
            if k in values:
                raise TypeError("%s: %r given twice" % (cls.__name__, k))
            values[k] = v
        values.setdefault("tag", None if cls.kind == "link" else 0)
        missing = [n for n in names if n not in values]
        if missing:
            raise TypeError("%s: missing %s" % (cls.__name__, ", ".join(missing)))
        return _native.EventBase.__new__(cls, tuple(values[n] for n in names))

    @property
    def fields(self) -> Dict[str, Any]:
        """The fields by name, in payload order."""
        return dict(zip(self._fields, tuple(self)[1:]))

    def as_dict(self) -> Dict[str, Any]:
        """device, name, kind, tag and every field."""
        values = tuple(self)
        d = {"device": self.device, "name": self.name, "kind": self.kind, "tag": values[0]}
        d.update(zip(self._fields, values[1:]))
        return d

    def __repr__(self) -> str:
        values = tuple(self)
        parts = ([] if values[0] is None else ["tag=%r" % values[0]]) + [
            "%s=%r" % kv for kv in zip(self._fields, values[1:])]
        return "%s(%s)" % (type(self).__name__, ", ".join(parts))

    def __eq__(self, other):
        if type(self) is not type(other):
            return NotImplemented
        return tuple(self) == tuple(other)

    def __ne__(self, other):
        eq = self.__eq__(other)
        return eq if eq is NotImplemented else not eq

    def __hash__(self):
        return hash((type(self).__name__,
                     tuple(tuple(v) if isinstance(v, list) else v for v in self)))

    def __reduce__(self):
        return (_rebuild, (type(self), tuple(self)))


class Message(Event):
    """A reply or report decoded by one of the five devices."""

    __slots__ = ()


class LinkEvent(Event):
    """What the line itself did."""

    __slots__ = ()
    kind = "link"


def _make(base, cls_name, attrs, fields, doc):
    ns = {"__slots__": (), "_fields": tuple(fields), "__doc__": doc, "__module__": __name__}
    ns.update(attrs)
    for i, f in enumerate(fields):
        ns[f] = property(itemgetter(i + 1), doc="field %s" % f)
    return type(cls_name, (base,), ns)


def _link(cls_name, name, fields, doc, device=None):
    return _make(LinkEvent, cls_name, {"name": name, "device": device}, fields, doc)


LineLost = _link("LineLost", "lineLost", ["reason"],
                 "The controller line was lost (hung up, failed, closed); ``reason`` says how. "
                 "With recovery on, the robot reopens it and a LineBack follows.")
LineBack = _link("LineBack", "lineBack", ["seconds_away"],
                 "The controller line is back after ``seconds_away`` seconds.")
RawByte = _link("RawByte", "raw", ["byte"], "One data byte that came between frames.")
Refused = _link("Refused", "refused", ["reason"],
                "A frame the link threw away: reason 'short', 'checksum', 'length' or 'oversize'.")
UnknownPacket = _link("UnknownPacket", "unknown", ["address", "opcode", "payload"],
                      "A packet for an address no device has.")
Undecoded = _link("Undecoded", "undecoded", ["device", "opcode", "payload"],
                  "A packet a device took but decodes no message from (an opcode without "
                  "decoder, or a payload shorter than its layout).")
Quiet = _link("Quiet", "quiet", ["seconds"],
              "Nothing has come from the controller for ``seconds`` seconds.")

_native.register_link_types([RawByte, Refused, UnknownPacket, Undecoded, Quiet, LineLost,
                             LineBack])

# The description's range of each numeric field type: (low, high, in words).
FIELD_RANGES = {kind: (low, high, "%d to %d" % (low, high))
                for kind, (low, high) in _native.field_ranges().items()}
# A field's type in words, for docstrings.
TYPE_TEXT = {"u8": "byte, " + FIELD_RANGES["u8"][2],
             "u16": "16-bit value, " + FIELD_RANGES["u16"][2],
             "i32": "signed 32-bit value", "readings": "list of (sonar, value) pairs",
             "text": "str"}

DESCRIPTION: List[dict] = _native.devices()
_by_device: Dict[str, Dict[str, Type[Message]]] = {}
_all: List[Type[Message]] = []

for _dev in DESCRIPTION:
    _classes = []
    for _m in _dev["messages"]:
        _names = [snake_case(f[0]) for f in _m["fields"]]
        _doc = "%s (%s %s, opcode %d): %s\n\nFields:\n%s" % (
            _m["name"], _dev["name"], _m["kind"], _m["opcode"], _m["doc"],
            "\n".join("  %s: %s" % (n, TYPE_TEXT.get(f[1], f[1]))
                      for n, f in zip(_names, _m["fields"])) or "  (none)")
        _cls = _make(Message, _dev["name"].capitalize() + _m["name"][0].upper() + _m["name"][1:],
                     {"name": _m["name"], "device": _dev["name"], "kind": _m["kind"],
                      "opcode": _m["opcode"]}, _names, _doc)
        globals()[_cls.__name__] = _cls
        __all__.append(_cls.__name__)
        _classes.append(_cls)
        _all.append(_cls)
        _by_device.setdefault(_dev["name"], {})[_m["name"]] = _cls
    _native.register_event_types(_dev["index"], _classes)

_DEVICE_INDEX = {d["name"]: d["index"] for d in DESCRIPTION}


def by_name(device: str, name: str) -> Type[Message]:
    """The class of message ``name`` of ``device``; KeyError if none."""
    return _by_device[device][name]


def message_classes() -> List[Type[Message]]:
    """Every message class, device by device in the description's order."""
    return list(_all)


def _device_index(device: str) -> int:
    try:
        return _DEVICE_INDEX[device]
    except KeyError:
        raise ValueError("device: no device %r (one of %s)" % (device, ", ".join(_DEVICE_INDEX)))


def decode(device: str, opcode: int, payload: bytes, tag: int = 0) -> Optional[Message]:
    """Decode a payload that arrived for ``device`` as its handler would;
    None when it decodes no message from it."""
    return _native.decode(_device_index(device), opcode, tag, bytes(payload))


def format_message(device: str, opcode: int, payload: bytes, tag: int = 0) -> Optional[str]:
    """The library's one-line text of a message, e.g.
    ``motion setDirRpl tag=3 retval=0 timeStamp=3 value=2``."""
    return _native.format(_device_index(device), opcode, tag, bytes(payload))


del _dev, _m, _names, _doc, _cls, _classes
