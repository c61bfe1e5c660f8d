#!/usr/bin/env python3
"""Sweep the pan-tilt camera from side to side and print where it stands.

    camera_sweep.py [--line PATH] [--steps N] [--timeout S] [--sim]

Pans from -1500 to 1500 thousandths of a radian in --steps steps at tilt
1571 (level), waiting at each step until the camera reports it stands
there, then goes home. Exit status 0 when every step was reached; 1 when
the line cannot be opened or a step was not reached within --timeout; 2 on
bad usage.
"""

import argparse
import sys

import roverlink


def main(argv=None):
    ap = argparse.ArgumentParser(description="Sweep the pan-tilt camera from side to side.")
    ap.add_argument("--line", default=roverlink.CAMERA_PATH, help="camera line (default %(default)s)")
    ap.add_argument("--steps", type=int, default=5, help="positions of the sweep (at least 2)")
    ap.add_argument("--timeout", type=float, default=10.0, help="seconds to reach each position")
    ap.add_argument("--sim", action="store_true", help="run against the simulated camera")
    args = ap.parse_args(argv)
    if args.steps < 2:
        ap.error("--steps: at least 2")

    camera_sim = roverlink.sim.Camera(speed=2000) if args.sim else None
    try:
        cam = roverlink.Camera(camera_sim.path if camera_sim else args.line)
    except OSError as e:
        print("camera_sweep: cannot open the camera line: %s" % e, file=sys.stderr)
        return 1
    status = 0
    with cam:
        for i in range(args.steps):
            pan = -1500 + 3000 * i // (args.steps - 1)
            cam.pan_tilt(pan, 1571)
            reached = cam.wait_done(args.timeout)
            print("pan %5d: %s, position %s" % (pan, "reached" if reached else "NOT reached",
                                                 cam.position()), flush=True)
            if not reached:
                status = 1
                break
        cam.home()
        cam.wait_ready(args.timeout)
    if camera_sim:
        camera_sim.close()
    return status


if __name__ == "__main__":
    sys.exit(main())
