#!/usr/bin/env bash
# The page in headless Chromium: builds dravel.html and the command-line program it is held
# against, then runs the page's table of inputs on both of its modules.
#   tests/web/run.sh [SCREENSHOT.png]     (default: build/web/web-page.png; the 400 px one beside it
#                                          as web-page-narrow.png)
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake --workflow --preset web >/dev/null
[ -f build/test/build.ninja ] || cmake --preset test >/dev/null
cmake --build --preset test --target dravel >/dev/null
# Debian's python3-selenium, whatever python3 comes first on PATH.
/usr/bin/python3 tests/web/page_test.py --page build/web/dravel.html --dravel build/test/dravel \
  --screenshot "${1:-build/web/web-page.png}"
