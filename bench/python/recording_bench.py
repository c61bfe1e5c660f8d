"""Reading a long recording into columns in Python: roverlink.recording
(decoded in the extension module) against the plain-Python reader of
recording_plain.py, on the same MCAP file. Prints bench rows.

    python3 recording_bench.py FILE PACKETS [--smoke]
"""

import os
import statistics
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import roverlink  # noqa: E402
from recording_plain import read_columns  # noqa: E402


def timed(fn):
    t = time.perf_counter()
    out = fn()
    return time.perf_counter() - t, out


def main():
    path, packets = sys.argv[1], int(sys.argv[2])
    smoke = "--smoke" in sys.argv
    reps = 1 if smoke else 5
    native = []
    for _ in range(reps):
        t, cols = timed(lambda: roverlink.recording.read(path).to_columns())
        native.append(t)
    rows = sum(len(c["tag"]) for name, c in cols.items() if name.count("/") == 1)
    if rows != packets:
        raise SystemExit("recording_bench: %d rows for %d packets" % (rows, packets))
    t_plain, plain = timed(lambda: read_columns(path))
    if sum(len(c["tag"]) for c in plain.values()) != packets:
        raise SystemExit("recording_bench: the plain reader found another number of messages")
    med = statistics.median(native)
    what = "%.1f M packets" % (packets / 1e6) if packets >= 1e6 else "%d packets" % packets
    judged = not smoke

    def verdict(ok):
        return ("met" if ok else "missed") if judged else ""

    print("row\tPython: a recording of %s (%.0f MB) into columns, roverlink.recording\t%.2f s\t< 2 s\t%s"
          % (what, os.path.getsize(path) / 1e6, med, verdict(med < 2.0 or packets < 1e6)))
    print("row\tPython: the same file, a plain-Python reader\t%.1f s\t\t" % t_plain)
    print("row\tPython: recording into columns, roverlink.recording vs plain Python\t%.0fx\t>= 20x\t%s"
          % (t_plain / med, verdict(t_plain / med >= 20)))


if __name__ == "__main__":
    main()
