"""An MCAP line recording read into columns in plain Python, as a robot
developer would without the package: the footer, the summary (channels,
chunk indexes), each chunk's message index of /controller/rx, the messages
it points at, and their frames through the plain-Python decoder of
plain_decoder.py; one dict of lists per message name."""

import struct

from plain_decoder import PlainDecoder

MAGIC = b"\x89MCAP0\r\n"


def _string(buf, at):
    (n,) = struct.unpack_from("<I", buf, at)
    return buf[at + 4:at + 4 + n].decode(), at + 4 + n


def read_columns(path):
    with open(path, "rb") as f:
        buf = f.read()
    if buf[:8] != MAGIC or buf[-8:] != MAGIC:
        raise ValueError("not an MCAP file")
    footer = len(buf) - 8 - 29
    summary_start, offsets_start, _ = struct.unpack_from("<QQI", buf, footer + 9)
    end = offsets_start or footer
    channels, chunks = {}, []
    at = summary_start
    while at < end:
        op, length = struct.unpack_from("<BQ", buf, at)
        body = at + 9
        if op == 0x04:
            cid, _schema = struct.unpack_from("<HH", buf, body)
            topic, _ = _string(buf, body + 4)
            channels[topic] = cid
        elif op == 0x08:
            start, stop, chunk_at, chunk_len, map_len = struct.unpack_from("<QQQQI", buf, body)
            offsets = {}
            p = body + 36
            for _ in range(map_len // 10):
                cid, off = struct.unpack_from("<HQ", buf, p)
                offsets[cid] = off
                p += 10
            chunks.append((chunk_at, offsets))
        at = body + length
    rx = channels["/controller/rx"]
    columns = {}
    decoder = PlainDecoder()
    for chunk_at, offsets in chunks:
        if rx not in offsets:
            continue
        # the chunk's records: after its times, sizes, CRC and empty compression name
        p = chunk_at + 9 + 8 + 8 + 8 + 4
        (clen,) = struct.unpack_from("<I", buf, p)
        records = p + 4 + clen + 8
        index = offsets[rx]
        (n,) = struct.unpack_from("<I", buf, index + 9 + 2)
        entries = sorted(struct.unpack_from("<%dQ" % (n // 8), buf, index + 9 + 6)[1::2])
        for off in entries:
            m = records + off
            (length,) = struct.unpack_from("<Q", buf, m + 1)
            (log_time,) = struct.unpack_from("<Q", buf, m + 9 + 6)
            for msg in decoder.feed(buf[m + 9 + 22:m + 9 + length]):
                table = columns.setdefault(msg.pop("name"), {"log_time": []})
                table["log_time"].append(log_time)
                for k, v in msg.items():
                    table.setdefault(k, []).append(v)
    return columns
