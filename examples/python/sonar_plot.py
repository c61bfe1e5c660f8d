#!/usr/bin/env python3
"""Ask for the sixteen sonar readings and draw them around the robot as a
PNG (matplotlib).

    sonar_plot.py [--line PATH] [--out FILE] [--timeout S] [--sim]

The sonars are taken as evenly spaced around the robot, sonar 0 ahead,
counting anticlockwise; a reading of 65535 (no echo) is drawn as a hollow
mark at the plot's edge. Exit status 0 when the picture was written; 1 when
the line cannot be opened or no reading came within --timeout; 2 on bad
usage.
"""

import argparse
import math
import sys

import roverlink

NO_ECHO = 65535


def plot(readings, out):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    values = dict(readings)
    seen = [v for v in values.values() if v != NO_ECHO]
    edge = max(seen) * 1.15 if seen else 1000
    fig = plt.figure(figsize=(6, 6))
    ax = fig.add_subplot(projection="polar")
    ax.set_theta_zero_location("N")
    for k in range(16):
        angle = 2 * math.pi * k / 16
        v = values.get(k)
        if v is None:
            continue
        if v == NO_ECHO:
            ax.plot([angle], [edge], marker="o", markerfacecolor="none", color="grey")
        else:
            ax.plot([angle, angle], [0, v], color="tab:blue")
            ax.plot([angle], [v], marker="o", color="tab:blue")
        ax.annotate(str(k), (angle, edge * 1.07), ha="center", va="center", fontsize=8)
    ax.set_rmax(edge * 1.12)
    ax.set_title("Sonar readings (hollow: no echo)")
    fig.savefig(out, dpi=100)
    plt.close(fig)


def main(argv=None):
    ap = argparse.ArgumentParser(description="Draw the sixteen sonar readings as a PNG.")
    ap.add_argument("--line", default="/dev/ttyUSB0", help="controller line (default %(default)s)")
    ap.add_argument("--out", default="sonar.png", help="picture to write (default %(default)s)")
    ap.add_argument("--timeout", type=float, default=3.0, help="wait for the readings this long")
    ap.add_argument("--sim", action="store_true", help="run against the simulated controller")
    args = ap.parse_args(argv)

    controller = roverlink.sim.Controller() if args.sim else None
    try:
        robot = roverlink.Robot(controller.path if controller else args.line)
    except OSError as e:
        print("sonar_plot: cannot open the controller line: %s" % e, file=sys.stderr)
        return 1
    with robot:
        robot.sonar.update(value=0, tag=1)  # mask 0: all sixteen
        try:
            reply = robot.wait_for("sonar.updateRpl", timeout=args.timeout)
        except TimeoutError as e:
            print("sonar_plot: %s" % e, file=sys.stderr)
            return 1
    if controller:
        controller.close()
    plot(reply.readings, args.out)
    print("sonar_plot: %d readings written to %s" % (len(reply.readings), args.out))
    return 0


if __name__ == "__main__":
    sys.exit(main())
