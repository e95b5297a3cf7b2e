#!/usr/bin/env bash
# dravel.exe must write what the Linux build writes: runs both builds on every input file
# the black-box tests give the program and on the fuzzer's seed corpus, and fails on the
# first difference in output bytes, console lines (the Windows lines end in CR LF, the
# Linux ones in LF) or exit status. Needs the test and windows builds (`cmake --workflow
# --preset test`, `cmake --workflow --preset windows`). Runs dravel.exe through
# cmake/wine-run.sh, so a WINEPREFIX set by the caller is used as it is. Given INPUTS, a
# folder made by tests/collect_inputs.sh, it takes the tests' inputs from there instead of
# running them.
#   tests/compare_windows.sh [INPUTS]
set -euo pipefail
cd "$(dirname "$0")/.."

linux=$PWD/build/test/dravel
windows=$PWD/build/windows/dravel.exe
seeds=$PWD/build/test/fuzz/make_seed_corpus
wine_run=(bash "$PWD/cmake/wine-run.sh" "$PWD/build/windows/wine")
for file in "$linux" "$windows" "$seeds"; do
  [ -f "$file" ] || { echo "compare_windows: $file is missing; build the test and windows presets first"; exit 1; }
done

work=$(mktemp -d)
trap '"${wine_run[@]}" --stop; rm -rf "$work"' EXIT

# The inputs: what the tests hand the binary, and the fuzzer's seeds, each pair of name
# and bytes once.
inputs=${1-$work/inputs}
[ $# -ge 1 ] || bash tests/collect_inputs.sh "$inputs"
# A name outside ASCII as well, which reaches the system through UTF-16 on Windows.
mkdir -p "$work/generated/name"
"$PWD/build/test/make_wav" "$work/generated/name/stimme-$(printf '\xc3\xa4\xce\xbb\xe6\x97\xa5').wav" 1 22050 2 16

# Runs one build on the input of one case in that build's own copy of the case's folder.
run_case() {
  local side=$1 case_dir=$2 input=$3
  shift 3
  rm -rf "${work:?}/$side/${case_dir##*/}"
  mkdir -p "$work/$side/${case_dir##*/}"
  cp "$case_dir/$input" "$work/$side/${case_dir##*/}/"
  status=0
  (cd "$work/$side/${case_dir##*/}" && "$@" "$input" >../console.txt 2>&1) || status=$?
}

compared=0
retried=0
for case_dir in "$inputs"/* "$work"/generated/*; do
  input=$(basename "$case_dir"/*)
  run_case linux "$case_dir" "$input" "$linux"
  linux_status=$status
  run_case windows "$case_dir" "$input" "${wine_run[@]}" "$windows"
  # Every run of dravel prints its banner first. Under wine a run very rarely prints
  # nothing at all; it is named and tried once more, and a second such run fails.
  if [ ! -s "$work/windows/console.txt" ]; then
    echo "compare_windows: $input (case ${case_dir##*/}): nothing printed under wine, status $status; trying again"
    retried=$((retried + 1))
    run_case windows "$case_dir" "$input" "${wine_run[@]}" "$windows"
  fi
  windows_status=$status
  sed 's/$/\r/' "$work/linux/console.txt" >"$work/linux/console-crlf.txt"
  problem=""
  [ "$linux_status" = "$windows_status" ] || problem+=" exit status $linux_status against $windows_status;"
  cmp -s "$work/linux/console-crlf.txt" "$work/windows/console.txt" || problem+=" console lines;"
  diff -r "$work/linux/${case_dir##*/}" "$work/windows/${case_dir##*/}" >/dev/null || problem+=" files written;"
  if [ -n "$problem" ]; then
    echo "compare_windows: $input (case ${case_dir##*/}) differs:$problem"
    echo "-- Linux:"; cat "$work/linux/console.txt"
    echo "-- Windows:"; cat -A "$work/windows/console.txt"
    exit 1
  fi
  rm -r "$work/linux/${case_dir##*/}" "$work/windows/${case_dir##*/}"
  compared=$((compared + 1))
done
[ "$retried" -le 1 ] || { echo "compare_windows: $retried runs under wine printed nothing"; exit 1; }
echo "compare_windows: $compared inputs give identical bytes, lines and status from dravel and dravel.exe"
