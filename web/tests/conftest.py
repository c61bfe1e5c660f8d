"""Fixtures of the page's browser tests: a real `roverd --sim` on a free
loopback port, one headless Chromium per test module, a screenshot after
every test, and the simulators' side of the wire as roverd exposes it when
it runs them (the sim-only endpoints)."""

import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
import urllib.error
import urllib.request

import pytest


def pytest_addoption(parser):
    parser.addoption("--roverd", default=os.environ.get("ROVERD", ""),
                     help="the roverd program to test")
    parser.addoption("--screenshots", default=os.environ.get("WEB_SCREENSHOTS", ""),
                     help="folder for a screenshot per test")
    parser.addoption("--chromium", default=os.environ.get("CHROMIUM", ""),
                     help="the Chromium program (default: chromium on PATH)")
    parser.addoption("--chromedriver", default=os.environ.get("CHROMEDRIVER", ""),
                     help="the chromedriver program (default: chromedriver on PATH)")


def wait_for(what, check, timeout=10.0, every=0.05):
    """Polls check() until it gives a true value, which it returns; fails the
    test naming `what` when timeout seconds pass first."""
    end = time.monotonic() + timeout
    last = None
    while True:
        try:
            last = check()
        except Exception as e:  # a page still loading, a file not yet there
            last = e
        if last and not isinstance(last, Exception):
            return last
        if time.monotonic() > end:
            pytest.fail(f"timed out after {timeout} s waiting for {what} (last: {last!r})")
        time.sleep(every)


class Roverd:
    """One roverd process on the simulators, and HTTP helpers around it."""

    def __init__(self, program, extra=(), env=None, token=None, http="127.0.0.1:0"):
        self.program = program
        self.http = http  # port 0: roverd takes a free one
        self.extra = list(extra)
        self.env = env
        self.token = token  # sent with the helpers' own requests when set
        self.proc = None
        self.base = None
        # Removed when this object goes, after the test has read what it needs.
        self.log = tempfile.NamedTemporaryFile(prefix="roverd-", suffix=".log")

    def start(self):
        # roverd names the address it listens on in its first line.
        self.proc = subprocess.Popen(
            [self.program, "--sim", "--http", self.http, *self.extra],
            stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT, env=self.env)
        end = time.monotonic() + 20
        while time.monotonic() < end and self.proc.poll() is None:
            found = re.search(r"listening on (http://127\.0\.0\.1:\d+)/", self.output())
            if found:
                self.base = found.group(1)
                try:
                    self.get("/api/state")
                    return self
                except (urllib.error.URLError, ConnectionError):
                    pass
            time.sleep(0.05)
        self.stop()
        raise RuntimeError("roverd did not start; its output:\n" + self.output())

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        return self.proc.returncode if self.proc else None

    def output(self):
        self.log.flush()
        with open(self.log.name, errors="replace") as f:
            return f.read()

    def request(self, method, path, body=None, headers=None):
        data = None if body is None else json.dumps(body).encode()
        h = {"Content-Type": "application/json"} if body is not None else {}
        if self.token:
            h["Authorization"] = "Bearer " + self.token
        h.update(headers or {})
        req = urllib.request.Request(self.base + path, data=data, method=method, headers=h)
        try:
            with urllib.request.urlopen(req, timeout=10) as r:
                return r.status, json.loads(r.read() or b"null")
        except urllib.error.HTTPError as e:
            return e.code, json.loads(e.read() or b"null")

    def get(self, path):
        status, body = self.request("GET", path)
        if status != 200:
            raise AssertionError(f"GET {path}: HTTP {status} {body}")
        return body

    def post(self, path, body, headers=None):
        return self.request("POST", path, body, headers)

    # ---- the simulators' side, through roverd's sim-only endpoints ----
    # roverd shows the last 200 requests and frames with their totals; a
    # mark is the totals at a moment, and since(mark) what came after it.

    def sim(self):
        return self.get("/api/sim")

    def mark(self):
        s = self.sim()
        return {"controller": s["controller"]["requestCount"], "camera": s["camera"]["frameCount"],
                "beacon": len(bytes.fromhex(s["beacon"]["bytes"]))}

    @staticmethod
    def _after(items, total, before):
        new = total - before if total >= before else total  # a new simulator counts from 0
        return items[len(items) - new:] if 0 < new <= len(items) else (items if new > 0 else [])

    def controller_requests(self, since=None):
        """The request frames the simulated controller received after the
        mark since, in order: (address, tag, opcode, payload bytes)."""
        c = self.sim()["controller"]
        frames = [(r["address"], r["tag"], r["opcode"], bytes.fromhex(r["payload"]))
                  for r in c["requests"]]
        return self._after(frames, c["requestCount"], since["controller"] if since else 0)

    def camera_frames(self, since=None):
        """The frames the simulated camera received after the mark, as bytes."""
        c = self.sim()["camera"]
        frames = [bytes.fromhex(f) for f in c["frames"]]
        return self._after(frames, c["frameCount"], since["camera"] if since else 0)

    def beacon_bytes(self, since=None):
        b = bytes.fromhex(self.sim()["beacon"]["bytes"])
        return b[since["beacon"]:] if since else b

    def set_controller_line(self, up):
        status, body = self.post("/api/sim", {"controller": "restore" if up else "drop"})
        assert status == 200, body


def find_program(option, name):
    path = option or shutil.which(name)
    return path if path and os.access(path, os.X_OK) else None


@pytest.fixture(scope="session")
def roverd_program(request):
    path = request.config.getoption("--roverd")
    if not path or not os.access(path, os.X_OK):
        pytest.skip("no roverd program (give --roverd or ROVERD)")
    return path


@pytest.fixture(scope="module")
def roverd(roverd_program):
    r = Roverd(roverd_program).start()
    yield r
    status = r.stop()
    assert status == 0, "roverd ended with status %s:\n%s" % (status, r.output())


@pytest.fixture(scope="session")
def browser_factory(request):
    try:
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
    except ImportError:
        pytest.skip("python3-selenium is not installed")
    chromium = find_program(request.config.getoption("--chromium"), "chromium")
    driver_path = find_program(request.config.getoption("--chromedriver"), "chromedriver")
    if not chromium or not driver_path:
        pytest.skip("chromium or chromedriver not found")
    made = []

    def make(width=1280, height=1000):
        profile = tempfile.mkdtemp(prefix="roverd-page-")
        opts = webdriver.ChromeOptions()
        opts.binary_location = chromium
        for a in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                  "--disable-background-networking", "--disable-component-update",
                  "--disable-sync", "--disable-dev-shm-usage", f"--user-data-dir={profile}",
                  f"--window-size={width},{height}"):
            opts.add_argument(a)
        if os.geteuid() == 0:
            opts.add_argument("--no-sandbox")  # Chromium's sandbox refuses to run as root
        opts.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        d = webdriver.Chrome(service=Service(driver_path), options=opts)
        d.set_window_size(width, height)
        made.append((d, profile))
        return d

    yield make
    for d, profile in made:
        d.quit()
        shutil.rmtree(profile, ignore_errors=True)


@pytest.fixture(scope="module")
def browser(browser_factory):
    return browser_factory()


def open_page(browser, base):
    browser.get(base + "/")
    wait_for("the page to load the description, the state and the stream",
             lambda: browser.execute_script(
                 "return window.roverPage && roverPage.ready && roverPage.streamOpen"))
    return browser


def page_errors(browser):
    """Errors the page's scripts raised (the browser's console log)."""
    return [e for e in browser.get_log("browser")
            if e["level"] == "SEVERE" and e.get("source") != "network"]


@pytest.fixture
def page(browser, roverd):
    open_page(browser, roverd.base)
    yield browser
    errors = page_errors(browser)
    assert not errors, errors


def _shot_path(request, suffix=""):
    folder = request.config.getoption("--screenshots")
    if not folder:
        return None
    os.makedirs(folder, exist_ok=True)
    name = request.node.nodeid.split("::", 1)[-1] + suffix
    name = "".join(c if c.isalnum() or c in "-_" else "_" for c in name)
    module = request.node.module.__name__.removeprefix("test_")
    return os.path.join(folder, f"{module}-{name}.png")


@pytest.fixture(autouse=True)
def screenshot(request):
    """A screenshot after every test that used a browser; shoot(browser,
    what) takes one more, in the middle of a test."""
    def shoot(browser, what):
        path = _shot_path(request, "-" + what)
        if path:
            browser.save_screenshot(path)
    yield shoot
    b = request.node.funcargs.get("page") or request.node.funcargs.get("browser")
    path = _shot_path(request)
    if b is not None and path:
        b.save_screenshot(path)
