"""Events per second decoded and delivered to Python: the package (the
library's decoder and the host's dispatch, events made in C++) against a
plain-Python decoder of the same stream, side by side in one run, rounds
interleaved (the package's fields become Python objects when read, so it is
also measured with every field read); and the latency of one report from the simulated controller's
line to an event in Python.

    events_bench.py [--smoke]

Prints name=value lines and 'row' lines for bench/run's table."""

import os
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import roverlink  # noqa: E402
from plain_decoder import PlainDecoder  # noqa: E402
from roverlink import sim  # noqa: E402

SMOKE = "--smoke" in sys.argv[1:]
FRAMES = 2000 if SMOKE else 60000
ROUNDS = 1 if SMOKE else 7
LATENCY_SAMPLES = 20 if SMOKE else 400
GOAL = 20.0


def stream(n):
    """n frames of the controller's usual traffic, as line bytes."""
    sonar = b"".join(bytes([k]) + (400 + 150 * k).to_bytes(2, "big") for k in range(16))
    kinds = [
        (1, 7, bytes.fromhex("00000000 00000003 02")),                         # setDirRpl
        (1, 33, bytes.fromhex("00000000 00000004 01 00005dc0 0000013b 00000000 00000007")),
        (3, 2, bytes.fromhex("00000000 00000005") + sonar),                   # sonarRpt
        (4, 1, bytes.fromhex("00000006 5a 01 ff")),                           # dio rpt
        (5, 0, bytes.fromhex("00000007 01 11") + b"BASE READY  24.0V"),       # lcdDumpRpl
        (2, 0, bytes.fromhex("00000008 ffffff88 00000154 05")),               # stateRpl
    ]
    parts = []
    for i in range(n):
        address, opcode, payload = kinds[i % len(kinds)]
        parts.append(sim.encode_frame(address, i & 0xFF, opcode, payload))
    return b"".join(parts)


# The stream is read from a file, so that both sides are bound by their own
# work rather than by a line's speed: the package through Robot.from_fd (the
# end of the file is a line that hangs up), the plain decoder with os.read.

def run_package(path, n, read_fields):
    fd = os.open(path, os.O_RDONLY)
    try:
        robot = roverlink.Robot.from_fd(fd)
    finally:
        os.close(fd)
    got = 0
    last = None
    t0 = time.perf_counter()
    with robot:
        while True:
            try:
                events = robot.poll(1.0)
            except ConnectionError:  # the end of the stream
                break
            if read_fields:
                for ev in events:
                    tuple(ev)
            got += len(events)
            last = events[-1] if events else last
    elapsed = time.perf_counter() - t0
    assert isinstance(last, roverlink.LineLost)
    got -= 1
    assert got == n, "package decoded %d of %d" % (got, n)
    return n / elapsed


def run_plain(path, n):
    dec = PlainDecoder()
    got = 0
    t0 = time.perf_counter()
    fd = os.open(path, os.O_RDONLY)
    try:
        while True:
            chunk = os.read(fd, 4096)
            if not chunk:
                break
            got += len(dec.feed(chunk))
    finally:
        os.close(fd)
    elapsed = time.perf_counter() - t0
    assert got == n, "plain decoder decoded %d of %d" % (got, n)
    return n / elapsed


def latency(samples):
    out = []
    with sim.Controller() as ctl, roverlink.Robot(ctl.path, ports=ctl.ports) as robot:
        for _ in range(samples):
            robot.poll(0)
            t0 = time.perf_counter()
            ctl.send_system_report(tag=1)
            while True:
                evs = robot.poll(1.0)
                if any(ev.name == "systemRpt" for ev in evs):
                    break
            out.append(time.perf_counter() - t0)
    return out


def main():
    data = stream(FRAMES)
    pkg, full, plain = [], [], []
    with tempfile.NamedTemporaryFile(prefix="roverlink-stream-") as f:
        f.write(data)
        f.flush()
        for _ in range(ROUNDS):
            pkg.append(run_package(f.name, FRAMES, False))
            full.append(run_package(f.name, FRAMES, True))
            plain.append(run_plain(f.name, FRAMES))
    p, pf, q = statistics.median(pkg), statistics.median(full), statistics.median(plain)
    ratio, ratio_full = p / q, pf / q
    lat = sorted(latency(LATENCY_SAMPLES))
    p50 = lat[len(lat) // 2] * 1e6
    p99 = lat[min(len(lat) - 1, int(len(lat) * 0.99))] * 1e6
    print("python_events_per_s=%.0f" % p)
    print("python_plain_events_per_s=%.0f" % q)
    print("python_events_fields_read_per_s=%.0f" % pf)
    print("python_ratio=%.2f" % ratio)
    print("python_ratio_fields_read=%.2f" % ratio_full)
    print("python_latency_p50_us=%.1f" % p50)
    print("python_latency_p99_us=%.1f" % p99)
    row("Python: events per second to Python, package / package with every field read / "
        "plain-Python decoder (median of %d)" % ROUNDS, "%.3g / %.3g / %.3g" % (p, pf, q))
    row("Python: package vs plain-Python decoder, same stream", "%.1f x" % ratio,
        ">= %g x" % GOAL, "" if SMOKE else ("met" if ratio >= GOAL else "missed"))
    row("Python: package with every field read vs plain-Python decoder", "%.1f x" % ratio_full)
    row("Python: report latency, simulated controller's line to event (p50 / p99)",
        "%.0f / %.0f us" % (p50, p99))


def row(figure, measured, goal="reported", verdict=""):
    print("\t".join(["row", figure, measured, goal, verdict]))


if __name__ == "__main__":
    main()
