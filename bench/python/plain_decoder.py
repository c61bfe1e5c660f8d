"""A controller-stream decoder in plain Python, written from the wire
format alone: what a robot developer would write without the package.
Frames are 1b 02 ... 1b 03, with 1b 00 standing for a data byte 1b, the
pair 1b 01 dropped (it follows every data byte 7c) and other pairs
ignored; a frame is address, tag, opcode, length, payload, XOR checksum.
Payloads are unpacked with struct by (port, opcode) into dicts."""

import struct

ESC, START, END, DROP = 0x1B, 0x02, 0x03, 0x01

_STAMP = (">ii", ("retval", "timeStamp"))
_STATE = (">iiBiiii", ("retval", "timeStamp", "value", "first", "second", "third", "fourth"))

# (port, opcode) -> (name, struct format, field names); readings and LCD text by hand
LAYOUTS = {
    (1, 0): ("getSystemRpl",) + _STATE, (1, 1): ("getModelRpl",) + _STATE,
    (1, 2): ("getTargetRpl",) + _STATE, (1, 33): ("systemRpt",) + _STATE,
    (1, 7): ("setDirRpl", ">iiB", ("retval", "timeStamp", "value")),
    (1, 10): ("setDefaultsRpl",) + _STAMP, (1, 11): ("brakeSetRpl",) + _STAMP,
    (1, 12): ("brakeReleaseRpl",) + _STAMP, (1, 34): ("setSystemRptRpl",) + _STAMP,
    (2, 0): ("stateRpl", ">iiiB", ("timeStamp", "first", "second", "value")),
    (3, 0): ("rptRpl",) + _STAMP,
    (4, 0): ("rptRpl",) + _STAMP, (4, 4): ("setRpl",) + _STAMP,
    (4, 2): ("updateRpl", ">iii", ("retval", "timeStamp", "value")),
    (4, 1): ("rpt", ">iBBB", ("timeStamp", "first", "second", "third")),
    (4, 3): ("update", ">iBBB", ("timeStamp", "first", "second", "third")),
    (5, 1): ("statusRpl", ">iiB", ("timeStamp", "value", "byteValue")),
}
READINGS = {(3, 1): "updateRpl", (3, 2): "sonarRpt"}


def decode_payload(address, tag, opcode, payload):
    key = (address, opcode)
    layout = LAYOUTS.get(key)
    if layout is not None:
        name, fmt, names = layout
        if len(payload) < struct.calcsize(fmt):
            return None
        msg = dict(zip(names, struct.unpack_from(fmt, payload)))
    elif key in READINGS:
        if len(payload) < 8:
            return None
        name = READINGS[key]
        retval, stamp = struct.unpack_from(">ii", payload)
        readings = [struct.unpack_from(">BH", payload, at) for at in range(8, len(payload) - 2, 3)]
        msg = {"retval": retval, "timeStamp": stamp, "readings": readings}
    elif key == (5, 0):
        if len(payload) < 6:
            return None
        name = "lcdDumpRpl"
        stamp, value, count = struct.unpack_from(">iBB", payload)
        if 6 + count > len(payload):
            return None
        msg = {"timeStamp": stamp, "value": value,
               "text": payload[6:6 + count].decode("latin-1")}
    else:
        return None
    msg["name"] = name
    msg["tag"] = tag
    return msg


class PlainDecoder:
    def __init__(self):
        self.escape = False
        self.in_frame = False
        self.frame = bytearray()

    def feed(self, data):
        """The messages decoded from data (dicts), in order."""
        out = []
        frame = self.frame
        for b in data:
            if self.escape:
                self.escape = False
                if b == 0:
                    if self.in_frame and len(frame) < 300:
                        frame.append(ESC)
                elif b == START:
                    self.in_frame = True
                    frame.clear()
                elif b == END and self.in_frame:
                    self.in_frame = False
                    msg = self._frame_done(frame)
                    if msg is not None:
                        out.append(msg)
                continue
            if b == ESC:
                self.escape = True
            elif self.in_frame and len(frame) < 300:
                frame.append(b)
        return out

    @staticmethod
    def _frame_done(frame):
        if len(frame) < 5 or frame[3] + 5 != len(frame):
            return None
        x = 0
        for b in frame:
            x ^= b
        if x != 0:
            return None
        return decode_payload(frame[0], frame[1], frame[2], bytes(frame[4:-1]))
