#!/usr/bin/env python3
"""Print every event that comes from the robot's controller, one line each.

    read_loop.py [--line PATH] [--baud N] [--seconds S] [--sim]

--sim runs against the simulated controller (which then sends a report of
each kind every few replies). Ends on Ctrl-C, SIGTERM or after --seconds
with a summary of the read loop's counters. Exit status 0; 1 when the line
cannot be opened; 2 on bad usage.
"""

import argparse
import signal
import sys
import time

import roverlink


def main(argv=None):
    ap = argparse.ArgumentParser(description="Print every event from the robot's controller.")
    ap.add_argument("--line", default="/dev/ttyUSB0", help="controller line (default %(default)s)")
    ap.add_argument("--baud", type=int, default=115200, help="line speed (default %(default)s)")
    ap.add_argument("--seconds", type=float, default=0, help="stop after this long (0: never)")
    ap.add_argument("--sim", action="store_true", help="run against the simulated controller")
    args = ap.parse_args(argv)
    if args.seconds < 0:
        ap.error("--seconds: must not be negative")

    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append("SIGTERM"))
    controller = roverlink.sim.Controller() if args.sim else None
    path = controller.path if controller else args.line
    try:
        robot = roverlink.Robot(path, baud=args.baud)
    except (OSError, ValueError) as e:
        print("read_loop: cannot open the controller line: %s" % e, file=sys.stderr)
        return 1
    end = time.monotonic() + args.seconds if args.seconds else None
    with robot:
        if controller:
            controller.report_every(2)
        tag = 0
        try:
            while not stop and (end is None or time.monotonic() < end):
                if controller:  # keep the simulator talking
                    tag = (tag + 1) & 0xFF
                    robot.motion.get_system(value=0, tag=tag)
                    robot.sonar.update(value=0, tag=tag)
                for ev in robot.poll(0.5):
                    print(ev, flush=True)
        except KeyboardInterrupt:
            pass
        except ConnectionError as e:
            print("read_loop: %s" % e, file=sys.stderr)
        c = robot.counts()
        print("read_loop: %d packets, %d raw bytes, %d refused, %d lines lost, %d reconnects"
              % (c["packets"], c["raw_bytes"], c["refused"], c["lines_lost"], c["reconnects"]),
              file=sys.stderr)
    if controller:
        controller.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
