"""Request methods of the five devices, made at import by walking the
library's message description: ``robot.motion.set_dir(...)`` sends
``setDirReq``. Methods take the request's fields as keyword arguments
(Python names of the description's fields) and ``tag`` (0 by default), and
return the payload length sent. A value that does not fit its field raises
``ValueError`` naming the field, and nothing is sent.
"""

import inspect
from typing import Any, Callable, Dict, List

from .events import DESCRIPTION, FIELD_RANGES, TYPE_TEXT, snake_case

__all__ = ["Device", "DEVICE_CLASSES", "method_name"]



def method_name(request: str) -> str:
    """``setDirReq`` -> ``set_dir``."""
    return snake_case(request[:-3] if request.endswith("Req") else request)


class Device:
    """One device of the controller: its requests as methods."""

    name = ""
    index = -1

    def __init__(self, robot, port: int) -> None:
        self._robot = robot
        self.port = port

    def __repr__(self) -> str:
        return "<%s device on port %d>" % (self.name, self.port)


def _make_method(dev: dict, index: int, req: dict) -> Callable[..., int]:
    pyname = method_name(req["name"])
    fields = [(snake_case(f[0]), f[0], f[1]) for f in req["fields"]]
    wire_names = {py: wire for py, wire, _ in fields}
    dev_index = dev["index"]

    def method(self, **kwargs: Any) -> int:
        tag = kwargs.pop("tag", 0)
        if not isinstance(tag, int) or isinstance(tag, bool):
            raise TypeError("%s(): tag must be an int, not %s" % (pyname, type(tag).__name__))
        if not 0 <= tag <= 255:
            raise ValueError("tag: %d is outside 0 to 255" % tag)
        values = []
        for py, wire, kind in fields:
            try:
                v = kwargs.pop(py)
            except KeyError:
                raise TypeError("%s() missing keyword argument %r" % (pyname, py)) from None
            if not isinstance(v, int) or isinstance(v, bool):
                raise TypeError("%s: %s must be an int, not %s" % (pyname, py, type(v).__name__))
            low, high, text = FIELD_RANGES[kind]
            if not low <= v <= high:
                raise ValueError("%s: %d is outside %s" % (py, v, text))
            values.append((wire, v))
        if kwargs:
            raise TypeError("%s() got an unexpected keyword argument %r"
                            % (pyname, next(iter(kwargs))))
        return self._robot._send(dev_index, index, tag, values)

    params = [inspect.Parameter("self", inspect.Parameter.POSITIONAL_OR_KEYWORD)]
    params += [inspect.Parameter(py, inspect.Parameter.KEYWORD_ONLY, annotation=int)
               for py, _, _ in fields]
    params.append(inspect.Parameter("tag", inspect.Parameter.KEYWORD_ONLY, default=0,
                                    annotation=int))
    method.__signature__ = inspect.Signature(params, return_annotation=int)
    method.__name__ = method.__qualname__ = pyname
    replies = [m["name"] for m in dev["messages"]
               if m["kind"] == "reply" and m["opcode"] == req["opcode"]]
    lines = ["Send %s (%s, opcode %d): %s." % (req["name"], dev["name"], req["opcode"], req["doc"]),
             ""]
    if fields:
        lines.append("Fields:")
        lines += ["  %s: %s" % (py, TYPE_TEXT.get(kind, kind)) for py, _, kind in fields]
    else:
        lines.append("No fields.")
    lines += ["  tag: byte handed back in the reply (default 0)", ""]
    lines.append("Reply: %s." % replies[0] if replies else "Reply: none decoded.")
    lines.append("Returns the payload length sent. ValueError names a field that does not "
                 "fit; nothing is sent then.")
    method.__doc__ = "\n".join(lines)
    method.wire_name = req["name"]
    method.wire_fields = dict(wire_names)
    return method


DEVICE_CLASSES: Dict[str, type] = {}
for _dev in DESCRIPTION:
    _ns: Dict[str, Any] = {"name": _dev["name"], "index": _dev["index"],
                           "__doc__": "The %s device: %s." % (
                               _dev["name"],
                               ", ".join(method_name(r["name"]) for r in _dev["requests"])),
                           "__module__": __name__}
    for _i, _req in enumerate(_dev["requests"]):
        _ns[method_name(_req["name"])] = _make_method(_dev, _i, _req)
    DEVICE_CLASSES[_dev["name"]] = type(_dev["name"].capitalize() + "Device", (Device,), _ns)
del _dev, _ns, _i, _req
