#!/usr/bin/env bash
# Gathers the inputs that builds are compared on into DIR, one case a folder DIR/N holding
# one file under the name it is run with: every input the black-box tests hand the program
# (collected while the test build's tests run) and the fuzzer's seed corpus, each distinct
# pair of name and bytes once. Needs the test build (`cmake --workflow --preset test`).
#   tests/collect_inputs.sh DIR             runs the test build's tests to collect them
#   tests/collect_inputs.sh DIR COLLECTED   takes what a run of those tests already put in
#                                           COLLECTED (DRAVEL_COLLECT_INPUTS=COLLECTED),
#                                           so that the suite runs once for both
set -euo pipefail
cd "$(dirname "$0")/.."
inputs=$1
seeds=$PWD/build/test/fuzz/make_seed_corpus
[ -x "$seeds" ] || { echo "collect_inputs: $seeds is missing; build the test preset first"; exit 1; }

if [ $# -ge 2 ]; then
  collected=$2
else
  collected=$(mktemp -d)
  trap 'rm -rf "$collected"' EXIT
  DRAVEL_COLLECT_INPUTS="$collected" ctest --test-dir build/test -j "$(nproc)" --output-on-failure >"$collected.log" 2>&1 ||
    { cat "$collected.log"; rm -f "$collected.log"; echo "collect_inputs: the tests failed"; exit 1; }
  rm -f "$collected.log"
fi
"$seeds" "$collected" >/dev/null
mkdir -p "$inputs"
declare -A seen
for file in "$collected"/*; do
  name=${file##*/}
  name=${name#*-*-}
  key="$(sha256sum <"$file" | cut -c1-64) $name"
  [ -z "${seen[$key]-}" ] || continue
  seen[$key]=1
  mkdir "$inputs/${#seen[@]}"
  mv "$file" "$inputs/${#seen[@]}/$name"
done
