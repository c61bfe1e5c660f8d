"""roverlink.recording: recordings of roverd --record (text and MCAP) read
back as the live Robot's events, and as one table per message."""

import os
import shutil
import signal
import subprocess
import time

import pytest

import roverlink
from roverlink import events, recording
from roverlink.sim import encode_frame


def hexline(t, direction, data):
    return "%.6f %s %s" % (t, direction, " ".join("%02x" % b for b in data))




@pytest.fixture
def text_recording(tmp_path):
    """A text recording with one of each: a report, a raw byte, a packet for
    an address no device has, one a device cannot decode, a request (no
    event), and the notes of a line lost and back and a refused frame."""
    dio = encode_frame(4, 0, 0x01, bytes.fromhex("00000003 5a 01 ff".replace(" ", "")))
    unknown = encode_frame(9, 3, 0x11, b"\x01\x02")
    short = encode_frame(1, 5, 0x07, b"")  # setDirRpl with no payload: undecoded
    request = encode_frame(1, 7, 0x07, bytes(14))
    lines = [
        "# roverlink line recording 1",
        "# started 2026-12-22T10:00:00.000000Z",
        hexline(0.5, "rx", dio),
        hexline(0.6, "rx", b"\x41"),
        hexline(0.7, "tx", request),
        hexline(0.8, "rx", unknown),
        hexline(0.9, "rx", short),
        "1.000000 note refused frame: checksum",
        "1.250000 note controller line lost: end of file",
        "3.750000 note controller line back",
    ]
    path = tmp_path / "robot.txt"
    path.write_text("\n".join(lines) + "\n")
    return path


def test_text_recording_gives_the_events_a_live_robot_gives(text_recording):
    rec = recording.read(text_recording)
    got = list(rec.items())
    dio = events.by_name("dio", "rpt")
    assert [t for t, _ in got] == [0.5, 0.6, 0.8, 0.9, 1.0, 1.25, 3.75]
    evs = [e for _, e in got]
    assert type(evs[0]) is dio
    assert evs[0].fields == {"time_stamp": 3, "first": 0x5a, "second": 1, "third": 0xff}
    assert evs[1] == events.RawByte(byte=0x41)
    assert type(evs[2]) is events.UnknownPacket and (evs[2].address, evs[2].opcode, evs[2].payload) == (9, 0x11, b"\x01\x02")
    assert evs[2].tag == 3
    assert type(evs[3]) is events.Undecoded and (evs[3].device, evs[3].opcode) == ("motion", 0x07)
    assert type(evs[4]) is events.Refused and evs[4].reason == "checksum"
    assert evs[5] == events.LineLost(reason="end of file")
    assert evs[6] == events.LineBack(seconds_away=2.5)
    assert rec.records == 8
    assert rec.duration == 3.75
    # iterating twice gives the same
    assert list(rec) == evs


def test_packets_go_to_devices_by_the_ports_low_byte_first_device_first(tmp_path):
    """As the live host routes them: port 0x104 takes address 4, and of two
    devices on one port the first in device order takes its packets."""
    dio = encode_frame(4, 0, 0x01, bytes.fromhex("000000035a01ff"))
    state = encode_frame(2, 0, 0x00, bytes(13))
    path = tmp_path / "robot.txt"
    path.write_text("\n".join(["# roverlink line recording 1", hexline(0.5, "rx", dio),
                               hexline(0.6, "rx", state)]) + "\n")
    evs = list(recording.read(path, ports={"dio": 0x104, "joystick": 2, "sonar": 2}))
    assert [type(e) for e in evs] == [events.by_name("dio", "rpt"),
                                      events.by_name("joystick", "stateRpl")]


def test_columns_hold_the_fields_of_the_events(text_recording):
    rec = recording.read(text_recording)
    cols = rec.to_columns()
    assert list(cols) == ["dio/rpt"]
    assert {k: list(v) for k, v in cols["dio/rpt"].items()} == {
        "time": [0.5], "tag": [0], "time_stamp": [3], "first": [0x5a], "second": [1], "third": [0xff]}


def roverd_path():
    build = os.environ.get("ROVERLINK_BUILD_DIR")
    path = os.path.join(build, "daemon", "roverd") if build else shutil.which("roverd")
    if not path or not os.path.exists(path):
        pytest.skip("no roverd built here")
    return path


@pytest.fixture(scope="module")
def roverd_recording(tmp_path_factory):
    """roverd --sim recorded to MCAP for a while, ended with SIGTERM, with
    the simulated controller's own record of what it sent (text)."""
    d = tmp_path_factory.mktemp("roverd")
    mcap, sim_log = d / "robot.mcap", d / "sim.txt"
    proc = subprocess.Popen([roverd_path(), "--sim", "--sim-rate", "200", "--http", "127.0.0.1:0",
                             "--deadman-ms", "0", "--record", str(mcap), "--sim-log", str(sim_log)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if sim_log.exists() and sim_log.read_text().count(" rx ") >= 300:
                break
            time.sleep(0.05)
        else:
            pytest.fail("the simulator sent too little in 30 s")
    finally:
        proc.send_signal(signal.SIGTERM)
        _, err = proc.communicate(timeout=30)
    assert proc.returncode == 0, err.decode()
    return mcap, sim_log


def test_mcap_recording_gives_the_events_the_simulator_sent(roverd_recording):
    mcap, sim_log = roverd_recording
    got = [e for e in recording.read(mcap) if isinstance(e, events.Message)]
    sent = [e for e in recording.read(sim_log) if isinstance(e, events.Message)]
    assert len(got) >= 200
    # what roverd recorded is a run of what the simulator sent, event for event
    start = sent.index(got[0])
    while sent[start:start + len(got)] != got:
        start = sent.index(got[0], start + 1)
    cols = recording.read(mcap).to_columns()
    sonar = cols["sonar/sonarRpt"]
    mine = [e for e in got if e.name == "sonarRpt"]
    assert list(sonar["time_stamp"]) == [e.time_stamp for e in mine]
    assert "readings" not in sonar
    readings = cols["sonar/sonarRpt/readings"]
    pairs = [[] for _ in mine]
    for row, sonar_id, value in zip(readings["row"], readings["id"], readings["value"]):
        pairs[row].append((sonar_id, value))
    assert pairs == [e.readings for e in mine]
    assert list(readings["time"]) == [sonar["time"][row] for row in readings["row"]]
    assert list(sonar["time"]) == sorted(sonar["time"])
    assert sum(len(t["tag"]) for name, t in cols.items() if name.count("/") == 1) == len(got)


def test_unreadable_and_unfinished_recordings_are_refused(tmp_path, roverd_recording):
    with pytest.raises(OSError):
        recording.read(tmp_path / "none.mcap")
    cut = tmp_path / "cut.mcap"
    cut.write_bytes(roverd_recording[0].read_bytes()[:-100])
    with pytest.raises(ValueError, match="not finished"):
        recording.read(cut)
    other = tmp_path / "other.txt"
    other.write_text("hello\n")
    with pytest.raises(ValueError, match="not a line recording"):
        recording.read(other)


def test_dataframes_when_pandas_is_there(text_recording):
    pytest.importorskip("pandas")
    frames = recording.read(text_recording).to_dataframes()
    assert list(frames["dio/rpt"].columns) == ["time", "tag", "time_stamp", "first", "second", "third"]
