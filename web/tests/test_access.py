"""Who may read and write: the page greys its controls for a read-only
roverd, and with a token roverd checks, carries the token given in its field
(kept for the browser tab) on every write, and on every read when reads need
it too."""

import os
import tempfile

import pytest
from selenium.webdriver.common.by import By

from conftest import Roverd, open_page, page_errors, wait_for

HOME_FRAME = bytes.fromhex("FF 30 30 00 57 EF")
TOKEN = "page-test-7f3a91c2"
# Characters a query mangles unless percent-encoded ("+" is a space there,
# "&" ends the value, "%" starts an escape).
READ_TOKEN = "reads+page&7f%3a91 c2=ok"


@pytest.fixture(scope="module")
def read_only(roverd_program):
    r = Roverd(roverd_program, ["--read-only"]).start()
    yield r
    assert r.stop() == 0, r.output()


def token_file(token=TOKEN):
    fd, path = tempfile.mkstemp(prefix="roverd-token-")
    with os.fdopen(fd, "w") as f:
        f.write(token + "\n")
    os.chmod(path, 0o600)
    return path


@pytest.fixture(scope="module")
def with_token(roverd_program):
    path = token_file()
    # These tests are about writes: reads stay open to the page and the
    # fixture's own helpers.
    r = Roverd(roverd_program, ["--token-file", path, "--open-reads"]).start()
    yield r
    assert r.stop() == 0, r.output()
    os.unlink(path)


@pytest.fixture(scope="module")
def reads_need_token(roverd_program):
    path = token_file(READ_TOKEN)
    r = Roverd(roverd_program, ["--token-file", path], token=READ_TOKEN).start()
    yield r
    assert r.stop() == 0, r.output()
    os.unlink(path)


def writes_enabled(browser):
    return browser.execute_script(
        "return [...document.querySelectorAll('button.write, input.write, #console-send, #console-fields input')]"
        ".map(c => [c.id || c.dataset.beacon || c.dataset.ask || c.dataset.field, !c.disabled])")


def test_read_only_roverd_greys_every_control(browser, read_only):
    open_page(browser, read_only.base)
    pill = browser.find_element(By.ID, "access-state")
    wait_for("read-only mode", lambda: pill.get_attribute("data-access") == "read-only")
    controls = writes_enabled(browser)
    assert {"camera-home", "brake", "console-send", "console-tag", "beacon-byte", "r"} <= {c for c, _ in controls}
    assert not [c for c, on in controls if on], controls
    # a click on the dial does nothing: the camera sees only its position queries
    before = read_only.mark()
    browser.find_element(By.ID, "camera-dial").click()
    assert "read-only" in browser.find_element(By.TAG_NAME, "body").get_attribute("class")
    # a frame sent would go out within the camera's next cycles
    frames = wait_for("the camera's next cycles", lambda: (lambda f: f if len(f) >= 3 else None)(
        read_only.camera_frames(before)))
    assert all(f[4] == 0x63 for f in frames), [f.hex(" ") for f in frames]
    assert browser.find_element(By.ID, "camera-result").text == ""
    # the page still shows the robot
    wait_for("readings on the ring", lambda: browser.execute_script(
        "return document.querySelector('#sonar-ring [data-sonar=\"0\"]').dataset.value !== ''"), timeout=15)
    assert not page_errors(browser)


def test_write_without_token_is_refused_and_the_page_asks_for_it(browser, with_token):
    browser.get(with_token.base + "/")
    browser.execute_script("sessionStorage.clear()")
    open_page(browser, with_token.base)
    before = with_token.mark()
    browser.find_element(By.ID, "camera-home").click()
    pill = browser.find_element(By.ID, "access-state")
    wait_for("the page to ask for a token", lambda: pill.get_attribute("data-access") == "token")
    assert browser.find_element(By.ID, "camera-result").get_attribute("data-status") == "401"
    assert HOME_FRAME not in with_token.camera_frames(before)
    assert browser.switch_to.active_element.get_attribute("id") == "token-input"


def test_token_from_the_field_is_sent_and_kept_for_the_tab(browser, with_token):
    open_page(browser, with_token.base)
    box = browser.find_element(By.ID, "token-input")
    box.clear()
    box.send_keys(TOKEN)
    browser.find_element(By.ID, "token-save").click()
    assert box.get_attribute("value") != TOKEN, "the field no longer shows the token"
    before = with_token.mark()
    browser.find_element(By.ID, "camera-home").click()
    wait_for("the home frame at the camera", lambda: HOME_FRAME in with_token.camera_frames(before))
    assert browser.find_element(By.ID, "camera-result").get_attribute("data-status") == "200"
    assert browser.find_element(By.ID, "access-state").get_attribute("data-access") == "write"
    # a reload keeps it (sessionStorage), so writes still carry it
    open_page(browser, with_token.base)
    sent = with_token.mark()
    browser.find_element(By.CSS_SELECTOR, '[data-beacon="d"]').click()
    wait_for("d at the command-byte device", lambda: with_token.beacon_bytes(sent) == b"d")
    # forgetting it makes writes fail again
    browser.find_element(By.ID, "token-clear").click()
    browser.find_element(By.CSS_SELECTOR, '[data-beacon="r"]').click()
    wait_for("the refusal", lambda: browser.find_element(By.ID, "beacon-result").get_attribute("data-status") == "401")
    assert with_token.beacon_bytes(sent) == b"d"


def test_when_reads_need_the_token_the_page_asks_for_it_then_shows_the_robot(browser, reads_need_token):
    r = reads_need_token
    browser.get(r.base + "/")
    browser.execute_script("sessionStorage.clear()")
    browser.get(r.base + "/")
    pill = browser.find_element(By.ID, "access-state")
    wait_for("the page to ask for a token", lambda: pill.get_attribute("data-access") == "token")
    assert pill.text == "token needed"
    assert browser.switch_to.active_element.get_attribute("id") == "token-input"
    shown = "return document.querySelector('#sonar-ring [data-sonar=\"0\"]').dataset.value"
    assert browser.execute_script(shown) == ""
    assert not browser.execute_script("return roverPage.ready")

    # a wrong token is refused: the page still asks and shows nothing
    refused = browser.execute_script("return roverPage.refused")
    box = browser.find_element(By.ID, "token-input")
    box.clear()
    box.send_keys("not-" + READ_TOKEN)
    browser.find_element(By.ID, "token-save").click()
    wait_for("the wrong token's refusal", lambda: browser.execute_script("return roverPage.refused") > refused)
    assert pill.get_attribute("data-access") == "token"
    assert browser.execute_script(shown) == ""

    # the right one: the state, then the stream's messages, and writes go through
    box.clear()
    box.send_keys(READ_TOKEN)
    browser.find_element(By.ID, "token-save").click()
    wait_for("the state and the stream", lambda: browser.execute_script(
        "return roverPage.ready && roverPage.streamOpen"))
    wait_for("readings on the ring", lambda: browser.execute_script(shown) != "", timeout=15)
    streamed = browser.execute_script("return roverPage.marks.length")
    wait_for("messages from the stream", lambda: browser.execute_script("return roverPage.marks.length") > streamed)
    assert pill.get_attribute("data-access") == "write"
    before = r.mark()
    browser.find_element(By.ID, "camera-home").click()
    wait_for("the home frame at the camera", lambda: HOME_FRAME in r.camera_frames(before))
    assert browser.find_element(By.ID, "camera-result").get_attribute("data-status") == "200"
    assert "token" not in browser.current_url
    assert not page_errors(browser)


def test_a_stream_refused_for_its_token_says_so_until_the_token_is_given(browser, roverd_program):
    # roverd comes back on the same address with another token: the page's
    # stream is refused, and the banner says what the page waits for.
    paths = [token_file(READ_TOKEN), token_file(TOKEN)]
    first = Roverd(roverd_program, ["--token-file", paths[0]], token=READ_TOKEN).start()
    second = None
    try:
        browser.get(first.base + "/")
        browser.execute_script("sessionStorage.setItem('roverd.token', arguments[0])", READ_TOKEN)
        open_page(browser, first.base)
        banner = browser.find_element(By.ID, "line-banner")
        first_part = lambda: banner.text.split(" · ")[0] if banner.is_displayed() else ""
        assert first_part() == ""
        assert first.stop() == 0, first.output()
        wait_for("the banner to say the stream is down",
                 lambda: first_part() == "no connection to roverd, retrying")
        second = Roverd(roverd_program, ["--token-file", paths[1]], token=TOKEN,
                        http=first.base[len("http://"):]).start()
        wait_for("the banner to say roverd needs its token",
                 lambda: first_part() == "roverd needs its token: enter it above to reconnect", timeout=20)
        assert not browser.execute_script("return roverPage.streamOpen")

        box = browser.find_element(By.ID, "token-input")
        box.clear()
        box.send_keys(TOKEN)
        browser.find_element(By.ID, "token-save").click()
        wait_for("the stream again", lambda: browser.execute_script("return roverPage.streamOpen"))
        wait_for("the banner gone", lambda: first_part() == "")
        assert not page_errors(browser)
    finally:
        first.stop()
        if second:
            assert second.stop() == 0, second.output()
        for p in paths:
            os.unlink(p)
