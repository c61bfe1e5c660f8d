"""The camera and the command-byte link against their simulators. Both
clients are one per process, so each scenario runs in an interpreter of its
own."""

import errno

import pytest

PAN_TILT_CASES = [
    # angles, the frame's pan and tilt fields, the position reported afterwards
    ((100, 1671), "37 46 43 45 38 30 33 32", (-100, 100)),
    ((0, 1571), "38 30 30 30 38 30 30 30", (0, 0)),
    ((1000, 3000), "37 45 30 43 38 32 43 41", (-1000, 1428)),
]


@pytest.mark.parametrize("angles,fields,position", PAN_TILT_CASES)
def test_camera_start_pan_tilt_and_position(isolated, angles, fields, position):
    out, _ = isolated("""
        import json, roverlink, time
        with roverlink.sim.Camera(speed=4000) as sim:
            with roverlink.Camera(sim.path) as cam:
                cam.pan_tilt(%d, %d)
                taken = cam.wait_ready(5)
                done = cam.wait_done(10)
                end = time.monotonic() + 5  # the frame taken may still be on its way
                while time.monotonic() < end and not any(f.data[4] == 0x62 for f in sim.frames()):
                    time.sleep(0.01)
                print(json.dumps({"taken": taken, "done": done,
                                  "position": cam.position(), "is_done": cam.done(),
                                  "frames": [f.data.hex(" ") for f in sim.frames()]}))
    """ % angles)
    assert out["frames"][:2] == ["ff 30 30 00 90 30 ef", "ff 30 30 00 a5 33 ef"]
    assert out["taken"] and out["done"] and out["is_done"]
    assert "ff 30 30 00 62 %s ef" % fields.lower() in out["frames"]
    assert tuple(out["position"]) == position


def test_camera_home_goes_out_and_error_reply_resends_it(isolated):
    out, err = isolated("""
        import json, roverlink
        with roverlink.sim.Camera() as sim:
            with roverlink.Camera(sim.path) as cam:
                sim.queue_faults(["error"], code=0x57)
                cam.home()
                cam.wait_ready(5)
                sim.wait_frames(len(sim.frames()) + 2, 5)
                sent = [f.data.hex(" ") for f in sim.frames()]
                print(json.dumps(sent[sent.index("ff 30 30 00 57 ef"):]))
    """)
    home = "ff 30 30 00 57 ef"
    assert out[:2] == [home, home]  # answered with an error, sent again
    assert "PTZ error:  resending command.  Error hexPrint:   FE 30 30 31 30 EF\n" in err


@pytest.mark.parametrize("call,field", [
    ("cam.pan_tilt(40000, 0)", "pan"),
    ("cam.pan_tilt(0, -32769)", "tilt"),
])
def test_camera_refuses_angles_naming_them_and_sends_nothing(isolated, call, field):
    out, _ = isolated("""
        import json, roverlink, time
        with roverlink.sim.Camera() as sim:
            with roverlink.Camera(sim.path) as cam:
                try:
                    %s
                    msg = None
                except ValueError as e:
                    msg = str(e)
                time.sleep(0.3)
                codes = sorted({f.data[4] for f in sim.frames()})
                print(json.dumps({"msg": msg, "codes": codes, "ready": cam.ready()}))
    """ % call)
    assert out["msg"].startswith(field + ":")
    assert 0x62 not in out["codes"] and out["ready"]


def test_one_client_of_each_kind_per_process(isolated):
    out, _ = isolated("""
        import json, roverlink
        res = {}
        with roverlink.sim.Camera() as cs, roverlink.sim.CommandDevice() as cd:
            cam = roverlink.Camera(cs.path)
            link = roverlink.CommandLink(cd.path)
            for name, make in (("camera", lambda: roverlink.Camera(cs.path)),
                               ("command", lambda: roverlink.CommandLink(cd.path))):
                try:
                    make()
                    res[name] = "opened twice"
                except RuntimeError as e:
                    res[name] = str(e)
            cam.close(); link.close()
            try:
                cam.position()
            except ValueError as e:
                res["closed"] = str(e)
            # the library keeps the client: the same path is taken again, another is not
            again = roverlink.Camera(cs.path)
            res["again"] = again.ready() in (True, False)
            again.close()
            with roverlink.sim.Camera() as other:
                try:
                    roverlink.Camera(other.path)
                    res["other"] = "opened"
                except RuntimeError as e:
                    res["other"] = str(e)
        print(json.dumps(res))
    """)
    assert out["camera"].startswith("one camera per process")
    assert out["command"].startswith("one command-byte link per process")
    assert out["closed"] == "Camera is closed"
    assert out["again"] is True
    assert out["other"].startswith("one camera per process")


@pytest.mark.parametrize("kind", ["Camera", "CommandLink"])
@pytest.mark.parametrize("path,code", [
    ("/nonexistent/ttyS9", errno.ENOENT),
    ("/dev/null", errno.ENOTTY),
])
def test_a_line_that_cannot_be_set_up_raises_oserror_and_the_process_goes_on(
        isolated, kind, path, code):
    out, _ = isolated("""
        import json, roverlink
        res = []
        for _ in range(2):  # a failed start leaves the client free to try again
            try:
                roverlink.%s(%r)
            except OSError as e:
                res.append([e.errno, e.strerror, e.filename])
        print(json.dumps(res))
    """ % (kind, path))
    import os
    assert out == [[code, os.strerror(code), path]] * 2


def test_command_link_sends_bytes_exactly(isolated):
    out, err = isolated("""
        import json, roverlink
        with roverlink.sim.CommandDevice() as dev:
            with roverlink.CommandLink(dev.path) as link:
                got = []
                for cmd in ("r", b"f", 0x81, 255):
                    link.send(cmd)
                    got.append(link.wait(5))
                dev.wait_bytes(4, 5)
                print(json.dumps({"waits": got, "bytes": dev.received().hex(),
                                  "ready": link.ready()}))
    """)
    assert out == {"waits": [True] * 4, "bytes": "726681ff", "ready": True}
    assert err.count("Sending r.\n") == 1 and "Sending f.\n" in err and "Sending \\x81.\n" in err


@pytest.mark.parametrize("cmd,exc", [
    (0, ValueError), (256, ValueError), (-1, ValueError), ("ab", ValueError), ("", ValueError),
    ("\u0100", ValueError), (b"xy", ValueError), (1.5, TypeError), (True, TypeError),
])
def test_command_link_refuses_what_is_not_one_command(isolated, cmd, exc):
    out, _ = isolated("""
        import json, roverlink, time
        with roverlink.sim.CommandDevice() as dev:
            with roverlink.CommandLink(dev.path) as link:
                try:
                    link.send(%r)
                    res = "sent"
                except %s as e:
                    res = str(e)
                time.sleep(0.3)
                print(json.dumps({"res": res, "bytes": dev.received().hex(),
                                  "ready": link.ready()}))
    """ % (cmd, exc.__name__))
    assert out["res"].startswith("command:")
    assert out["bytes"] == "" and out["ready"]


def test_waits_sleep_and_time_out(isolated):
    # a camera that never answers: the frame is taken, the camera never gets there
    out, _ = isolated("""
        import json, resource, roverlink, time
        with roverlink.sim.Camera() as sim:
            with roverlink.Camera(sim.path) as cam:
                sim.fault = "silent"
                cam.pan_tilt(1000, 2000)
                t0 = time.monotonic(); c0 = time.process_time()
                done = cam.wait_done(1.0)
                wall = time.monotonic() - t0; cpu = time.process_time() - c0
                print(json.dumps({"done": done, "wall": wall, "cpu": cpu}))
    """)
    assert out["done"] is False
    assert out["wall"] >= 0.9
    assert out["cpu"] < 0.5 * out["wall"]  # generous: a spinning wait would use all of it
