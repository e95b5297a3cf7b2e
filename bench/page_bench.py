#!/usr/bin/env python3
"""How long dravel.html takes for one file in headless Chromium, beside the browser's own
reading of that file and the command line; and how much a long file grows the browser.

  page_bench.py --page build/web/dravel.html --dravel build/release/dravel WAV
                [--before LABEL=OTHER_PAGE ...] [--cores N] [--memory LONG_WAV] [--runs N] [--core N]

The command line runs pinned to one core (taskset). For the page, each round picks WAV in
a fresh document and times picking the file to the row's download link, and beside it, in
the same round, picking the file in an empty document whose script only reads it whole
(`file.arrayBuffer()`): the browser's own reading, which the ratio divides by. The worker's
time, from its start to the last chunk handed over (data-milliseconds), and the steps of
the last round (data-phases) are printed too, with the number of workers that shared the
file. Rounds take the SIMD module and the one without, and each page given by --before (an
earlier build, to compare in one run) in turn; the first round warms up and is not counted.
Prints medians. --cores tells the pages that the machine has N cores, which the number of
workers a large file is shared among follows.

With --memory, LONG_WAV is converted once by each page, in a browser of its own: the
growth of the browser's resident memory (all its processes together, shared pages counted
once, and the largest process) from the empty page, sampled while it converts, at its peak
and once the row is done.
"""
import argparse
import os
import statistics
import subprocess
import tempfile
import threading
import time
from pathlib import Path

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

MIB = 1 << 20
ENGINES = (("simd", ""), ("plain", "#no-simd"))
READER = """<!doctype html><input type=file id=files><output id=read></output><script>
document.getElementById('files').addEventListener('change', async (event) => {
  const buffer = await event.target.files[0].arrayBuffer();
  document.getElementById('read').textContent = buffer.byteLength;
});</script>"""


def command_line(dravel, wav, core, runs):
    times = []
    with tempfile.TemporaryDirectory() as folder:
        copy = Path(folder) / wav.name
        os.symlink(wav, copy)
        for _ in range(runs + 1):
            started = time.perf_counter()
            subprocess.run(["taskset", "-c", str(core), dravel, copy], check=True, capture_output=True)
            times.append(time.perf_counter() - started)
    return statistics.median(times[1:]) * 1000


def browser(cores=None):
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    options.add_argument("--headless=new")
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    if cores:
        driver.execute_cdp_cmd("Emulation.setHardwareConcurrencyOverride", {"hardwareConcurrency": cores})
    return driver


def wait(driver, selector):
    return WebDriverWait(driver, 600, poll_frequency=0.005).until(lambda d: d.find_elements(By.CSS_SELECTOR, selector))


def pick_to_link(driver, page, fragment, wav):
    """Milliseconds from picking `wav` to its download link, the worker's, its steps and the
    number of workers that shared it."""
    driver.get("about:blank")
    driver.get(page.as_uri() + fragment)
    started = time.perf_counter()
    driver.find_element(By.ID, "files").send_keys(str(wav))
    wait(driver, "#rows .row .download[href]")
    whole = (time.perf_counter() - started) * 1000
    row = wait(driver, "#rows .row[data-state=converted]")[0]
    return (whole, float(row.get_attribute("data-milliseconds")), row.get_attribute("data-phases"),
            row.get_attribute("data-parts") or "1")


def array_buffer(driver, reader, wav):
    """Milliseconds from picking `wav` to its whole arrayBuffer, in an empty document."""
    driver.get("about:blank")
    driver.get(reader.as_uri())
    started = time.perf_counter()
    driver.find_element(By.ID, "files").send_keys(str(wav))
    wait(driver, "#read:not(:empty)")
    return (time.perf_counter() - started) * 1000


def timings(driver, pages, reader, wav, runs):
    rounds = []
    for _ in range(runs + 1):
        measured = {"arrayBuffer": array_buffer(driver, reader, wav)}
        for label, page in pages.items():
            for engine, fragment in ENGINES:
                measured[(label, engine)] = pick_to_link(driver, page, fragment, wav)
        rounds.append(measured)
    return rounds[1:]


def browser_processes(driver):
    """Pids of the browser chromedriver started and of all its descendants."""
    children = {}
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                parent = int((entry / "stat").read_text().rsplit(")", 1)[1].split()[1])
            except (OSError, IndexError, ValueError):
                continue
            children.setdefault(parent, []).append(int(entry.name))
    found, todo = [], [driver.service.process.pid]
    while todo:
        pid = todo.pop()
        found.append(pid)
        todo.extend(children.get(pid, []))
    return found[1:]


def resident(pids):
    """Resident bytes of each process still there, each page shared between processes
    counted in equal parts (the proportional set size), so that the sum counts it once."""
    sizes = {}
    for pid in pids:
        try:
            for line in Path(f"/proc/{pid}/smaps_rollup").read_text().splitlines():
                if line.startswith("Pss:"):
                    sizes[pid] = int(line.split()[1]) * 1024
        except OSError:
            pass
    return sizes


def memory_growth(driver, page, wav):
    """Growth of the browser's resident memory over the empty page: peak and after the row."""
    driver.get("about:blank")
    driver.get(page.as_uri())
    time.sleep(1)
    base = resident(browser_processes(driver))
    peak = {"total": 0, "largest": 0}
    stop = threading.Event()

    def sample():
        while not stop.is_set():
            sizes = resident(browser_processes(driver))
            peak["total"] = max(peak["total"], sum(sizes.values()))
            peak["largest"] = max(peak["largest"], max(sizes.values(), default=0))
            time.sleep(0.01)

    sampler = threading.Thread(target=sample)
    sampler.start()
    driver.find_element(By.ID, "files").send_keys(str(wav))
    WebDriverWait(driver, 900, poll_frequency=0.05).until(
        lambda d: d.find_elements(By.CSS_SELECTOR, "#rows .row[data-state=converted], #rows .row[data-state=failed]"))
    time.sleep(0.5)
    stop.set()
    sampler.join()
    after = resident(browser_processes(driver))
    return {"base": sum(base.values()), "peak": peak["total"] - sum(base.values()),
            "largest base": max(base.values()), "largest peak": peak["largest"] - max(base.values()),
            "after": sum(after.values()) - sum(base.values())}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--page", type=Path, required=True)
    parser.add_argument("--before", action="append", default=[], metavar="LABEL=PAGE",
                        help="an earlier build of the page, measured beside it")
    parser.add_argument("--cores", type=int, help="the cores the pages are told the machine has")
    parser.add_argument("--dravel", type=Path, required=True)
    parser.add_argument("--memory", type=Path, help="a long WAV whose memory growth to measure")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--core", type=int, default=2)
    parser.add_argument("wav", type=Path)
    arguments = parser.parse_args()
    wav = arguments.wav.resolve()
    pages = {label: Path(path).resolve() for label, path in (before.split("=", 1) for before in arguments.before)}
    pages["page"] = arguments.page.resolve()
    cli = command_line(arguments.dravel.resolve(), wav, arguments.core, arguments.runs)
    print(f"{wav.name}: {wav.stat().st_size / MIB:.0f} MiB")
    print(f"command line on one core: {cli:.1f} ms")
    driver = browser(arguments.cores)
    try:
        with tempfile.TemporaryDirectory() as folder:
            reader = Path(folder) / "reader.html"
            reader.write_text(READER)
            rounds = timings(driver, pages, reader, wav, arguments.runs)
        read = statistics.median(measured["arrayBuffer"] for measured in rounds)
        print(f"file.arrayBuffer() in an empty page, pick to its bytes: {read:.1f} ms; "
              f"{driver.execute_script('return navigator.hardwareConcurrency')} cores as the pages see them")
        for label in pages:
            for engine, _ in ENGINES:
                whole = [measured[(label, engine)][0] for measured in rounds]
                worker = [measured[(label, engine)][1] for measured in rounds]
                ratios = [measured[(label, engine)][0] / measured["arrayBuffer"] for measured in rounds]
                print(f"{label}, {engine}: pick to link {statistics.median(whole):.1f} ms "
                      f"({statistics.median(ratios):.2f}x arrayBuffer, rounds {min(ratios):.2f}-{max(ratios):.2f}; "
                      f"{statistics.median(whole) / cli:.1f}x the command line), worker {statistics.median(worker):.1f} ms, "
                      f"{rounds[-1][(label, engine)][3]} worker(s), steps of the last round {rounds[-1][(label, engine)][2]}")
        if arguments.memory:
            long_wav = arguments.memory.resolve()
            print(f"memory, {long_wav.name} ({long_wav.stat().st_size / MIB:.0f} MiB), SIMD module:")
            for label, page in pages.items():
                # A browser of its own, so that no earlier run's leftovers count.
                fresh = browser(arguments.cores)
                try:
                    growth = memory_growth(fresh, page, long_wav)
                finally:
                    fresh.quit()
                print(f"{label}: empty page {growth['base'] / MIB:.0f} MiB in all processes; grew by "
                      f"{growth['peak'] / MIB:.0f} MiB at the peak, {growth['after'] / MIB:.0f} MiB after the row; "
                      f"largest process {growth['largest base'] / MIB:.0f} MiB, grew by {growth['largest peak'] / MIB:.0f} MiB")
    finally:
        driver.quit()


if __name__ == "__main__":
    main()
