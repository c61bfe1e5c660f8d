"""Events and request methods made from the message description, checked
against payloads packed here from the wire widths with struct."""

import inspect
import os
import pickle
import struct

import pytest

from roverlink import events
from roverlink.devices import DEVICE_CLASSES

PACK = {"u8": ">B", "u16": ">H", "i32": ">i"}


def sample_value(kind, i):
    return {"u8": 200 + i, "u16": 60000 + i, "i32": -1000000 * (i + 1)}[kind]


def message_cases():
    for dev in events.DESCRIPTION:
        for m in dev["messages"]:
            yield pytest.param(dev["name"], m, id="%s.%s" % (dev["name"], m["name"]))


@pytest.mark.parametrize("device,message", message_cases())
def test_every_message_decodes_its_fields_from_the_wire_layout(device, message):
    payload = b""
    expected = {}
    for i, (name, kind, width, signed) in enumerate(message["fields"]):
        py = events.snake_case(name)
        if kind == "readings":
            pairs = [(0, 400), (7, 0), (15, 65535)]
            payload += b"".join(struct.pack(">BH", s, v) for s, v in pairs)
            expected[py] = pairs
        elif kind == "text":
            text = "BASE \x7f\xe9"
            payload += struct.pack(">B", len(text)) + text.encode("latin-1")
            expected[py] = text
        else:
            v = sample_value(kind, i)
            payload += struct.pack(PACK[kind], v)
            expected[py] = v
    ev = events.decode(device, message["opcode"], payload, tag=0x1b)
    cls = events.by_name(device, message["name"])
    assert type(ev) is cls and isinstance(ev, events.Message)
    assert (ev.device, ev.name, ev.kind, ev.opcode, ev.tag) == (
        device, message["name"], message["kind"], message["opcode"], 0x1b)
    assert ev.fields == expected
    for name, value in expected.items():
        assert getattr(ev, name) == value
    assert ev.as_dict() == dict(device=device, name=message["name"], kind=message["kind"],
                                tag=0x1b, **expected)
    if message["fields"] and message["fields"][-1][1] not in ("readings",):
        assert events.decode(device, message["opcode"], payload[:-1]) is None  # short


KNOWN = [
    # device, opcode, payload, class, fields
    ("motion", 7, "00000000 00000003 02", "MotionSetDirRpl",
     dict(retval=0, time_stamp=3, value=2)),
    ("motion", 0, "fffffffb 00000001 07 00005dc0 0000013b 00000000 ffffffff", "MotionGetSystemRpl",
     dict(retval=-5, time_stamp=1, value=7, first=24000, second=315, third=0, fourth=-1)),
    ("sonar", 1, "00000000 00000002", "SonarUpdateRpl", dict(retval=0, time_stamp=2, readings=[])),
    ("sonar", 2, "00000000 00000002 0fffff", "SonarSonarRpt",
     dict(retval=0, time_stamp=2, readings=[(15, 65535)])),
    ("system", 0, "00000009 01 00", "SystemLcdDumpRpl", dict(time_stamp=9, value=1, text="")),
    ("system", 0, "00000009 01 f9" + "41" * 249, "SystemLcdDumpRpl",
     dict(time_stamp=9, value=1, text="A" * 249)),
    ("joystick", 0, "00000004 ffffff88 00000154 05", "JoystickStateRpl",
     dict(time_stamp=4, first=-120, second=340, value=5)),
    ("dio", 1, "00000005 5a 01 ff", "DioRpt", dict(time_stamp=5, first=0x5a, second=1, third=255)),
]


@pytest.mark.parametrize("device,opcode,payload,cls,fields", KNOWN)
def test_known_payloads(device, opcode, payload, cls, fields):
    ev = events.decode(device, opcode, bytes.fromhex(payload), tag=3)
    assert type(ev).__name__ == cls and ev.fields == fields


@pytest.mark.parametrize("device,opcode,payload", [
    ("motion", 8, "00000000 00000001"),   # setPos reply: no decoder
    ("motion", 13, ""),
    ("joystick", 1, "00"),
    ("sonar", 3, "00000000 00000000"),
    ("system", 0, "00000009 01 05 4142"),  # count past the payload
])
def test_payloads_without_a_message(device, opcode, payload):
    assert events.decode(device, opcode, bytes.fromhex(payload)) is None


def test_format_is_the_library_line():
    assert events.format_message("motion", 7, bytes.fromhex("00000000 00000003 02"), tag=3) == \
        "motion setDirRpl tag=3 retval=0 timeStamp=3 value=2"


def test_events_are_values():
    a = events.decode("motion", 7, bytes.fromhex("00000000 00000003 02"), tag=3)
    b = events.decode("motion", 7, bytes.fromhex("00000000 00000003 02"), tag=3)
    c = events.decode("dio", 4, bytes.fromhex("00000000 00000003"), tag=3)
    d = events.decode("sonar", 0, bytes.fromhex("00000000 00000003"), tag=3)
    assert a == b and hash(a) == hash(b) and a != c
    assert c != d  # same values, different messages
    assert pickle.loads(pickle.dumps(a)) == a
    with pytest.raises(AttributeError):
        a.retval = 1
    assert repr(a) == "MotionSetDirRpl(tag=3, retval=0, time_stamp=3, value=2)"


@pytest.mark.parametrize("call", [
    lambda: events.decode("wheels", 0, b""),
    lambda: events.decode("motion", 256, b""),
    lambda: events.decode("motion", 0, b"\0" * 256),
])
def test_decode_refuses_bad_arguments(call):
    with pytest.raises(ValueError):
        call()


class Recorder:
    def __init__(self):
        self.sent = []

    def _send(self, device, request, tag, values):
        self.sent.append((device, request, tag, values))
        return 0


def request_cases():
    for dev in events.DESCRIPTION:
        for i, r in enumerate(dev["requests"]):
            yield pytest.param(dev, i, r, id="%s.%s" % (dev["name"], r["name"]))


@pytest.mark.parametrize("dev,index,req", request_cases())
def test_every_request_is_a_method_with_named_fields(dev, index, req):
    rec = Recorder()
    device = DEVICE_CLASSES[dev["name"]](rec, dev["default_port"])
    name = events.snake_case(req["name"][:-3])
    method = getattr(device, name)
    params = inspect.signature(method).parameters
    names = [events.snake_case(f[0]) for f in req["fields"]]
    assert list(params) == names + ["tag"]
    assert all(p.kind is inspect.Parameter.KEYWORD_ONLY for p in params.values())
    assert req["name"] in method.__doc__ and "opcode %d" % req["opcode"] in method.__doc__
    values = {n: sample_value(f[1], i) for i, (n, f) in enumerate(zip(names, req["fields"]))}
    method(tag=9, **values)
    assert rec.sent == [(dev["index"], index, 9, [(f[0], values[n])
                                                  for n, f in zip(names, req["fields"])])]


@pytest.mark.parametrize("kwargs,exc,text", [
    (dict(first=256, v1=0, v2=0, v3=0, last=0), ValueError, "first: 256 is outside 0 to 255"),
    (dict(first=0, v1=2 ** 31, v2=0, v3=0, last=0), ValueError, "v1: 2147483648 is outside"),
    (dict(first=0, v1=0, v2=-2 ** 31 - 1, v3=0, last=0), ValueError, "v2: -2147483649 is outside"),
    (dict(first=-1, v1=0, v2=0, v3=0, last=0), ValueError, "first: -1 is outside"),
    (dict(first=0, v1=0, v2=0, v3=0, last=0, tag=300), ValueError, "tag: 300"),
    (dict(first=0, v1=0, v2=0, v3=0), TypeError, "missing keyword argument 'last'"),
    (dict(first=0, v1=0, v2=0, v3=0, last=0, speed=1), TypeError, "unexpected keyword argument 'speed'"),
    (dict(first=0, v1=1.5, v2=0, v3=0, last=0), TypeError, "v1 must be an int"),
    (dict(first=True, v1=0, v2=0, v3=0, last=0), TypeError, "first must be an int"),
])
def test_refused_values_name_the_field_and_send_nothing(kwargs, exc, text):
    rec = Recorder()
    motion = DEVICE_CLASSES["motion"](rec, 1)
    with pytest.raises(exc, match=text.replace("(", r"\(")):
        motion.set_dir(**kwargs)
    assert rec.sent == []


def test_stubs_describe_every_generated_class_and_method():
    import ast
    import roverlink
    from roverlink.devices import method_name
    pkg = os.path.dirname(roverlink.__file__)
    stubs = {}
    for name in ("events.pyi", "devices.pyi"):
        tree = ast.parse(open(os.path.join(pkg, name)).read())
        for node in tree.body:
            if isinstance(node, ast.ClassDef):
                stubs[node.name] = {n.name for n in node.body if isinstance(n, ast.FunctionDef)}
    for cls in events.message_classes():
        assert set(cls._fields) | {"tag", "__new__"} == stubs[cls.__name__]
    for dev in events.DESCRIPTION:
        cls = DEVICE_CLASSES[dev["name"]]
        assert stubs[cls.__name__] == {method_name(r["name"]) for r in dev["requests"]}


def test_events_made_by_hand_equal_decoded_ones():
    decoded = events.decode("sonar", 1, bytes.fromhex("00000000 00000003 000190 0fffff"), tag=4)
    made = events.SonarUpdateRpl(tag=4, retval=0, time_stamp=3, readings=[(0, 400), (15, 65535)])
    assert made == decoded and hash(made) == hash(decoded)
    assert events.SonarUpdateRpl(4, 0, 3, [(0, 400), (15, 65535)]) == decoded
    lcd = events.SystemLcdDumpRpl(tag=1, time_stamp=2, value=3, text="\xe9A")
    assert lcd.text == "\xe9A" and lcd.tag == 1
    lost = events.LineLost(reason="end of file")
    assert lost.tag is None and lost.reason == "end of file" and lost.kind == "link"
    und = events.Undecoded(tag=1, device="motion", opcode=8, payload=b"\x00")
    assert und.device == "motion" and und.payload == b"\x00"


@pytest.mark.parametrize("make,exc", [
    (lambda: events.MotionSetDirRpl(tag=1, retval=0, time_stamp=2), TypeError),
    (lambda: events.MotionSetDirRpl(tag=1, retval=0, time_stamp=2, value=3, speed=4), TypeError),
    (lambda: events.MotionSetDirRpl(tag=300, retval=0, time_stamp=2, value=3), ValueError),
    (lambda: events.SonarUpdateRpl(tag=0, retval=0, time_stamp=0, readings=[(0, 70000)]), ValueError),
    (lambda: events.SystemLcdDumpRpl(tag=0, time_stamp=0, value=0, text="\u20ac"), UnicodeError),
    (lambda: events.Refused(reason="bad"), ValueError),
    (lambda: events.Undecoded(tag=0, device="wheels", opcode=0, payload=b""), ValueError),
])
def test_events_made_by_hand_refuse_what_does_not_fit(make, exc):
    with pytest.raises(exc):
        make()
