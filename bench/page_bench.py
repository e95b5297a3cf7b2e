#!/usr/bin/env python3
"""How long dravel.html takes for one file in headless Chromium, beside the command line.

  page_bench.py --page build/web/dravel.html --dravel build/release/dravel WAV [--runs N] [--core N]

The command line runs pinned to one core (taskset); the page's time is the worker's, from
the first byte read to the last chunk of the stream handed over (the row shows it as
data-milliseconds, and the time of each step as data-phases, the waveforms after the
stream), and the whole time from picking the file to the row's download link.
Both on the SIMD module and on the one without. Prints medians.
"""
import argparse
import os
import statistics
import subprocess
import tempfile
import time
from pathlib import Path

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait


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


def page_runs(page, wav, runs):
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    options.add_argument("--headless=new")
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    results = {}
    try:
        for engine, fragment in (("simd", ""), ("plain", "#no-simd")):
            worker, whole, phases = [], [], []
            for _ in range(runs + 1):
                driver.get("about:blank")
                driver.get(page.as_uri() + fragment)
                started = time.perf_counter()
                driver.find_element(By.ID, "files").send_keys(str(wav))
                WebDriverWait(driver, 600, poll_frequency=0.005).until(
                    lambda d: d.find_elements(By.CSS_SELECTOR, "#rows .row .download[href]"))
                whole.append(time.perf_counter() - started)
                row = WebDriverWait(driver, 600, poll_frequency=0.005).until(
                    lambda d: d.find_element(By.CSS_SELECTOR, "#rows .row[data-state=converted]"))
                worker.append(float(row.get_attribute("data-milliseconds")))
                phases.append(row.get_attribute("data-phases"))
            results[engine] = (statistics.median(worker[1:]), statistics.median(whole[1:]) * 1000)
            print(f"page, {engine}: steps of the last run {phases[-1]}")
    finally:
        driver.quit()
    return results


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--page", type=Path, required=True)
    parser.add_argument("--dravel", type=Path, required=True)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--core", type=int, default=2)
    parser.add_argument("wav", type=Path)
    arguments = parser.parse_args()
    wav = arguments.wav.resolve()
    cli = command_line(arguments.dravel.resolve(), wav, arguments.core, arguments.runs)
    print(f"command line on one core: {cli:.1f} ms")
    for engine, (worker, whole) in page_runs(arguments.page.resolve(), wav, arguments.runs).items():
        print(f"page, {engine}: worker {worker:.1f} ms ({worker / cli:.2f}x), pick to link {whole:.1f} ms "
              f"({whole / cli:.2f}x)")


if __name__ == "__main__":
    main()
