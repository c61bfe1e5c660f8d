"""Latency from a report of the simulated controller to the page showing it.

Starts `roverd --sim` with reports at a given rate, opens the page in a
headless Chromium, and lets the page record, for every report it draws, the
time roverd stamped on the message (when it decoded the frame the simulator
wrote, in the same process) and the time the page's DOM held the new value.
Prints the figures as bench/run rows:
    row<TAB>figure<TAB>measured<TAB>goal<TAB>met|missed|
"""

import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request


def percentile(values, p):
    v = sorted(values)
    if not v:
        return float("nan")
    k = (len(v) - 1) * p / 100
    lo = int(k)
    hi = min(lo + 1, len(v) - 1)
    return v[lo] + (v[hi] - v[lo]) * (k - lo)


def row(figure, measured, goal="", verdict=""):
    print(f"row\t{figure}\t{measured}\t{goal}\t{verdict}")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--roverd", required=True)
    ap.add_argument("--seconds", type=float, default=20)
    ap.add_argument("--rate", type=int, default=100, help="reports a second from the simulator")
    ap.add_argument("--smoke", action="store_true", help="run briefly, judge nothing")
    args = ap.parse_args()

    try:
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
    except ImportError:
        row("page latency", "not measured: python3-selenium missing")
        return 0
    chromium, driver_path = shutil.which("chromium"), shutil.which("chromedriver")
    if not chromium or not driver_path:
        row("page latency", "not measured: chromium or chromedriver missing")
        return 0

    log = tempfile.NamedTemporaryFile(prefix="roverd-bench-", suffix=".log", delete=False)
    proc = subprocess.Popen([args.roverd, "--sim", "--sim-rate", str(args.rate), "--http", "127.0.0.1:0"],
                            stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
    profile = tempfile.mkdtemp(prefix="roverd-bench-page-")
    driver = None
    try:
        base = None
        end = time.monotonic() + 20
        while base is None and time.monotonic() < end and proc.poll() is None:
            with open(log.name, errors="replace") as f:
                m = re.search(r"listening on (http://127\.0\.0\.1:\d+)/", f.read())
            if m:
                base = m.group(1)
            else:
                time.sleep(0.05)
        if base is None:
            print("roverd did not start", file=sys.stderr)
            return 1
        urllib.request.urlopen(base + "/api/state", timeout=10).read()

        opts = webdriver.ChromeOptions()
        opts.binary_location = chromium
        for a in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                  "--disable-background-networking", "--disable-component-update",
                  "--disable-sync", "--disable-dev-shm-usage", f"--user-data-dir={profile}",
                  "--window-size=1280,1000"):
            opts.add_argument(a)
        if os.geteuid() == 0:
            opts.add_argument("--no-sandbox")
        driver = webdriver.Chrome(service=Service(driver_path), options=opts)
        driver.get(base + "/")
        end = time.monotonic() + 20
        while not driver.execute_script("return !!(window.roverPage && roverPage.ready && roverPage.streamOpen)"):
            if time.monotonic() > end:
                print("the page did not load", file=sys.stderr)
                return 1
            time.sleep(0.05)
        time.sleep(1)  # past the messages of the state at load, which are old
        driver.execute_script("roverPage.marks.length = 0")
        time.sleep(args.seconds)
        marks = driver.execute_script(
            "return roverPage.marks.filter(m => typeof m.time === 'number').map(m => [m.key, m.shown - 1000 * m.time])")
    finally:
        if driver:
            driver.quit()
        shutil.rmtree(profile, ignore_errors=True)
        if proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(10)
            except subprocess.TimeoutExpired:
                proc.kill()
        os.unlink(log.name)

    reports = [ms for key, ms in marks if key in ("sonar/sonarRpt", "motion/systemRpt", "dio/rpt", "dio/update")]
    if not reports:
        print("the page drew no report", file=sys.stderr)
        return 1
    p50, p99 = percentile(reports, 50), percentile(reports, 99)
    judged = not args.smoke
    row(f"page latency p50 ({len(reports)} reports at {args.rate}/s)", f"{p50:.1f} ms")
    row("page latency p99, report to DOM", f"{p99:.1f} ms", "< 50 ms",
        ("met" if p99 < 50 else "missed") if judged else "")
    return 0


if __name__ == "__main__":
    sys.exit(main())
