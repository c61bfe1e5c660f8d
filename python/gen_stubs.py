"""Writes the type stubs of the parts of the package made at import from the
message description (roverlink/events.pyi, roverlink/devices.pyi), by
walking the same description with the built package.

    python3 gen_stubs.py PACKAGE_PARENT_DIR
"""

import sys

sys.path.insert(0, sys.argv[1])

from roverlink import events  # noqa: E402
from roverlink.devices import DEVICE_CLASSES, method_name  # noqa: E402

PY = {"u8": "int", "u16": "int", "i32": "int", "readings": "List[Tuple[int, int]]", "text": "str"}
HEAD = "# Written by gen_stubs.py from the message description; do not edit.\n"


def events_stub():
    out = [HEAD, "from typing import Any, Dict, List, Optional, Tuple, Type", "",
           "from . import _native", ""]
    out += ["def snake_case(name: str) -> str: ...", "",
            "class Event(_native.EventBase):",
            "    device: Optional[str]", "    name: str", "    kind: str",
            "    opcode: Optional[int]", "    _fields: Tuple[str, ...]",
            "    @property", "    def tag(self) -> Optional[int]: ...",
            "    @property", "    def fields(self) -> Dict[str, Any]: ...",
            "    def as_dict(self) -> Dict[str, Any]: ...",
            "    def __getitem__(self, i: int) -> Any: ...",
            "    def __len__(self) -> int: ...", "",
            "class Message(Event): ...", "class LinkEvent(Event): ...", ""]
    link = [("LineLost", [("reason", "str")]), ("LineBack", [("seconds_away", "float")]),
            ("RawByte", [("byte", "int")]), ("Refused", [("reason", "str")]),
            ("UnknownPacket", [("address", "int"), ("opcode", "int"), ("payload", "bytes")]),
            ("Undecoded", [("device", "str"), ("opcode", "int"), ("payload", "bytes")]),
            ("Quiet", [("seconds", "float")])]
    for name, fields in link:
        out.append("class %s(LinkEvent):" % name)
        for f, t in fields:
            out += ["    @property", "    def %s(self) -> %s: ..." % (f, t)]
        out.append("")
    for dev in events.DESCRIPTION:
        for m in dev["messages"]:
            cls = events.by_name(dev["name"], m["name"])
            out.append("class %s(Message):" % cls.__name__)
            out.append('    """%s"""' % m["doc"].replace('"', "'"))
            args = ", ".join("%s: %s = ..." % (events.snake_case(f[0]), PY[f[1]])
                             for f in m["fields"])
            out.append("    def __new__(cls, tag: int = ..., %s) -> %s: ..."
                       % (args, cls.__name__) if args else
                       "    def __new__(cls, tag: int = ...) -> %s: ..." % cls.__name__)
            out.append("    @property")
            out.append("    def tag(self) -> int: ...")
            for f in m["fields"]:
                out += ["    @property",
                        "    def %s(self) -> %s: ..." % (events.snake_case(f[0]), PY[f[1]])]
            out.append("")
    out += ["DESCRIPTION: List[dict]",
            "def by_name(device: str, name: str) -> Type[Message]: ...",
            "def message_classes() -> List[Type[Message]]: ...",
            "def decode(device: str, opcode: int, payload: bytes, tag: int = ...) -> "
            "Optional[Message]: ...",
            "def format_message(device: str, opcode: int, payload: bytes, tag: int = ...) -> "
            "Optional[str]: ...", ""]
    return "\n".join(out)


def devices_stub():
    out = [HEAD, "from typing import Any, Dict", "",
           "def method_name(request: str) -> str: ...", "",
           "class Device:", "    name: str", "    index: int", "    port: int",
           "    def __init__(self, robot: Any, port: int) -> None: ...", ""]
    for dev in events.DESCRIPTION:
        cls = DEVICE_CLASSES[dev["name"]]
        out.append("class %s(Device):" % cls.__name__)
        for r in dev["requests"]:
            params = "".join(", %s: int" % events.snake_case(f[0]) for f in r["fields"])
            out.append("    def %s(self, *%s, tag: int = ...) -> int:"
                       % (method_name(r["name"]), params))
            out.append('        """%s (opcode %d): %s."""' % (r["name"], r["opcode"],
                                                              r["doc"].replace('"', "'")))
        out.append("")
    out.append("DEVICE_CLASSES: Dict[str, type]")
    return "\n".join(out) + "\n"


def main():
    pkg = sys.argv[1] + "/roverlink/"
    for name, text in (("events.pyi", events_stub()), ("devices.pyi", devices_stub())):
        with open(pkg + name, "w") as f:
            f.write(text)


if __name__ == "__main__":
    main()
