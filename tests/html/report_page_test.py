#!/usr/bin/env python3
"""The report's page in a real browser: Debian's chromium, headless, driven
by python3-selenium through chromium-driver.

A fleet of simulated nodes is measured through the software device:

  gpu01                          one clean device
  gpu02                          device 0 with a bad region (memory errors),
                                 device 1 with a slow region, a throttled one
                                 and one that counts ECC errors
  <img src=x onerror=alert(1)>   one clean device, a node named to inject markup

beside a result file that cannot be read, in a folder named to inject markup
too. The report's page (veloria report --html) must, with no error on the
browser's console: put the flagged devices first when sorted by status, keep
only them when filtered, chart a chosen device with its markers exactly at
the blocks its report flags, and show the hostile names as text, with no
element injected and no alert. The headless run's own page (--html) of gpu02
must show its two devices as well.

  report_page_test.py <veloria> <software device library> <its management library>

With VELORIA_HTML_SHOTS=<folder>, screenshots of the summary and of a chosen
flagged device go there. Exit 77 (skipped) without chromium, chromium-driver
or python3-selenium, unless VELORIA_REQUIRE_BROWSER=1, where that is a
failure.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

HOSTILE_NODE = "<img src=x onerror=alert(1)>"
HOSTILE_FOLDER = "<svg onload=alert(2)>"


def skip(reason):
    print(f"report_page_test: {reason}", file=sys.stderr)
    sys.exit(1 if os.environ.get("VELORIA_REQUIRE_BROWSER") == "1" else 77)


def fail(reason):
    print(f"report_page_test: FAILED: {reason}", file=sys.stderr)
    sys.exit(1)


def check(condition, reason):
    if not condition:
        fail(reason)


try:
    from selenium import webdriver
    from selenium.common.exceptions import NoAlertPresentException
    from selenium.webdriver.common.by import By
except ImportError:
    skip("python3-selenium is not installed (scripts/install-deps installs it)")
for command in ("chromium", "chromedriver"):
    if shutil.which(command) is None:
        skip(f"{command} is not installed (scripts/install-deps installs chromium and chromium-driver)")

veloria, softgpu, nvml = (str(Path(argument).resolve()) for argument in sys.argv[1:4])
BLOCK_SIZE = str(8 << 20)

# Each node: its software device settings and the exit status its run must have.
NODES = {
    "gpu01": ({}, 0),
    "gpu02": (
        {
            "VELORIA_SOFTGPU_DEVICE_COUNT": "2",
            "VELORIA_SOFTGPU_BAD_REGION": "0@40M:8M:0x10",
            "VELORIA_SOFTGPU_SLOW_REGION": "1@16M:16M:8",
            "VELORIA_SOFTGPU_THROTTLE_REGION": "1@56M:8M:0x4",
            "VELORIA_SOFTGPU_ECC_REGION": "1@72M:8M:2",
        },
        3,
    ),
    HOSTILE_NODE: ({}, 0),
}


def device_environment(settings):
    environment = {name: value for name, value in os.environ.items() if not name.startswith("VELORIA_SOFTGPU_")}
    environment.update(
        {
            "VELORIA_SOFTGPU_DEVICE_COUNT": "1",
            "VELORIA_SOFTGPU_MEMORY_SIZE": "96M",
            "VELORIA_SOFTGPU_CONTEXT_SHARE": "0",
            "VELORIA_SOFTGPU_KERNEL_THREADS": "1",
            "VELORIA_SOFTGPU_CLOCK": "model",
        }
    )
    environment.update(settings)
    return environment


def make_fleet(scratch):
    """The nodes' runs side by side, as a fleet's would be."""
    results = scratch / "results"
    runs = []
    for node, (settings, status) in NODES.items():
        arguments = [veloria, "--headless", "--driver", softgpu, "--nvml", nvml, "--device", "all", "--verify",
                     "--block-size", BLOCK_SIZE, "--output", str(results / node)]
        if node == "gpu02":
            arguments += ["--html", str(scratch / "run.html")]
        log = open(scratch / f"run-{len(runs)}.txt", "w")
        runs.append((node, status, log, subprocess.Popen(arguments, env=device_environment(settings), cwd=scratch,
                                                        stdout=log, stderr=subprocess.STDOUT)))
    for node, status, log, run in runs:
        code = run.wait(timeout=400)
        log.close()
        check(code == status, f"the run of {node} exited with {code}, not {status}:\n{Path(log.name).read_text()}")
    unreadable = results / HOSTILE_FOLDER / "device-0" / "bandwidth.json"
    unreadable.parent.mkdir(parents=True)
    unreadable.write_text("{")
    report = scratch / "report"
    done = subprocess.run([veloria, "report", str(results), "--output", str(report), "--html", str(report / "fleet.html")],
                          capture_output=True, text=True, timeout=120)
    check(done.returncode == 1, f"the report exited with {done.returncode}:\n{done.stdout}{done.stderr}")
    return report


def browser(profile):
    options = webdriver.ChromeOptions()
    # Chromium's sandbox needs privileges a container or root does not give it,
    # and a container's /dev/shm is often too small for it; the page is a file
    # of our own.
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                     "--window-size=1400,1700", f"--user-data-dir={profile}"):
        options.add_argument(argument)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    return webdriver.Chrome(options=options)


def console_errors(driver):
    return [entry for entry in driver.get_log("browser") if entry["level"] == "SEVERE"]


def no_alert(driver):
    try:
        text = driver.switch_to.alert.text
    except NoAlertPresentException:
        return
    fail(f"the page raised an alert: {text}")


def shown_rows(driver):
    """Each row shown as (node, device, status), in the table's order."""
    return [
        tuple(line.find_elements(By.TAG_NAME, "td")[i].text for i in (0, 1)) + (line.get_attribute("data-status"),)
        for line in driver.find_elements(By.CSS_SELECTOR, "#devices tbody tr")
    ]


def markers(driver, kind):
    return sorted(int(marker.get_attribute("data-block"))
                  for marker in driver.find_elements(By.CSS_SELECTOR, f"#markers [data-kind='{kind}']"))


def choose(driver, node, device):
    for line in driver.find_elements(By.CSS_SELECTOR, "#devices tbody tr"):
        cells = line.find_elements(By.TAG_NAME, "td")
        if cells[0].text == node and cells[1].text == str(device):
            line.click()
            return
    fail(f"no row for {node} device {device}")


def check_report_page(driver, report, shots):
    fleet = json.loads((report / "fleet.json").read_text())
    flagged = {(row["node"], str(row["device"])) for row in fleet["rows"] if row["flagged"]}
    check(flagged == {("gpu02", "0"), ("gpu02", "1")}, f"the report flags {flagged}")
    driver.get((report / "fleet.html").as_uri())
    no_alert(driver)
    check(driver.find_element(By.ID, "heading").text == "Veloria fleet report", "the page has no heading")
    # The hostile names are text of their cells and list items, never elements.
    check(driver.execute_script("return document.querySelectorAll('img, svg[onload], [onerror]').length") == 0,
          "an element was injected from a name")
    nodes = [row[0] for row in shown_rows(driver)]
    check(HOSTILE_NODE in nodes, f"the hostile node's name is not shown as text: {nodes}")
    skipped = driver.find_element(By.ID, "skipped").text
    check(HOSTILE_FOLDER in skipped and "bandwidth.json" in skipped, f"the skipped file is not named: {skipped}")
    if shots:
        driver.save_screenshot(str(shots / "summary.png"))

    driver.find_element(By.CSS_SELECTOR, "th[data-column='Status'] button").click()
    statuses = [row[2] for row in shown_rows(driver)]
    first = [(node, device) for node, device, _ in shown_rows(driver)[: len(flagged)]]
    check(set(first) == flagged and all(status != "ok" for status in statuses[: len(flagged)])
          and all(status == "ok" for status in statuses[len(flagged):]),
          f"sorted by status, the flagged devices do not come first: {shown_rows(driver)}")
    driver.find_element(By.ID, "flagged-only").click()
    check({(node, device) for node, device, _ in shown_rows(driver)} == flagged,
          f"filtered, the rows are {shown_rows(driver)}")

    expected = {(row["node"], row["device"]): row for row in fleet["rows"]}
    for device, kinds in ((0, {"errors": "blocks_with_errors"}),
                          (1, {"slow": "slow_blocks", "throttled": "throttled_blocks",
                               "ecc": "blocks_with_ecc_errors"})):
        choose(driver, "gpu02", device)
        check(driver.find_element(By.ID, "block-chart").is_displayed(), f"device {device} has no chart")
        row = expected[("gpu02", device)]
        for kind, key in kinds.items():
            check(row[key], f"gpu02 device {device} has no {key} planted")
            check(markers(driver, kind) == sorted(row[key]),
                  f"gpu02 device {device}: {kind} markers at {markers(driver, kind)}, not {row[key]}")
        legend = driver.find_element(By.ID, "legend").text
        for label in ("memory errors", "ECC errors", "slow", "throttled", "not measured"):
            check(label in legend, f"the legend does not name {label}: {legend}")
        if device == 0:
            check(markers(driver, "slow") == [] and markers(driver, "throttled") == [], "device 0 has stray markers")
    if shots:
        choose(driver, "gpu02", 1)
        driver.execute_script("document.getElementById('detail').scrollIntoView()")
        driver.save_screenshot(str(shots / "flagged-device.png"))
    no_alert(driver)


def check_run_page(driver, scratch):
    driver.get((scratch / "run.html").as_uri())
    no_alert(driver)
    check(driver.find_element(By.ID, "heading").text == "Veloria run", "the run's page has no heading")
    check(sorted((row[1], row[2]) for row in shown_rows(driver)) == [("0", "fault"), ("1", "fault")],
          f"the run's page shows {shown_rows(driver)}")


def main():
    scratch = Path(tempfile.mkdtemp(prefix="veloria-html."))
    shots = Path(os.environ["VELORIA_HTML_SHOTS"]) if os.environ.get("VELORIA_HTML_SHOTS") else None
    if shots:
        shots.mkdir(parents=True, exist_ok=True)
    driver = None
    try:
        report = make_fleet(scratch)
        driver = browser(scratch / "profile")
        check_report_page(driver, report, shots)
        errors = console_errors(driver)
        check_run_page(driver, scratch)
        errors += console_errors(driver)
        check(not errors, f"the browser's console has errors: {errors}")
    finally:
        if driver is not None:
            driver.quit()
        shutil.rmtree(scratch, ignore_errors=True)
    print("report_page_test: passed")


if __name__ == "__main__":
    main()
