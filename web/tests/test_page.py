"""The page against roverd on the simulators, as a person uses it: what it
shows of the simulated robot, and what its controls put on the lines."""

import math

import pytest
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select

from conftest import Roverd, open_page, wait_for

NO_ECHO = 65535
MOTION_PORT = 1
# The simulated controller's readings: sonar k reads 400 + 150 k, the last
# one hears no echo.
SIM_SONAR = {k: (NO_ECHO if k == 15 else 400 + 150 * k) for k in range(16)}

SIM_REPORTS = 10  # roverd --sim's reports a second
HOME_FRAME = bytes.fromhex("FF 30 30 00 57 EF")
PAN_TILT = 0x62


def js(page, script, *args):
    return page.execute_script(script, *args)


def field_position(four):
    """A camera position field (four hexadecimal digit characters) as the
    signed count of camera units it carries."""
    return int(four.decode("ascii"), 16) - 0x8000


def pan_tilt_frames(frames):
    return [f for f in frames if len(f) > 4 and f[4] == PAN_TILT]


def click_dial(page, vx, vy):
    """Clicks the camera dial at (vx, vy) in its own drawing units
    (-110..110 each way, the middle at 0, 0)."""
    dial = page.find_element(By.ID, "camera-dial")
    w = dial.size["width"]
    ActionChains(page).move_to_element_with_offset(
        dial, round(vx * w / 220), round(vy * w / 220)).click().perform()


def dial_point(reach, pan_mrad, tilt_mrad):
    """Where the dial draws a camera position, for the camera's reach as
    /api/describe gives it: pan is the direction (clockwise from the front),
    tilt the distance from the middle, which looks up as far as the camera
    reaches, to the rim, its lowest."""
    r = 100 * (reach["tiltMax"] - tilt_mrad) / (reach["tiltMax"] - reach["tiltMin"])
    a = pan_mrad / 1000
    return r * math.sin(a), -r * math.cos(a)


# ---------------------------------------------------------------- showing

def test_the_page_asks_for_nothing_roverd_does_not_serve(page, roverd):
    """No request of the page fails: no icon asked for and answered 404, no
    file or API path missing (each would be an error in the browser's
    console)."""
    wait_for("readings on the ring", lambda: js(
        page, "return document.querySelector('#sonar-ring [data-sonar=\"0\"]').dataset.value !== ''"),
        timeout=15)
    failed = [e for e in page.get_log("browser") if e.get("source") == "network"]
    assert not failed, failed


def test_sonar_ring_shows_the_simulated_readings(page, roverd):
    shown = wait_for("the ring to show all sixteen readings", lambda: (
        lambda v: v if v == SIM_SONAR else None)(
        {int(k): int(v) for k, v in js(page, """
            const out = {};
            for (const g of document.querySelectorAll('#sonar-ring [data-sonar]'))
              if (g.dataset.value !== '') out[g.dataset.sonar] = g.dataset.value;
            return out;""").items()}))
    assert shown == SIM_SONAR
    labels = js(page, "return [...document.querySelectorAll('#sonar-ring text')].map(t => t.textContent)")
    assert labels[0] == "400" and labels[14] == str(400 + 150 * 14)
    assert labels[15] == "–", "a sonar without echo shows no distance"
    echo_paths = js(page, "return [...document.querySelectorAll('#sonar-ring .echo')].map(p => p.getAttribute('d'))")
    assert all(echo_paths[:15]) and echo_paths[15] == ""
    # nearer readings draw shorter wedges
    lengths = js(page, """return [...document.querySelectorAll('#sonar-ring .echo')].slice(0, 15)
                           .map(p => p.getBBox()).map(b => Math.hypot(b.width, b.height))""")
    assert lengths[0] < lengths[8] < lengths[14]
    # and it follows the simulator's reports as they come
    age = page.find_element(By.ID, "sonar-age")
    first = float(age.get_attribute("data-time"))
    wait_for("a newer sonar report on the ring", lambda: float(age.get_attribute("data-time")) > first)


def test_panels_show_the_reports_lcd_and_joystick(page, roverd):
    # ask for what the simulator sends only on request, through the page's buttons
    for ask in ("system/lcdDumpReq", "joystick/stateReq"):
        page.find_element(By.CSS_SELECTOR, f'[data-ask="{ask}"]').click()
    wait_for("the LCD text", lambda: page.find_element(By.ID, "lcd-text").text == "BASE READY  24.0V")
    wait_for("the joystick position", lambda: js(
        page, "const p = document.getElementById('joystick-pad'); return p.dataset.x === '-120' && p.dataset.y === '340'"))
    buttons = js(page, "return [...document.querySelectorAll('#joystick-buttons .lamp')].map(l => l.dataset.on).join('')")
    assert buttons == "00000101", "the joystick's button byte 0x05 as lamps, bit 7 first"
    # The system report's table: its fields in payload order (the JSON
    # object's keys come sorted), with the simulator's values.
    motion = next(d for d in roverd.get("/api/describe")["devices"] if d["name"] == "motion")
    order = [f["name"] for f in next(m for m in motion["messages"] if m["name"] == "systemRpt")["fields"]]
    table = wait_for("the system report's table", lambda: js(page, """
        return [...document.querySelectorAll('#system-report tbody[data-message="motion/systemRpt"] tr[data-field]')]
               .map(r => [r.dataset.field, r.children[1].textContent])"""), timeout=15)
    assert [f for f, _ in table] == order
    assert [v for _, v in table][2:] == ["1", "24000", "315", "0", "7"]


def test_dio_lamps_show_the_report_bytes(page, roverd):
    # The simulated controller's digital I/O report carries 0x5a 0x01 0xff.
    def lamps():
        rows = js(page, """return Object.fromEntries([...document.querySelectorAll('#dio-lamps [data-dio^="rpt/"]')]
                   .map(r => [r.dataset.dio, [...r.querySelectorAll('.lamp')].map(l => l.dataset.on).join('')]))""")
        return rows if len(rows) == 3 else None
    rows = wait_for("the digital I/O report's lamps", lamps, timeout=15)
    assert rows == {"rpt/first": "01011010", "rpt/second": "00000001", "rpt/third": "11111111"}


def test_link_chart_draws_the_counters(page, roverd):
    wait_for("a legend of moving counters", lambda: js(
        page, "return document.querySelectorAll('#stats-legend [data-stat]').length > 0"), timeout=15)
    painted = js(page, """const c = document.getElementById('stats-chart');
        const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
        let n = 0; for (let i = 3; i < d.length; i += 4) if (d[i]) n++; return n;""")
    assert painted > 100
    # byte counts dwarf the packet counts: they start hidden, a click shows them
    item = wait_for("the bytes read in the legend", lambda: page.find_element(
        By.CSS_SELECTOR, '#stats-legend [data-stat="link.bytesRead"]'), timeout=15)
    assert item.get_attribute("aria-pressed") == "false"
    item.click()
    wait_for("the bytes read drawn", lambda: page.find_element(
        By.CSS_SELECTOR, '#stats-legend [data-stat="link.bytesRead"]').get_attribute("aria-pressed") == "true")
    lines = js(page, "return Object.fromEntries([...document.querySelectorAll('#lines [data-line]').values()].map(l => [l.dataset.line, l.dataset.state]))")
    assert lines.get("controller") == "up"


# ---------------------------------------------------------------- camera

@pytest.mark.parametrize("aim,expect", [
    # behind and right of the reach, below the rim: both limits, whatever
    # the pixel the click lands on (pan 890 and tilt -267 camera units)
    ((108, 108), bytes.fromhex("FF 30 30 00 62 38 33 37 41 37 45 46 35 EF")),
    # the same, left: pan -890
    ((-108, 108), bytes.fromhex("FF 30 30 00 62 37 43 38 36 37 45 46 35 EF")),
], ids=["behind-right", "behind-left"])
def test_dial_click_at_the_limits_sends_the_exact_frame(page, roverd, aim, expect):
    before = roverd.mark()
    click_dial(page, *aim)
    frames = wait_for("the pan-tilt frame at the camera", lambda: pan_tilt_frames(roverd.camera_frames(before)))
    assert frames[0].hex(" ") == expect.hex(" ")
    assert page.find_element(By.ID, "camera-result").get_attribute("data-status") == "200"


def test_dial_click_points_the_camera_where_clicked(page, roverd):
    want_pan, want_tilt = -1000, 0  # mrad in the camera's frame: left of front, level
    reach = roverd.get("/api/describe")["camera"]
    dial = page.find_element(By.ID, "camera-dial")
    # the dial is drawn for the reach the description gives
    assert dial.get_attribute("data-reach") == "%(panMin)d %(panMax)d %(tiltMin)d %(tiltMax)d" % reach
    before = roverd.mark()
    click_dial(page, *dial_point(reach, want_pan, want_tilt))
    frames = wait_for("the pan-tilt frame at the camera", lambda: pan_tilt_frames(roverd.camera_frames(before)))
    f = frames[0]
    assert len(f) == 14 and f[:5] == bytes.fromhex("FF 30 30 00 62") and f[13] == 0xEF, f.hex(" ")
    pan, tilt = field_position(f[5:9]), field_position(f[9:13])
    # a pixel of the dial is a few camera units
    assert abs(pan - want_pan / 2) <= 12 and abs(tilt - want_tilt / 2) <= 12, (pan, tilt)
    assert (int(dial.get_attribute("data-target-pan")), int(dial.get_attribute("data-target-tilt"))) == (2 * pan, 2 * tilt)
    # the simulated camera moves there and the dial follows it
    wait_for("the dial to show the camera on target", lambda: (
        dial.get_attribute("data-pan") == str(2 * pan) and dial.get_attribute("data-tilt") == str(2 * tilt)
        and page.find_element(By.ID, "camera-done").get_attribute("data-done") == "1"), timeout=20)
    spot = page.find_element(By.ID, "camera-spot")
    x, y = dial_point(reach, 2 * pan, 2 * tilt)
    assert abs(float(spot.get_attribute("cx")) - x) < 0.2 and abs(float(spot.get_attribute("cy")) - y) < 0.2


def test_home_button_sends_the_home_frame(page, roverd):
    before = roverd.mark()
    page.find_element(By.ID, "camera-home").click()
    wait_for("the home frame at the camera", lambda: HOME_FRAME in roverd.camera_frames(before))


def test_command_byte_buttons_reach_the_device(page, roverd):
    before = roverd.mark()
    page.find_element(By.CSS_SELECTOR, '[data-beacon="r"]').click()
    wait_for("r at the command-byte device", lambda: roverd.beacon_bytes(before) == b"r")
    box = page.find_element(By.ID, "beacon-byte")
    box.clear()
    box.send_keys("d")
    page.find_element(By.ID, "beacon-send").click()
    wait_for("r then d at the command-byte device", lambda: roverd.beacon_bytes(before) == b"rd")


# ---------------------------------------------------------------- console

def choose_request(page, value):
    Select(page.find_element(By.ID, "console-request")).select_by_value(value)


def console_box(page, name):
    """The console's input for a request field, or for "tag" and "wait"."""
    return page.find_element(By.ID, f"console-{name}" if name in ("tag", "wait") else f"console-field-{name}")


def fill(page, values):
    for name, v in values.items():
        box = console_box(page, name)
        box.clear()
        box.send_keys(str(v))


def reply_of(page):
    out = page.find_element(By.ID, "console-reply")
    status = out.get_attribute("data-status")
    return None if status in ("", "sending") else (status, out.text)


def test_console_lists_every_request_of_the_description(page, roverd):
    described = sorted(f"{d['name']}/{r['name']}" for d in roverd.get("/api/describe")["devices"]
                       for r in d["requests"])
    offered = sorted(js(page, "return [...document.querySelectorAll('#console-request option')].map(o => o.value)"))
    assert offered == described
    choose_request(page, "motion/setDirReq")
    fields = js(page, "return [...document.querySelectorAll('#console-fields input')].map(i => [i.dataset.field, i.min, i.max])")
    setdir = next(r for d in roverd.get("/api/describe")["devices"] for r in d["requests"] if r["name"] == "setDirReq")
    assert [f[0] for f in fields] == [f["name"] for f in setdir["fields"]]
    for (name, lo, hi), f in zip(fields, setdir["fields"]):
        want = ("-2147483648", "2147483647") if f["signed"] else ("0", str(256 ** f["width"] - 1))
        assert (lo, hi) == want, name


def test_console_set_dir_reaches_the_controller_byte_exact_then_the_deadman_stops(page, roverd):
    before = roverd.mark()
    choose_request(page, "motion/setDirReq")
    names = js(page, "return [...document.querySelectorAll('#console-fields input')].map(i => i.dataset.field)")
    fill(page, dict(zip(names, [2, 1, -1, 258, 9])))
    tag = page.find_element(By.ID, "console-tag")
    tag.clear()
    tag.send_keys("7")
    page.find_element(By.ID, "console-send").click()
    status, text = wait_for("the console's reply", lambda: reply_of(page))
    assert status == "200", text
    assert '"setDirRpl"' in text and '"tag": 7' in text
    sent = roverd.controller_requests(before)
    assert sent[0] == (MOTION_PORT, 7, 7, bytes.fromhex("02 00 00 00 01 FF FF FF FF 00 00 01 02 09")), sent
    # The page then goes quiet: roverd's deadman sends the stop once and says so.
    stops = wait_for("the deadman's stop at the controller", lambda: [
        r for r in roverd.controller_requests(before)[1:] if r[2] == 11])
    assert stops[0][0] == MOTION_PORT and stops[0][3] == b"", stops
    notice = wait_for("the deadman notice", lambda: (
        lambda n: n if n.is_displayed() else None)(page.find_element(By.ID, "deadman-notice")))
    assert notice.get_attribute("data-request") == "motion brakeSetReq"
    assert "stop sent" in notice.text


@pytest.mark.parametrize("values,bad", [
    ({"first": 256}, "first"),          # a byte past 255
    ({"first": -1}, "first"),
    ({"v1": 2 ** 31}, "v1"),            # past a signed 32-bit field
    ({"v2": "1.5"}, "v2"),              # not a whole number
    ({"last": ""}, "last"),             # missing
    ({"tag": 256}, "tag"),              # tags are 1..255
    ({"tag": 0}, "tag"),
    ({"wait": -5}, "wait ms"),
], ids=["byte-256", "byte-negative", "i32-over", "fraction", "missing", "tag-256", "tag-0", "wait-negative"])
def test_console_refuses_bad_fields_before_sending(page, roverd, values, bad):
    choose_request(page, "motion/setDirReq")
    before = roverd.mark()
    fill(page, values)
    page.find_element(By.ID, "console-send").click()
    out = page.find_element(By.ID, "console-reply")
    wait_for("the console to name the field", lambda: out.get_attribute("data-status") == "invalid")
    assert out.text.startswith(bad + ":")
    assert "bad" in console_box(page, bad.split()[0]).get_attribute("class")
    assert roverd.controller_requests(before) == [], "nothing reaches the controller"


@pytest.mark.parametrize("request_name,drop,status,shows", [
    # a reply, correlated by the tag roverd picked
    ("system/statusReq", 0, "200", '"statusRpl"'),
    # the simulator loses the reply: roverd sent the request, waited, and
    # says so; the console shows that answer, not a reply
    ("system/statusReq", 1, "504", '"sent"'),
    # the controller answers but nothing is decoded from the answer: it is
    # still the reply, shown raw
    ("motion/setPosReq", 0, "200", "not decoded: payload"),
], ids=["reply", "reply-lost", "reply-undecoded"])
def test_console_shows_what_roverd_answers(page, roverd, request_name, drop, status, shows):
    if drop:
        # No report may take the dropped frame's place: the reports stop, and
        # the page has seen the last one (it comes up to one period late).
        assert roverd.post("/api/sim", {"reports": 0})[0] == 200
        wait_for("the simulator's reports to stop", lambda: js(page, """
            const times = [...roverPage.latest.values()].map(m => m.time || 0);
            return Date.now() / 1000 - Math.max(...times) > 0.3"""), timeout=5)
        assert roverd.post("/api/sim", {"dropReplies": drop})[0] == 200
    try:
        choose_request(page, request_name)
        fill(page, {"wait": 300})
        page.find_element(By.ID, "console-send").click()
        got, text = wait_for("the console's reply", lambda: reply_of(page))
    finally:
        roverd.post("/api/sim", {"reports": SIM_REPORTS})
    assert got == status and shows in text, text
    assert ('"error"' in text) == (status != "200")


# ---------------------------------------------------------------- lines, log, layout

def test_banner_shows_while_the_controller_line_is_lost(page, roverd, screenshot):
    banner = page.find_element(By.ID, "line-banner")
    assert not banner.is_displayed()
    roverd.set_controller_line(False)
    try:
        wait_for("the banner", lambda: banner.is_displayed() and "controller" in banner.get_attribute("data-lines"))
        assert "controller line lost" in banner.text
        screenshot(page, "lost")
        assert page.find_element(By.CSS_SELECTOR, '#lines [data-line="controller"]').get_attribute("data-state") == "lost"
    finally:
        roverd.set_controller_line(True)
    wait_for("the banner to go once the line is back", lambda: not banner.is_displayed(), timeout=20)
    assert page.find_element(By.CSS_SELECTOR, '#lines [data-line="controller"]').get_attribute("data-state") == "up"
    wait_for("the loss and the return in the log", lambda: (lambda t: any("controller lost" in x for x in t)
             and any("controller up" in x for x in t))(js(
        page, "return [...document.querySelectorAll('#log li[data-topic=\"line\"]')].map(l => l.textContent)")))


@pytest.mark.parametrize("words,keeps", [
    ("sonar", lambda t: "sonar" in t),
    ("SONARRPT", lambda t: "sonarrpt" in t),            # case does not matter
    ("motion setDirRpl", lambda t: "motion" in t and "setdirrpl" in t),  # every word must match
], ids=["word", "any-case", "every-word"])
def test_log_filter_keeps_matching_lines(page, roverd, words, keeps):
    roverd.post("/api/request?wait=1000", {"device": "sonar", "name": "updateReq", "fields": {"value": 0}})
    roverd.post("/api/request?wait=1000", {"device": "motion", "name": "setDirReq",
                                           "fields": {"first": 1, "v1": 0, "v2": 0, "v3": 0, "last": 0}})
    roverd.post("/api/request?wait=1000", {"device": "motion", "name": "brakeSetReq", "fields": {}})
    box = page.find_element(By.ID, "log-filter")
    box.clear()
    box.send_keys(words)
    rows = wait_for("matching log lines", lambda: js(
        page, "return [...document.querySelectorAll('#log li')].map(l => l.textContent.toLowerCase())"))
    assert all(keeps(t) for t in rows), rows
    box.clear()
    box.send_keys("no-such-message-anywhere")
    wait_for("an empty log", lambda: js(page, "return document.querySelectorAll('#log li').length === 0"))


@pytest.mark.parametrize("request_body,line_of", [
    ({"device": "motion", "name": "setDirReq", "tag": 61,
      "fields": {"first": 2, "v1": 1, "v2": -1, "v3": 258, "last": 9}},
     lambda reply: reply["text"]),
    # the controller answers setPosReq, and nothing decodes the answer
    ({"device": "motion", "name": "setPosReq", "tag": 62,
      "fields": {"first": 1, "v1": 2, "v2": 3, "v3": 4, "v4": 5}},
     lambda reply: f"motion other opcode={reply['opcode']} tag=62 payload=[{reply['payload']}]"),
], ids=["decoded", "undecoded"])
def test_log_shows_each_message_as_roverd_formats_it(page, roverd, request_body, line_of):
    status, answer = roverd.post("/api/request?wait=2000", request_body)
    assert status == 200 and answer["reply"], answer
    want = line_of(answer["reply"])
    tag = request_body["tag"]
    rows = wait_for("the reply in the log", lambda: js(page, """
        return [...document.querySelectorAll('#log li[data-topic="message"]')]
          .map(l => l.querySelector('span').textContent).filter(t => t.includes(' tag=' + arguments[0] + ' '))""", tag))
    assert rows == [want]


def test_banner_says_when_roverd_itself_is_gone(browser, roverd_program):
    gone = Roverd(roverd_program).start()
    try:
        open_page(browser, gone.base)
        banner = browser.find_element(By.ID, "line-banner")
        assert not banner.is_displayed()
        assert gone.stop() == 0, gone.output()
        wait_for("the banner", lambda: banner.is_displayed() and "no connection to roverd" in banner.text)
        assert browser.find_element(By.ID, "stream-state").get_attribute("data-state") in ("reconnecting", "closed")
    finally:
        gone.stop()


def test_log_pause_holds_the_list_until_released(page, roverd):
    def newest():
        return js(page, "const l = document.querySelector('#log li'); return l && l.textContent")
    wait_for("messages in the log", newest)
    page.find_element(By.ID, "log-pause").click()
    held = newest()
    wait_for("more messages behind the paused list", lambda: js(
        page, "return roverPage.latest.size && [...roverPage.latest.values()].some(m => m.time > Date.now() / 1000 - 0.2)"))
    page.execute_script("return new Promise(r => setTimeout(r, 450))")  # two of the list's ticks
    assert newest() == held
    page.find_element(By.ID, "log-pause").click()
    wait_for("the list to move on", lambda: newest() != held)


@pytest.mark.parametrize("width", [390, 820, 1440])
def test_layout_fits_phone_and_desktop_widths(browser, roverd, width, screenshot):
    browser.set_window_size(width, 900)
    try:
        open_page(browser, roverd.base)
        screenshot(browser, "at-width")
        overflow = js(browser, "return document.documentElement.scrollWidth - window.innerWidth")
        assert overflow <= 0, f"{overflow} px wider than the window"
        lefts = js(browser, "return [...document.querySelectorAll('.panel')].map(p => Math.round(p.getBoundingClientRect().left))")
        columns = len(set(lefts))
        assert (columns == 1) if width < 600 else (columns >= 2)
        dial = browser.find_element(By.ID, "camera-dial")
        assert 150 <= dial.size["width"] <= 330 and abs(dial.size["width"] - dial.size["height"]) <= 1
    finally:
        browser.set_window_size(1280, 1000)
