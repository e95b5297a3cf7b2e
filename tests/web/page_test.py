#!/usr/bin/env python3
"""dravel.html in headless Chromium against the command-line program.

One table of inputs is picked at once, on each engine the page ships (WebAssembly with and
without SIMD): every row must show the lines `dravel NAME` prints (and, for a refused file, a
plain-words hint beside them), offer a download named as dravel names its output and holding
its bytes, and give the exact duration and the padding of that stream; while they convert,
each bar's percentage is shown. Then "download all" must pass `unzip -t`, hold every stream
once, list its UTF-8 names alike in unzip, 7-Zip and Python, and say which of two namesakes it
kept. On the rows of the table: the summary, the namesakes marked, one control to pick files,
the WAV and C array downloads against the .raw, the player from the keyboard, the waveform;
rows removed while waiting, converting or done, and "Clear all". Dropped files get their rows
too; at 360 to 420 px nothing reaches past the viewport; the page makes no network request
(its policy must refuse one). Last, the screenshots for the documentation (wide, and at 400 px
beside it as NAME-narrow.png).

Every wait is for an event (a row's state, a download complete in a folder of its own) with a
bound that only a fault reaches, so that a busy machine slows the test without failing it.

  page_test.py --page build/web/dravel.html --dravel build/test/dravel [--screenshot FILE]
"""
import argparse
import json
import math
import os
import random
import re
import struct
import subprocess
import sys
import tempfile
import time
import zipfile
from pathlib import Path

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.common.exceptions import TimeoutException
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import WebDriverWait

BANNER_LINES = 2
STALL_8000_HZ = 1 << 23
KERNELS = {"simd": "WasmSimd128", "plain": "Scalar"}  # the frame at which an 8000 Hz position stops advancing


def wav(frames, rate=16000, channels=1, bits=16, tag=1, fmt=b"WAVEfmt ", data=b"data", seed=1):
    """A canonical PCM WAV of `frames` frames: a loud sine (clipping at its peaks) over noise."""
    generator = random.Random(seed)
    width = bits // 8
    samples = bytearray()
    for n in range(frames):
        value = 1.3 * math.sin(2 * math.pi * 440 * n / max(rate, 1)) + generator.uniform(-0.2, 0.2)
        for _ in range(channels):
            value = max(-1.0, min(1.0, value))
            if bits == 8:
                samples.append(int(value * 127) + 128)
            else:
                samples += struct.pack("<h", int(value * 32767))
    return header(len(samples), rate, channels, bits, tag, fmt, data) + bytes(samples)


def header(size, rate, channels, bits, tag=1, fmt=b"WAVEfmt ", data=b"data"):
    block = channels * bits // 8
    return (b"RIFF" + struct.pack("<I", 36 + size) + fmt +
            struct.pack("<IHHIIHH", 16, tag, channels, rate, rate * block % (1 << 32), block, bits) +
            data + struct.pack("<I", size))


def long_8000_hz():
    """8-bit mono at 8000 Hz, past the frame where the position stalls: noise, quickly made."""
    frames = STALL_8000_HZ + 200_000
    return header(frames, 8000, 1, 8) + random.Random(7).randbytes(frames)


FOLDER = None  # a folder picked as a file: the browser cannot read it, as dravel cannot

# name, content, whether the page marks a stalled position
CASES = [
    ("folder.wav", FOLDER, False),
    ("empty.wav", lambda: b"", False),
    ("no-wave-fmt.wav", lambda: b"RIFF\x24\0\0\0WAVEJUNK" + bytes(40), False),
    ("float.wav", lambda: wav(100, tag=3), False),
    ("three-channels.wav", lambda: wav(100, channels=1)[:22] + b"\x03\0" + wav(100)[24:], False),
    ("24-bit.wav", lambda: header(300, 16000, 1, 24) + bytes(300), False),
    # the format block past the first 4 KiB, after a run of zeros
    ("24-bit-far.wav", lambda: b"RIFF" + bytes(5000) + header(300, 16000, 1, 24)[8:] + bytes(300), False),
    ("huge-rate.wav", lambda: header(100, 0x80000000, 1, 8) + bytes(100), False),
    ("no-data.wav", lambda: wav(100, data=b"dat_"), False),
    ("too-long-for-its-rate.wav", lambda: wav(200_000, rate=1, bits=8), False),
    ("mono8-8000.wav", lambda: wav(8000, rate=8000, bits=8), False),
    ("mono16-16000.wav", lambda: wav(16000, rate=16000), False),
    ("stereo8-11025.wav", lambda: wav(11025, rate=11025, channels=2, bits=8), False),
    ("stereo16-44100.wav", lambda: wav(44100, rate=44100, channels=2), False),
    ("stereo16-96000.wav", lambda: wav(50000, rate=96000, channels=2), False),
    ("odd-rate-22051.wav", lambda: wav(30000, rate=22051, bits=8, channels=2), False),
    ("odd-rate-7.wav", lambda: wav(20, rate=7), False),
    ("rate-0.wav", lambda: wav(10, rate=0), True),
    ("padding-1.wav", lambda: wav(255, rate=16000), False),
    ("padding-256.wav", lambda: wav(256, rate=16000), False),
    ("take.b.wav", lambda: wav(1000, rate=12000, channels=2), False),
    ("no extension", lambda: wav(1000, rate=32000, bits=8), False),
    ("voix à l'été.wav", lambda: wav(1000, rate=48000), False),
    ("past-the-stall.wav", long_8000_hz, True),
    ("exactly-2.400-s.wav", lambda: wav(52920, rate=22050), False),
    ("café ☃.wav", lambda: wav(3000, rate=44100, seed=3), False),
    ("song.mp3.wav", lambda: b"ID3\x04\0\0" + bytes(200), False),
    ("no extension.WAV", lambda: wav(700, rate=8000, seed=5), False),  # the same output name as "no extension"
]

# The plain-words hint beside a refused file's line: a phrase it must hold.
HINTS = {
    "folder.wav": "a folder", "empty.wav": "The file is empty", "no-wave-fmt.wav": "format block",
    "float.wav": "floating-point samples", "three-channels.wav": "3 channels", "24-bit.wav": "24-bit samples",
    "24-bit-far.wav": "24-bit samples",
    "huge-rate.wav": "2,147,483,648 samples a second", "no-data.wav": 'no sound ("data")',
    "too-long-for-its-rate.wav": "longer than a 32-bit length", "song.mp3.wav": "an MP3 file",
}
# Rows whose WAV and C downloads are checked against their .raw, and the C name each gets.
C_NAMES = {"take.b.wav": "take_b", "voix à l'été.wav": "voix_a_l_ete", "café ☃.wav": "cafe",
           "padding-1.wav": "padding_1", "no extension": "no_extension"}


def command_line_runs(dravel, folder):
    """What `dravel NAME` prints (after the banner) and writes, for every case."""
    expected = {}
    for name, make, stalls in CASES:
        if make is FOLDER:
            (folder / name).mkdir()
        else:
            (folder / name).write_bytes(make())
    for name, _, stalls in CASES:
        run = subprocess.run([dravel, name], cwd=folder, capture_output=True, check=False)
        lines = run.stdout.decode().split("\n", BANNER_LINES)[BANNER_LINES]
        output_name = name[:name.rindex(".")] if name.rfind(".") > 0 else name
        output = folder / (output_name + ".raw")
        expected[name] = {"lines": lines, "output_name": output.name, "stalls": stalls,
                          "bytes": output.read_bytes() if output.exists() else None}
        if output.exists():
            output.unlink()
    return expected


def browser(downloads):
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    options.add_argument("--headless=new")
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    options.add_argument("--window-size=1100,900")
    options.add_experimental_option("prefs", {
        "download.default_directory": str(downloads), "download.prompt_for_download": False,
        "profile.default_content_setting_values.automatic_downloads": 1})
    options.set_capability("goog:loggingPrefs", {"performance": "ALL", "browser": "ALL"})
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    driver.execute_cdp_cmd("Browser.setDownloadBehavior", {"behavior": "allow", "downloadPath": str(downloads)})
    return driver


def wait_for(driver, condition, seconds=300):
    return WebDriverWait(driver, seconds, poll_frequency=0.1).until(lambda _: condition())


def download(driver, downloads, click, name, size=None, seconds=300):
    """Starts a download with `click` into a folder of its own, then waits for what Chromium
    shows once it is done: the file under its final name, `size` bytes long where the size is
    known (a number, or a function that gives it once the page has it), and no partial
    .crdownload beside it. The bound is reached only when no download comes; the path, or
    None then."""
    download.count = getattr(download, "count", 0) + 1
    folder = downloads / str(download.count)
    folder.mkdir()
    driver.execute_cdp_cmd("Browser.setDownloadBehavior", {"behavior": "allow", "downloadPath": str(folder)})
    click()
    path = folder / name
    expected_size = size if callable(size) else lambda: size
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if (path.exists() and not any(folder.glob("*.crdownload")) and
                expected_size() in (None, path.stat().st_size)):
            return path
        time.sleep(0.1)
    return None


def click(driver, element):
    """A click that depends on no layout (nothing scrolled into view or in front of it)."""
    return lambda: driver.execute_script("arguments[0].click();", element)


# Every row's progress at one moment: its bar, the percentage shown beside it, its name.
# Records every bar shown while the rows convert, as each change to the list leaves it: its
# value, the percentage beside it, its accessible name and the row's file.
WATCH_PROGRESS = """window.progressSeen = [];
new MutationObserver(() => {
  for (const row of document.querySelectorAll('#rows .row')) {
    if (row.querySelector('.progress-line').hidden) continue;
    const bar = row.querySelector('.progress');
    window.progressSeen.push([bar.value, row.querySelector('.percent').textContent, bar.getAttribute('aria-label'),
                              row.querySelector('.name').textContent]);
  }
}).observe(document.getElementById('rows'), {subtree: true, childList: true, characterData: true, attributes: true});"""


def pick(driver, paths, failures=None):
    if failures is not None:
        driver.execute_script(WATCH_PROGRESS)
    driver.find_element(By.ID, "files").send_keys("\n".join(str(path) for path in paths))
    rows = lambda: driver.find_elements(By.CSS_SELECTOR, "#rows .row")
    wait_for(driver, lambda: len(rows()) >= len(paths) and
             all(row.get_attribute("data-state") in ("converted", "failed") for row in rows()), 300)
    if failures is not None:
        seen = driver.execute_script("return window.progressSeen")
        if not any(value > 0 for value, _, _, _ in seen):
            failures.append("no bar was seen to move while the rows converted")
        for value, shown, label, name in seen:
            if shown != f"{math.floor(value * 100)} %" or label != f"Converting {name}":
                failures.append(f"{name!r}: the bar at {value} shows {shown!r} and is named {label!r}")
                break
    return rows()


def drop(driver, paths, then=""):
    """Drops the files at `paths` on the page, then runs the script `then` in the same task
    (so that no message from a worker comes between) and gives what it returns. The test's
    own input holds the files that the drop carries."""
    holder = driver.execute_script(
        "const input = document.createElement('input'); input.type = 'file'; input.multiple = true;"
        "document.body.append(input); return input;")
    holder.send_keys("\n".join(str(path) for path in paths))
    return driver.execute_script("""
        const carried = new DataTransfer();
        for (const file of arguments[0].files) carried.items.add(file);
        arguments[0].remove();
        document.getElementById('drop').dispatchEvent(
            new DragEvent('drop', {dataTransfer: carried, bubbles: true, cancelable: true}));
        """ + then, holder)


def shown_duration(frames, rate):
    """To the millisecond below, exactly: 52,920 frames at 22,050 Hz are "2.400 s"."""
    whole, millis = divmod(frames * 1000 // rate, 1000)
    hours, minutes, seconds = whole // 3600, whole // 60 % 60, whole % 60
    if hours:
        return f"{hours}:{minutes:02}:{seconds:02}.{millis:03}"
    return f"{minutes}:{seconds:02}.{millis:03}" if minutes else f"{seconds}.{millis:03} s"


def check_engine(driver, page, engine, inputs, expected, downloads, failures):
    driver.get("about:blank")  # a new document, not just a new fragment
    driver.get(page.as_uri() + ("#no-simd" if engine == "plain" else ""))
    shown = driver.find_element(By.TAG_NAME, "html").get_attribute("data-engine")
    if shown != engine:
        failures.append(f"{engine}: the page chose the {shown} module")
        return
    rows = pick(driver, [inputs / name for name, _, _ in CASES], failures)
    kernels = {row.get_attribute("data-kernel") for row in rows if row.get_attribute("data-kernel")}
    if kernels != {KERNELS[engine]}:
        failures.append(f"{engine}: the rows were converted by the kernels {kernels}, not {KERNELS[engine]}")
    for row, (name, _, _) in zip(rows, CASES):
        want = expected[name]
        where = f"{engine}, {name!r}"
        lines = row.find_element(By.CSS_SELECTOR, ".lines").get_attribute("textContent")
        if lines != want["lines"]:
            failures.append(f"{where}: shows {lines!r}, dravel prints {want['lines']!r}")
        hint = row.find_element(By.CSS_SELECTOR, ".hint").get_attribute("textContent")
        if HINTS.get(name, "") not in hint or bool(hint) != (name in HINTS):
            failures.append(f"{where}: the hint is {hint!r}, not one holding {HINTS.get(name)!r}")
        link = row.find_element(By.CSS_SELECTOR, ".download")
        stall = row.find_element(By.CSS_SELECTOR, ".stall").get_attribute("textContent")
        if bool(stall) != want["stalls"]:
            failures.append(f"{where}: the stalled position is {'marked' if stall else 'not marked'}")
        if want["bytes"] is None:
            if link.get_attribute("href"):
                failures.append(f"{where}: offers a download, dravel writes nothing")
            continue
        if link.get_attribute("download") != want["output_name"]:
            failures.append(f"{where}: named {link.get_attribute('download')!r}, not {want['output_name']!r}")
            continue
        saved = download(driver, downloads, click(driver, link), want["output_name"], len(want["bytes"]))
        if saved is None:
            failures.append(f"{where}: {want['output_name']} was not downloaded")
        elif saved.read_bytes() != want["bytes"]:
            failures.append(f"{where}: the downloaded bytes differ from dravel's")
        report = want["lines"].split("[PCM, ")[1].split(", ")
        rate, frames = int(report[0].split()[0]), int(report[3].split()[0])
        length = len(want["bytes"])
        exact = frames / rate * 16000 if rate else math.inf
        padding = length - (math.trunc(exact) if math.isfinite(exact) else 0)
        duration = row.find_element(By.CSS_SELECTOR, ".duration").text
        if rate and duration != shown_duration(frames, rate):
            failures.append(f"{where}: {frames} frames at {rate} Hz shown as {duration!r}")
        padding_shown = row.find_element(By.CSS_SELECTOR, ".padding").text
        if padding_shown != f"{padding:,} {'byte' if padding == 1 else 'bytes'}":
            failures.append(f"{where}: padding shown as {padding_shown!r}, not {padding} bytes")
        if name.startswith("padding-") and padding != int(name[8:-4]):
            failures.append(f"{where}: the input gives a padding of {padding}")

    button = driver.find_element(By.ID, "download-all")
    archive_size = lambda: int(button.get_attribute("data-bytes") or -1)  # the page says it once written
    archive = download(driver, downloads, click(driver, button), "dravel.zip", archive_size)
    if archive is None:
        failures.append(f"{engine}: dravel.zip was not downloaded")
        return
    test = subprocess.run(["unzip", "-t", str(archive)], capture_output=True, check=False)
    if test.returncode != 0:
        failures.append(f"{engine}: unzip -t fails on the archive:\n{(test.stdout + test.stderr).decode(errors='replace')}")
    with zipfile.ZipFile(archive) as members:
        held = {info.filename: members.read(info) for info in members.infolist()}
        comments = {info.filename: info.comment.decode() for info in members.infolist() if info.comment}
    streams = {want["output_name"]: want["bytes"] for want in expected.values() if want["bytes"] is not None}
    if held != streams:
        failures.append(f"{engine}: the archive holds {sorted(held)}, not every stream once with its bytes")
    check_archive_names(archive, sorted(streams), comments, f"{engine}: dravel.zip", failures)


def check_archive_names(archive, names, comments, where, failures):
    """Info-ZIP's unzip and 7-Zip list the names as Python's zipfile reads them (UTF-8, "café
    ☃.raw" included), 7-Zip finds no error, and the member kept of two namesakes says which
    file it came from."""
    listings = {
        "unzip -Z1": subprocess.run(["unzip", "-Z1", str(archive)], capture_output=True).stdout.decode(),
        "7z l": "\n".join(line[7:] for line in subprocess.run(
            ["7z", "l", "-slt", "-sccUTF-8", str(archive)], capture_output=True).stdout.decode().splitlines()
            if line.startswith("Path = ") and line[7:] != str(archive)),
    }
    for tool, listing in listings.items():
        if sorted(listing.splitlines()) != names:
            failures.append(f"{where}: {tool} lists {sorted(listing.splitlines())}, not {names}")
    tested = subprocess.run(["7z", "t", str(archive)], capture_output=True)
    if tested.returncode != 0:
        failures.append(f"{where}: 7z t fails:\n{tested.stdout.decode(errors='replace')[-600:]}")
    kept = comments.get("no extension.raw", "")
    if '"no extension.WAV"' not in kept or '"no extension"' not in kept or set(comments) != {"no extension.raw"}:
        failures.append(f"{where}: the member comments are {comments}, not one naming the namesake kept")


def rows_named(driver):
    return {row.find_element(By.CSS_SELECTOR, ".name").get_attribute("textContent"): row
            for row in driver.find_elements(By.CSS_SELECTOR, "#rows .row")}


def check_list(driver, expected, downloads, failures):
    """On the rows of the whole table: the summary, the namesakes marked, one control to pick
    files, and each checked row's WAV and C array against its .raw."""
    converted = sum(want["bytes"] is not None for want in expected.values())
    summary = driver.find_element(By.ID, "summary").text
    if summary != f"{len(CASES)} files: {converted} converted, {len(CASES) - converted} refused":
        failures.append(f"the summary says {summary!r}")
    rows = rows_named(driver)
    marks = {name: rows[name].get_attribute("data-namesake") for name in ("no extension", "no extension.WAV")}
    if marks != {"no extension": "left out", "no extension.WAV": "kept"}:
        failures.append(f"two rows that download as 'no extension.raw' are marked {marks}")
    unmarked = [name for name, row in rows.items() if name not in marks and row.get_attribute("data-namesake")]
    if unmarked:
        failures.append(f"rows without a namesake are marked: {unmarked}")
    # The one control: the browser's own file button is not shown, the page's opens its picker.
    picked = driver.execute_script("""
        const picker = document.getElementById('files');
        let opened = false;
        picker.click = () => { opened = true; };
        document.getElementById('choose').click();
        delete picker.click;
        return [opened, picker.getClientRects().length];""")
    if picked != [True, 0]:
        failures.append(f"'Choose WAV files' opens the picker, and the browser's button shows: {picked}")
    for name, identifier in C_NAMES.items():
        raw = expected[name]["bytes"]
        stem = expected[name]["output_name"][:-4]
        wav_button = rows[name].find_element(By.CSS_SELECTOR, ".download-wav")
        saved = download(driver, downloads, click(driver, wav_button), f"{stem}-16kHz-8bit.wav", 44 + len(raw))
        if saved is None:
            failures.append(f"{name!r}: its WAV was not downloaded")
        else:
            check_wav(saved.read_bytes(), raw, name, failures)
        c_button = rows[name].find_element(By.CSS_SELECTOR, ".download-c")
        c_size = lambda: int(c_button.get_attribute("data-bytes") or -1)
        saved = download(driver, downloads, click(driver, c_button), f"{stem}.c", c_size)
        if saved is None:
            failures.append(f"{name!r}: its C array was not downloaded")
        else:
            check_c_array(saved, raw, identifier, name, failures)


def check_wav(wav_bytes, raw, name, failures):
    """16 kHz mono 8-bit, each value times 4 about 128, as the manual's listening commands scale it."""
    want = header(len(raw), 16000, 1, 8) + bytes((value * 4 + 128) & 0xFF for value in struct.unpack(f"{len(raw)}b", raw))
    if wav_bytes != want:
        failures.append(f"{name!r}: the WAV is not the .raw's {len(raw)} values times 4 at 16 kHz")


def check_c_array(path, raw, identifier, name, failures):
    """`const signed char NAME[LENGTH] = { ... };` that a C compiler takes, with the .raw's values."""
    text = path.read_text()
    found = re.search(r"const signed char (\w+)\[(\d+)\] = \{([^}]*)\};", text)
    values = [int(value) for value in found.group(3).replace(",", " ").split()] if found else None
    if not found or found.group(1) != identifier or int(found.group(2)) != len(raw) or \
            values != list(struct.unpack(f"{len(raw)}b", raw)):
        failures.append(f"{name!r}: the C array is not {identifier}[{len(raw)}] with the .raw's values")
    compiled = subprocess.run(["gcc", "-std=c99", "-Wall", "-Wextra", "-pedantic", "-Werror", "-c", "-x", "c",
                               str(path), "-o", os.devnull], capture_output=True, text=True)
    if compiled.returncode != 0:
        failures.append(f"{name!r}: gcc refuses the C array:\n{compiled.stderr}")


def check_remove_and_clear(driver, inputs, failures):
    """A row removed, waiting or converting or done, goes with its conversion; the rest go on;
    "Clear all" empties the list."""
    before = rows_named(driver)
    done = "mono8-8000.wav"
    click(driver, before[done].find_element(By.CSS_SELECTOR, ".remove"))()
    added = ["stereo16-44100.wav", "past-the-stall.wav", "padding-256.wav", "odd-rate-7.wav"]
    # Dropped and removed in one script, so that the first added row is still converting
    # (no message from its worker can come between) and the last one waiting.
    states = drop(driver, [inputs / name for name in added], """
        const rows = document.querySelectorAll('#rows .row');
        return [rows[rows.length - 4], rows[rows.length - 1]].map((row) => {
          const state = row.dataset.state;
          row.querySelector('.remove').click();
          return state;
        });""")
    if states != ["converting", "waiting"]:
        failures.append(f"the rows removed were {states}, not one converting and one waiting")
    wait_for(driver, lambda: all(row.get_attribute("data-state") in ("converted", "failed")
                                 for row in driver.find_elements(By.CSS_SELECTOR, "#rows .row")))
    names = [row.find_element(By.CSS_SELECTOR, ".name").get_attribute("textContent")
             for row in driver.find_elements(By.CSS_SELECTOR, "#rows .row")]
    want = [name for name, _, _ in CASES if name != done] + added[1:3]
    if names != want:
        failures.append(f"after removing rows the list holds {names[-6:]} at its end, not {want[-6:]}")
    summary = driver.find_element(By.ID, "summary").text
    if not summary.startswith(f"{len(want)} files: "):
        failures.append(f"after removing rows the summary says {summary!r}")
    click(driver, driver.find_element(By.ID, "clear-all"))()
    left = [len(driver.find_elements(By.CSS_SELECTOR, "#rows .row")), driver.find_element(By.ID, "summary").text,
            driver.find_element(By.ID, "download-all").is_enabled(), driver.find_element(By.ID, "clear-all").is_enabled()]
    if left != [0, "", False, False]:
        failures.append(f"after 'Clear all': rows, summary, download all and clear all are {left}")


NARROW_WIDTHS = (360, 400, 420)
# Elements that reach past the viewport or past the page's margins (the body's content box).
OUTSIDE_VIEWPORT = """const width = document.documentElement.clientWidth;
const body = document.body.getBoundingClientRect();
const style = getComputedStyle(document.body);
const left = Math.max(0, body.left + parseFloat(style.paddingLeft));
const right = Math.min(width, body.right - parseFloat(style.paddingRight));
const outside = [...document.body.querySelectorAll('*')].filter((element) => {
  const box = element.getBoundingClientRect();
  return element.getClientRects().length > 0 && (box.left < left - 0.5 || box.right > right + 0.5);
}).map((element) => element.className || element.tagName);
return [width, document.documentElement.scrollWidth, outside];"""


def check_narrow(driver, page, inputs, failures, screenshot=None):
    """A phone's width: no element of a full row, a refused one or the long one reaches past
    the viewport or the page's margins; the screenshot for the documentation at 400 px."""
    driver.get("about:blank")
    driver.get(page.as_uri())
    driver.set_window_size(NARROW_WIDTHS[0], 900)
    pick(driver, [inputs / name for name in ("greeting.wav", "float.wav", "past-the-stall.wav", "voix à l'été.wav")])
    for width in NARROW_WIDTHS:
        driver.set_window_size(width, 900)
        viewport, scrolled, outside = driver.execute_script(OUTSIDE_VIEWPORT)
        if viewport > width or scrolled > viewport or outside:
            failures.append(f"at {width} px (viewport {viewport}, page {scrolled}): outside it {outside}")
    if screenshot:
        driver.set_window_size(400, 1300)
        driver.execute_script("window.scrollTo(0, 0)")
        driver.save_screenshot(str(screenshot))
    driver.set_window_size(1100, 900)


def check_player_and_canvas(driver, failures):
    row = driver.find_elements(By.CSS_SELECTOR, "#rows .row[data-state=converted]")[0]
    pixels = driver.execute_script("""
        const canvas = arguments[0].querySelector('canvas');
        const data = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
        let drawn = 0;
        for (let i = 3; i < data.length; i += 4) if (data[i] !== 0) drawn++;
        return drawn;""", row)
    if pixels == 0:
        failures.append("the waveform canvas is blank")
    for button in ("play-converted", "play-original"):
        control = row.find_element(By.CLASS_NAME, button)
        control.send_keys(Keys.ENTER)  # reached and started from the keyboard
        try:
            wait_for(driver, lambda: driver.execute_script(
                "const p = document.getElementById('player'); return !p.paused && p.currentTime > 0;"))
        except TimeoutException:
            failures.append(f"{button}: the player did not start")
        control.send_keys(Keys.ENTER)
        try:
            wait_for(driver, lambda: driver.execute_script("return document.getElementById('player').paused"))
        except TimeoutException:
            failures.append(f"{button}: the player did not stop")


def check_drop(driver, page, inputs, expected, failures):
    """Files dropped on the page get their rows as picked ones do."""
    dropped = ["stereo16-44100.wav", "float.wav"]
    driver.get("about:blank")
    driver.get(page.as_uri())
    drop(driver, [inputs / name for name in dropped])
    rows = driver.find_elements(By.CSS_SELECTOR, "#rows .row")
    wait_for(driver, lambda: all(row.get_attribute("data-state") in ("converted", "failed") for row in rows))
    shown = [row.find_element(By.CSS_SELECTOR, ".lines").get_attribute("textContent") for row in rows]
    if shown != [expected[name]["lines"] for name in dropped]:
        failures.append(f"dropped files show {shown}")


def check_no_request(driver, page, failures):
    """No request but the page itself and its own blobs, and the policy refuses any other."""
    # Both the refused fetch and the policy's report of it, however long the browser takes.
    driver.set_script_timeout(120)
    refused = driver.execute_async_script("""
        const done = arguments[arguments.length - 1];
        const violated = new Promise((resolve) => document.addEventListener('securitypolicyviolation', resolve));
        fetch('http://127.0.0.1:9/probe').then(() => done('fetched'), () => violated.then(() => done(true)));""")
    if refused is not True:
        failures.append(f"the page's policy does not refuse a request ({refused})")
    for entry in driver.get_log("performance"):
        message = json.loads(entry["message"])["message"]
        if message["method"] != "Network.requestWillBeSent":
            continue
        url = message["params"]["request"]["url"]
        if url.startswith("blob:") or url.split("#")[0] == page.as_uri():
            continue
        if url == "http://127.0.0.1:9/probe":
            continue  # the probe above, refused before it left
        failures.append(f"the page requested {url}")


def far_header():
    """Before the sound, a LIST chunk of 6 MiB whose text starts with "data": the chunks decide
    the header only where they lead past it, many of the stream's pieces into the file."""
    text = b"data" + bytes(6 << 20)
    sound = wav(88200, rate=44100, channels=2)[44:]
    start = header(len(sound), 44100, 2, 16)
    return start[:-8] + b"LIST" + struct.pack("<I", len(text)) + text + start[-8:] + sound


# Files the page reads in many pieces, and one it refuses unread: name, content (bytes, or
# the first bytes of a file and its size, the rest a hole)
STREAMED = [
    ("far-header.wav", far_header()),
    # a "dat_" chunk first: the byte search finds "data" only 5 MiB on
    ("late-data.wav", wav(1000, data=b"dat_") + bytes(5 << 20) + b"data" + struct.pack("<I", 4000) + wav(2000)[44:]),
    ("two-gib.wav", (header((1 << 31) - 44, 16000, 1, 16), 1 << 31)),
    # refused only at their end, without being held whole
    ("video.wav", (b"\0\0\0\x20ftypisom", 1200 << 20)),
    ("another-riff.wav", (b"RIFF\xf8\xff\xff\x4bAVI LIST", 1200 << 20)),
]


def check_streamed(driver, page, dravel, folder, downloads, failures):
    """Each file as the command line has it, on both engines: headers decided only many
    pieces into the file; the memory line for an input of 2 GiB; files of 1.2 GiB that are no
    WAV, or a RIFF file of another kind, refused without being held whole."""
    folder.mkdir()
    for name, content in STREAMED:
        with open(folder / name, "wb") as file:
            if isinstance(content, tuple):
                file.write(content[0])
                file.truncate(content[1])
            else:
                file.write(content)
    expected = {}
    for name, _ in STREAMED:
        run = subprocess.run([dravel, name], cwd=folder, capture_output=True, check=False)
        output = folder / (name[:name.rindex(".")] + ".raw")
        expected[name] = (run.stdout.decode().split("\n", BANNER_LINES)[BANNER_LINES],
                          output.read_bytes() if output.exists() else None)
        output.unlink(missing_ok=True)
    for engine in ("simd", "plain"):
        driver.get("about:blank")
        driver.get(page.as_uri() + ("#no-simd" if engine == "plain" else ""))
        rows = pick(driver, [folder / name for name, _ in STREAMED])
        for row, (name, _) in zip(rows, STREAMED):
            lines, stream = expected[name]
            where = f"{engine}, {name!r}"
            shown = row.find_element(By.CSS_SELECTOR, ".lines").get_attribute("textContent")
            if shown != lines:
                failures.append(f"{where}: shows {shown!r}, dravel prints {lines!r}")
            link = row.find_element(By.CSS_SELECTOR, ".download")
            if stream is None:
                if link.get_attribute("href"):
                    failures.append(f"{where}: offers a download, dravel writes nothing")
                continue
            if not link.get_attribute("href"):
                failures.append(f"{where}: offers no download, dravel writes the stream")
                continue
            path = download(driver, downloads, click(driver, link), link.get_attribute("download"))
            if path is None or path.read_bytes() != stream:
                failures.append(f"{where}: the downloaded bytes differ from dravel's")


def swelling(size, seed):
    """`size` bytes of noise whose loudness rises and falls every 64 KiB, so that the
    waveform's columns differ."""
    noise = random.Random(seed).randbytes(size)
    step = 1 << 16
    pieces = []
    for at in range(0, size, step):
        scale = (at // step) % 17 / 16
        table = bytes(int((b - 256 if b > 127 else b) * scale) & 0xFF for b in range(256))
        pieces.append(noise[at:at + step].translate(table))
    return b"".join(pieces)


def shared_far_header():
    """A LIST chunk of 9 MiB before 12 MiB of sound: the header is decided with bytes held
    past where the later shares start."""
    text = bytes(9 << 20)
    sound = swelling(12 << 20, 4)
    start = header(len(sound), 44100, 2, 16)
    return start[:-8] + b"LIST" + struct.pack("<I", len(text)) + text + start[-8:] + sound


# Files large enough for the page to give shares of the stream to several workers.
SHARED = [
    ("long-stereo16-44100.wav", lambda: header(24 << 20, 44100, 2, 16) + swelling(24 << 20, 1) + b"\x01"),
    # past the frame where the position stalls, and 1 MiB short of the size its header declares
    ("long-mono8-8000.wav", lambda: header(21 << 20, 8000, 1, 8) + swelling(20 << 20, 2)),
    ("shared-far-header.wav", shared_far_header),
    # two chunks of the stream: of four shares, two are empty
    ("two-chunks-192000.wav", lambda: header(17 << 20, 192000, 2, 16) + swelling(17 << 20, 3)),
]
# Cores the page is told the machine has, the shares it must then make of each file above,
# and the module it runs on. The first row gives the waveforms the others must draw.
SHARINGS = [(2, 1, "simd"), (8, 4, "simd"), (4, 2, "plain")]

WAVEFORM = "return arguments[0].querySelector('canvas').toDataURL()"


def check_shared(driver, page, dravel, folder, downloads, failures):
    """Each large file in shares, on as many workers as the cores allow: the command line's
    lines and bytes, and the waveform that one worker draws."""
    folder.mkdir()
    expected = {}
    for name, make in SHARED:
        (folder / name).write_bytes(make())
        run = subprocess.run([dravel, name], cwd=folder, capture_output=True, check=False)
        output = folder / (name[:name.rindex(".")] + ".raw")
        expected[name] = (run.stdout.decode().split("\n", BANNER_LINES)[BANNER_LINES], output.read_bytes())
        output.unlink()
    cores = driver.execute_script("return navigator.hardwareConcurrency")
    waveforms = {}
    try:
        for told, parts, engine in SHARINGS:
            driver.execute_cdp_cmd("Emulation.setHardwareConcurrencyOverride", {"hardwareConcurrency": told})
            driver.get("about:blank")
            driver.get(page.as_uri() + ("#no-simd" if engine == "plain" else ""))
            rows = pick(driver, [folder / name for name, _ in SHARED], failures)
            for row, (name, _) in zip(rows, SHARED):
                lines, stream = expected[name]
                where = f"{told} cores, {engine}, {name!r}"
                if row.get_attribute("data-parts") != str(parts):
                    failures.append(f"{where}: converted in {row.get_attribute('data-parts')} shares, not {parts}")
                shown = row.find_element(By.CSS_SELECTOR, ".lines").get_attribute("textContent")
                if shown != lines:
                    failures.append(f"{where}: shows {shown!r}, dravel prints {lines!r}")
                    continue
                link = row.find_element(By.CSS_SELECTOR, ".download")
                path = download(driver, downloads, click(driver, link), link.get_attribute("download"), len(stream))
                if path is None or path.read_bytes() != stream:
                    failures.append(f"{where}: the downloaded bytes differ from dravel's")
                if path is not None:
                    path.unlink()
                waveform = driver.execute_script(WAVEFORM, row)
                if waveforms.setdefault(name, waveform) != waveform:
                    failures.append(f"{where}: the waveform differs from the one a single worker draws")
    finally:
        driver.execute_cdp_cmd("Emulation.setHardwareConcurrencyOverride", {"hardwareConcurrency": cores})


def phrase(seconds, rate, channels):
    """Something like a spoken phrase for the screenshot: syllables of a few tones, one too loud."""
    frames = int(seconds * rate)
    samples = bytearray()
    for n in range(frames):
        t = n / rate
        syllable = max(0.0, math.sin(2 * math.pi * 1.7 * t)) ** 2 * (1.6 if 1.2 < t < 1.5 else 0.7)
        value = syllable * (0.6 * math.sin(2 * math.pi * 180 * t) + 0.3 * math.sin(2 * math.pi * 720 * t) +
                            0.1 * math.sin(2 * math.pi * 2300 * t))
        value = max(-1.0, min(1.0, value))
        samples += struct.pack("<h", int(value * 32767)) * channels
    return header(len(samples), rate, channels, 16) + bytes(samples)


def take_screenshot(driver, page, inputs, path):
    shown = [inputs / "greeting.wav", inputs / "float.wav", inputs / "mono8-8000.wav"]
    driver.get("about:blank")
    driver.get(page.as_uri())
    pick(driver, shown)
    driver.set_window_size(1100, 1000)
    driver.save_screenshot(str(path))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--page", type=Path, required=True)
    parser.add_argument("--dravel", type=Path, required=True)
    parser.add_argument("--screenshot", type=Path)
    arguments = parser.parse_args()
    page = arguments.page.resolve()
    failures = []
    with tempfile.TemporaryDirectory() as work:
        inputs, downloads = Path(work) / "inputs", Path(work) / "downloads"
        inputs.mkdir()
        downloads.mkdir()
        expected = command_line_runs(arguments.dravel.resolve(), inputs)
        driver = browser(downloads)
        try:
            for engine in ("simd", "plain"):
                check_engine(driver, page, engine, inputs, expected, downloads, failures)
            check_player_and_canvas(driver, failures)
            check_list(driver, expected, downloads, failures)
            check_remove_and_clear(driver, inputs, failures)
            check_drop(driver, page, inputs, expected, failures)
            (inputs / "greeting.wav").write_bytes(phrase(2.4, 22050, 2))
            narrow = arguments.screenshot
            check_narrow(driver, page, inputs, failures, narrow and narrow.with_name(f"{narrow.stem}-narrow{narrow.suffix}"))
            check_streamed(driver, page, arguments.dravel.resolve(), Path(work) / "streamed", downloads, failures)
            check_shared(driver, page, arguments.dravel.resolve(), Path(work) / "shared", downloads, failures)
            check_no_request(driver, page, failures)
            if arguments.screenshot:
                take_screenshot(driver, page, inputs, arguments.screenshot)
        finally:
            driver.quit()
    for failure in failures:
        print("FAIL:", failure)
    print(f"page: {len(CASES)} inputs on 2 engines, {len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
