"""Robot against the simulated controller: every request byte for byte,
every reply and report as typed events, the link's own events, errors,
line loss and return, threads, and a leak check."""

import errno
import gc
import os
import struct
import threading
import time

import pytest

import roverlink
from roverlink import events, sim
from roverlink.devices import method_name

PACK = {"u8": ">B", "u16": ">H", "i32": ">i"}


def sample(kind, i):
    return {"u8": 0x1b if i == 0 else 0x7c + i, "u16": 0x1b1b, "i32": -0x7c7c7c7c + i}[kind]


def request_cases():
    for dev in events.DESCRIPTION:
        for r in dev["requests"]:
            yield pytest.param(dev["name"], r, id="%s.%s" % (dev["name"], r["name"]))


# What the simulated controller answers to each request: the reply's class
# (None: not decoded, an Undecoded event) and fields, given the request's values.
def expected_reply(device, request, values, timestamp):
    name = request["name"]
    if device == "motion":
        if name in ("getSystemReq",):
            return "MotionGetSystemRpl", dict(retval=0, time_stamp=timestamp, value=values["value"],
                                              first=24000, second=315, third=0, fourth=7)
        if name == "getModelReq":
            return "MotionGetModelRpl", dict(retval=0, time_stamp=timestamp, value=values["value"],
                                             first=2, second=1, third=4, fourth=1000)
        if name == "setDirReq":
            return "MotionSetDirRpl", dict(retval=0, time_stamp=timestamp, value=values["first"])
        if name == "setPosReq":
            return None, None
    return "any", None


@pytest.mark.parametrize("device,request_info", request_cases())
def test_every_request_goes_out_byte_for_byte_and_its_reply_comes_back(
        controller, robot, device, request_info):
    fields = request_info["fields"]
    values = {events.snake_case(f[0]): sample(f[1], i) for i, f in enumerate(fields)}
    payload = b"".join(struct.pack(PACK[f[1]], values[events.snake_case(f[0])]) for f in fields)
    method = getattr(getattr(robot, device), method_name(request_info["name"]))
    assert method(tag=0x7c, **values) == len(payload)
    assert controller.wait_requests(1, 5)
    assert controller.requests() == [sim.Frame(controller.ports[device], 0x7c,
                                               request_info["opcode"], payload)]
    # the simulator answers every request; its reply reaches Python as an event
    deadline = time.monotonic() + 5
    got = []
    while not got and time.monotonic() < deadline:
        got = [e for e in robot.poll(0.5) if e.tag == 0x7c]
    assert len(got) == 1
    ev = got[0]
    cls, fields_expected = expected_reply(device, request_info, values, 1)
    if cls is None:
        assert isinstance(ev, roverlink.events.Undecoded)
        assert (ev.device, ev.opcode) == (device, request_info["opcode"])
    else:
        assert isinstance(ev, roverlink.Message) and ev.kind == "reply"
        assert ev.device == device and ev.opcode == request_info["opcode"]
        if cls != "any":
            assert type(ev).__name__ == cls and ev.fields == fields_expected


def test_set_dir_worked_example(controller, robot):
    assert robot.motion.set_dir(tag=7, first=2, v1=1, v2=-1, v3=258, last=9) == 14
    assert controller.wait_requests(1, 5)
    assert controller.requests()[0].payload == bytes.fromhex("02 00000001 ffffffff 00000102 09")
    assert robot.send("motion", "setDirReq", tag=8, first=3, v1=0, v2=0, v3=0, last=0) == 14
    assert robot.send("motion", "set_dir", tag=9, first=4, v1=0, v2=0, v3=0, last=0) == 14
    assert controller.wait_requests(3, 5)
    assert [f.tag for f in controller.requests()] == [7, 8, 9]


SONAR = [(k, 400 + 150 * k) for k in range(15)] + [(15, 65535)]
REPORTS = [
    ("send_system_report", "MotionSystemRpt",
     dict(retval=0, time_stamp=1, value=1, first=24000, second=315, third=0, fourth=7)),
    ("send_sonar_report", "SonarSonarRpt", dict(retval=0, time_stamp=1, readings=SONAR)),
    ("send_dio_report", "DioRpt", dict(time_stamp=1, first=0x5a, second=0x01, third=0xff)),
    ("send_dio_update_report", "DioUpdate", dict(time_stamp=1, first=0, second=0, third=0)),
]


@pytest.mark.parametrize("send,cls,fields", REPORTS, ids=[r[1] for r in REPORTS])
def test_reports_arrive_as_typed_events(controller, robot, send, cls, fields):
    getattr(controller, send)(tag=5)
    ev = robot.wait_for(getattr(events, cls).name, timeout=5)
    assert type(ev).__name__ == cls and ev.kind == "report" and ev.tag == 5
    assert ev.fields == fields
    assert ev.as_dict()["device"] == ev.device


FRAMES = [
    # address, opcode, payload as sent, expected event class, fields
    (1, 7, "fffffffb 7fffffff 1b", "MotionSetDirRpl", dict(retval=-5, time_stamp=0x7fffffff, value=0x1b)),
    (3, 1, "00000000 00000002 007c7c 0f1b1b", "SonarUpdateRpl",
     dict(retval=0, time_stamp=2, readings=[(0, 0x7c7c), (15, 0x1b1b)])),
    (5, 0, "00000003 01 05 1b7c0041ff", "SystemLcdDumpRpl",
     dict(time_stamp=3, value=1, text="\x1b|\x00A\xff")),
    (2, 0, "00000004 80000000 ffffffff 00", "JoystickStateRpl",
     dict(time_stamp=4, first=-2 ** 31, second=-1, value=0)),
    (4, 2, "00000000 00000005 01020304", "DioUpdateRpl", dict(retval=0, time_stamp=5, value=0x01020304)),
]


@pytest.mark.parametrize("address,opcode,payload,cls,fields", FRAMES, ids=[f[3] for f in FRAMES])
def test_messages_through_the_line_byte_for_byte(controller, robot, address, opcode, payload, cls,
                                                 fields):
    controller.send_frame(address, 0x1b, opcode, bytes.fromhex(payload))
    ev = robot.wait_for(getattr(events, cls).name, timeout=5)
    assert type(ev).__name__ == cls and ev.tag == 0x1b and ev.fields == fields


def drain(robot, want, timeout=5):
    got = []
    deadline = time.monotonic() + timeout
    while len(got) < want and time.monotonic() < deadline:
        got += robot.poll(0.2)
    return got


def test_link_events_in_wire_order(controller, robot):
    controller.send_raw(b"\x41")
    controller.corrupt_next(1)
    controller.send_system_report()
    controller.send_frame(9, 3, 4, b"\x01\x02")   # no device at address 9
    controller.send_frame(1, 6, 8, b"")           # setPos reply: no decoder
    controller.send_dio_report(tag=2)
    got = drain(robot, 5)
    assert [type(e).__name__ for e in got] == ["RawByte", "Refused", "UnknownPacket", "Undecoded",
                                               "DioRpt"]
    assert got[0].byte == 0x41 and got[0].tag is None
    assert got[1].reason == "checksum"
    assert (got[2].tag, got[2].address, got[2].opcode, got[2].payload) == (3, 9, 4, b"\x01\x02")
    assert (got[3].tag, got[3].device, got[3].opcode, got[3].payload) == (6, "motion", 8, b"")
    c = robot.counts()
    assert (c["raw_bytes"], c["refused"], c["unknown_address"]) == (1, 1, 1)
    assert robot.link_stats()["refused_checksum"] == 1


def test_split_and_dropped_frames(controller, robot):
    controller.set_noise(split=1.0, seed=3)
    for tag in range(20):
        controller.send_dio_report(tag=tag)
    controller.drop_next(1)
    controller.send_sonar_report(tag=99)
    controller.send_dio_report(tag=100)
    got = drain(robot, 21)
    assert [e.tag for e in got] == list(range(20)) + [100]


def test_callbacks_by_name_device_and_for_all(controller, robot):
    seen = []
    robot.on("dio.rpt", lambda e: seen.append(("dio.rpt", e.tag)))
    robot.on("systemRpt", lambda e: seen.append(("systemRpt", e.tag)))
    every = robot.on("*", lambda e: seen.append(("*", e.name)))
    controller.send_dio_report(tag=1)
    controller.send_system_report(tag=2)
    controller.send_sonar_report(tag=3)
    drain(robot, 3)
    assert seen == [("dio.rpt", 1), ("*", "rpt"), ("systemRpt", 2), ("*", "systemRpt"),
                    ("*", "sonarRpt")]
    robot.off("*", every)
    seen.clear()
    controller.send_sonar_report(tag=4)
    drain(robot, 1)
    assert seen == []


def test_a_raising_callback_keeps_the_events(controller, robot):
    def boom(ev):
        raise RuntimeError("callback failed")
    robot.on("rpt", boom)
    controller.send_dio_report(tag=1)
    controller.send_dio_report(tag=2)
    with pytest.raises(RuntimeError, match="callback failed"):
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            robot.poll(0.2)
    robot.off("rpt", boom)
    assert [e.tag for e in drain(robot, 2)] == [1, 2]


def test_iteration_and_wait_for_keep_every_event(controller, robot):
    for tag in range(5):
        controller.send_dio_report(tag=tag)
    controller.send_system_report(tag=9)
    assert robot.wait_for("systemRpt", 5).tag == 9
    it = iter(robot)
    assert [next(it).tag for _ in range(5)] == list(range(5))


def test_wait_for_hands_out_events_already_received_first_and_in_order(controller, robot):
    # Both replies come before the first wait returns: the second wait finds
    # the one the first passed over.
    robot.motion.set_dir(tag=1, first=2, v1=0, v2=0, v3=0, last=0)
    robot.motion.brake_set(tag=2)
    assert robot.wait_for("brakeSetRpl", 5).tag == 2
    assert robot.wait_for("setDirRpl", 2).tag == 1
    assert robot.poll(0) == []

    # Waits and polls interleaved over reports sent in this order:
    # dio 10, 11, 12, system 13, dio 14, system 15, dio 16.
    for tag in (10, 11, 12):
        controller.send_dio_report(tag=tag)
    controller.send_system_report(tag=13)
    controller.send_dio_report(tag=14)
    controller.send_system_report(tag=15)
    controller.send_dio_report(tag=16)
    assert robot.wait_for("systemRpt", 5).tag == 13
    assert robot.wait_for("motion.systemRpt", 5).tag == 15
    assert robot.wait_for("dio.rpt", 0).tag == 10  # already received: no wait needed
    assert robot.wait_for("dio.rpt", 5).tag == 11
    rest = robot.poll(0)  # what the waits passed over, in order
    assert [e.tag for e in rest] == [12, 14, 16] or [e.tag for e in rest] == [12, 14]
    if len(rest) == 2:
        assert robot.wait_for("rpt", 5).tag == 16
    with pytest.raises(TimeoutError, match="no systemRpt within 0 s"):
        robot.wait_for("systemRpt", 0)

    # Iteration and wait_for take from the same events, each once.
    for tag in (20, 21, 22):
        controller.send_dio_report(tag=tag)
    controller.send_system_report(tag=23)
    assert robot.wait_for("systemRpt", 5).tag == 23
    it = iter(robot)
    assert next(it).tag == 20
    assert robot.wait_for("rpt", 0).tag == 21
    assert next(it).tag == 22
    assert robot.poll(0) == []


@pytest.mark.parametrize("make,exc,code", [
    (lambda: roverlink.Robot("/nonexistent/ttyUSB9"), FileNotFoundError, errno.ENOENT),
    (lambda: roverlink.Robot("/dev/null"), OSError, errno.ENOTTY),
    (lambda: roverlink.Robot.from_fd(987654), OSError, errno.EBADF),
])
def test_a_line_that_cannot_be_opened_raises_oserror(make, exc, code):
    with pytest.raises(exc) as info:
        make()
    assert info.value.errno == code and info.value.strerror == os.strerror(code)


@pytest.mark.parametrize("kwargs,text", [
    (dict(baud=12345), "baud"),
    (dict(ports={"wheels": 1}), "ports"),
    (dict(quiet_after=-1), "quiet_after"),
    (dict(write_timeout=-1), "write_timeout"),
])
def test_bad_settings_raise_valueerror(controller, kwargs, text):
    with pytest.raises(ValueError, match=text):
        roverlink.Robot(controller.path, **kwargs)


def test_refused_values_send_nothing(controller, robot):
    with pytest.raises(ValueError, match="^v1:"):
        robot.motion.set_dir(first=0, v1=2 ** 31, v2=0, v3=0, last=0)
    with pytest.raises(ValueError, match="^b2:"):
        robot.dio.set(b0=0, b1=0, b2=256, b3=0)
    with pytest.raises(ValueError, match="request"):
        robot.send("motion", "flyReq")
    robot.system.status(tag=1)
    assert controller.wait_requests(1, 5)
    time.sleep(0.1)
    assert [f.opcode for f in controller.requests()] == [1]


def test_with_closes_and_a_closed_robot_refuses(controller):
    with roverlink.Robot(controller.path) as robot:
        pass
    assert robot.closed
    for call in (lambda: robot.poll(0), lambda: robot.system.status(), robot.counts):
        with pytest.raises(ValueError, match="closed"):
            call()
    assert list(robot) == []
    with roverlink.Robot(controller.path) as again:  # the line was let go
        again.system.status(tag=3)
        assert again.wait_for("statusRpl", 5).tag == 3


def wait_event(robot, name, timeout=10):
    return robot.wait_for(name, timeout)


def test_line_lost_and_back_with_recovery():
    with sim.Controller(stable_path=True) as ctl, roverlink.Robot(ctl.path) as robot:
        robot.system.status(tag=1)
        assert wait_event(robot, "statusRpl").tag == 1
        ctl.hang_up()
        lost = wait_event(robot, "lineLost")
        assert lost.reason and not robot.line_up
        with pytest.raises(ConnectionError):
            robot.system.status(tag=2)
        t0 = time.process_time()
        assert robot.poll(0.5) == []  # away: poll sleeps
        assert time.process_time() - t0 < 0.25
        ctl.come_back()
        back = wait_event(robot, "lineBack")
        assert back.seconds_away > 0 and robot.line_up
        robot.system.status(tag=3)
        assert wait_event(robot, "statusRpl").tag == 3
        c = robot.counts()
        assert (c["lines_lost"], c["reconnects"]) == (1, 1)


def test_line_lost_without_recovery_ends_iteration():
    with sim.Controller() as ctl, roverlink.Robot(ctl.path, recover=False) as robot:
        ctl.send_dio_report(tag=4)
        assert wait_event(robot, "rpt").tag == 4
        ctl.hang_up()
        seen = list(robot)  # ends once the line is gone
        assert [type(e).__name__ for e in seen] == ["LineLost"]
        with pytest.raises(ConnectionError):
            robot.poll(0.1)


def test_threads_send_while_one_iterates(controller, robot):
    tags = list(range(64))
    replies = []
    done = threading.Event()

    def reader():
        for ev in robot:
            if ev.name == "statusRpl":
                replies.append(ev.tag)
                if len(replies) == len(tags):
                    done.set()
                    return

    def sender(mine):
        for t in mine:
            robot.system.status(tag=t)

    r = threading.Thread(target=reader)
    r.start()
    senders = [threading.Thread(target=sender, args=(tags[i::4],)) for i in range(4)]
    for s in senders:
        s.start()
    for s in senders:
        s.join()
    assert done.wait(10)
    r.join(5)
    assert sorted(replies) == tags


def test_two_threads_iterating_share_the_events(controller, robot):
    got = [[], []]
    stop = threading.Event()

    def take(i):
        while not stop.is_set():
            got[i].extend(e.tag for e in robot.poll(0.05))

    threads = [threading.Thread(target=take, args=(i,)) for i in range(2)]
    for t in threads:
        t.start()
    for tag in range(200):
        controller.send_dio_report(tag=tag)
    deadline = time.monotonic() + 10
    while len(got[0]) + len(got[1]) < 200 and time.monotonic() < deadline:
        time.sleep(0.01)
    stop.set()
    for t in threads:
        t.join()
    assert sorted(got[0] + got[1]) == list(range(200))  # each event once


def test_the_gil_is_released_while_polling(robot):
    ticks = []
    t = threading.Thread(target=lambda: robot.poll(0.5))
    t.start()
    end = time.monotonic() + 0.4
    while time.monotonic() < end:
        ticks.append(1)
    t.join()
    assert len(ticks) > 1000


def open_fds():
    return len(os.listdir("/proc/self/fd"))


def rss_kib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def test_many_robots_opened_and_closed_leave_descriptors_and_memory_flat(controller):
    def cycle(n):
        for i in range(n):
            with roverlink.Robot(controller.path) as r:
                r.system.status(tag=i & 0xFF)
                r.wait_for("statusRpl", 5)
        gc.collect()
    cycle(20)  # warm up
    fds, rss = open_fds(), rss_kib()
    cycle(300)
    assert open_fds() == fds
    assert rss_kib() - rss < 8 * 1024  # generous: a leak of a robot per cycle would show


def test_many_events_leave_memory_flat(controller, robot):
    def burst():
        for tag in range(200):
            controller.send_sonar_report(tag=tag)
        got = drain(robot, 200)
        assert len(got) == 200
        for ev in got:
            ev.readings, ev.as_dict()
    burst()
    rss = rss_kib()
    for _ in range(20):
        burst()
    gc.collect()
    assert rss_kib() - rss < 8 * 1024


def test_events_spare_the_collector(controller, robot):
    controller.send_sonar_report(tag=5)
    (ev,) = drain(robot, 1)
    made = roverlink.LineLost(reason="gone")
    # they hold no Python object: nothing for the collector to walk
    assert not gc.is_tracked(ev) and not gc.is_tracked(made)
    assert ev.tag == 5 and made.reason == "gone"


def test_close_from_another_thread_ends_a_waiting_iteration(controller):
    robot = roverlink.Robot(controller.path)
    seen = []
    t = threading.Thread(target=lambda: seen.extend(robot))
    t.start()
    time.sleep(0.2)
    robot.close()
    t.join(5)
    assert not t.is_alive() and seen == []


def test_ctrl_c_interrupts_a_poll_without_end(isolated):
    out, _ = isolated("""
        import json, os, signal, threading, time, roverlink
        with roverlink.sim.Controller() as ctl, roverlink.Robot(ctl.path) as robot:
            threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT)).start()
            t0 = time.monotonic()
            try:
                robot.poll(None)
                res = "returned"
            except KeyboardInterrupt:
                res = "interrupted"
            print(json.dumps({"res": res, "after": time.monotonic() - t0}))
    """)
    assert out["res"] == "interrupted" and out["after"] < 3


def message_cases():
    for dev in events.DESCRIPTION:
        for m in dev["messages"]:
            yield pytest.param(dev["name"], m, id="%s.%s" % (dev["name"], m["name"]))


@pytest.mark.parametrize("device,message", message_cases())
def test_every_message_through_the_line(controller, robot, device, message):
    payload, expected = b"", {}
    for i, (name, kind, width, signed) in enumerate(message["fields"]):
        py = events.snake_case(name)
        if kind == "readings":
            pairs = [(0x1b, 0x7c1b), (0x7c, 0)]
            payload += b"".join(struct.pack(">BH", s, v) for s, v in pairs)
            expected[py] = pairs
        elif kind == "text":
            payload += b"\x03\x1b|\xfe"
            expected[py] = "\x1b|\xfe"
        else:
            v = sample(kind, i)
            payload += struct.pack(PACK[kind], v)
            expected[py] = v
    controller.send_frame(controller.ports[device], 0x7c, message["opcode"], payload)
    ev = robot.wait_for("%s.%s" % (device, message["name"]), timeout=5)
    assert type(ev) is events.by_name(device, message["name"])
    assert ev.tag == 0x7c and ev.fields == expected
