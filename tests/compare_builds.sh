#!/usr/bin/env bash
# What dravel writes and prints must not depend on the compiler, its flags or the
# processor: runs a g++ -O0 build, a clang++ -O3 -march=native build and the arm64 and
# armhf builds (under qemu-user) on generated inputs of every format at common and odd
# rates, on streams long enough to be converted in pieces on threads, on every input the
# black-box tests hand the program and on the fuzzer's seed corpus, and fails on the first
# difference in output bytes, console lines or exit status. Needs the test build (`cmake
# --workflow --preset test`); builds the others' dravel itself. Given INPUTS, a folder made
# by tests/collect_inputs.sh, it takes the tests' inputs from there instead of running them.
#   tests/compare_builds.sh [INPUTS]
set -euo pipefail
cd "$(dirname "$0")/.."

builds=(gcc-O0 clang-native arm64 armhf)
for build in "${builds[@]}"; do
  cmake --preset "$build" >/dev/null
  cmake --build --preset "$build" --target dravel >/dev/null
done
# The cross builds run through the script their tests use, which hands them to qemu.
declare -A command=(
  [gcc-O0]=$PWD/build/gcc-O0/dravel
  [clang-native]=$PWD/build/clang-native/dravel
  [arm64]=$PWD/build/arm64/tests/dravel-emulated
  [armhf]=$PWD/build/armhf/tests/dravel-emulated
)
make_wav=$PWD/build/test/make_wav

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
inputs=${1-$work/inputs}
[ $# -ge 1 ] || bash tests/collect_inputs.sh "$inputs"
# SECONDS RATE CHANNELS BITS: every format at common and odd rates, and streams long
# enough to be converted in pieces on threads.
generated=()
for rate in 1000 4000 7350 8000 11025 12000 16000 22050 24000 32000 37800 44100 48000 88200 96000 192000; do
  for channels in 1 2; do
    for bits in 8 16; do generated+=("3 $rate $channels $bits"); done
  done
done
generated+=("100 8000 1 8" "100 11025 2 8" "100 44100 2 16" "100 48000 1 16")
for input in "${generated[@]}"; do
  read -r seconds rate channels bits <<<"$input"
  case_dir="$work/generated/chirp_${seconds}s_${rate}_${channels}_${bits}"
  mkdir -p "$case_dir"
  "$make_wav" "$case_dir/chirp.wav" "$seconds" "$rate" "$channels" "$bits"
done

# Runs one build on one case in that build's own copy of the case's folder, and keeps its
# lines and status beside the copy.
run_case() {
  local build=$1 case_dir=$2 input=$3
  local copy="$work/runs/$build/${case_dir##*/}"
  mkdir -p "$copy"
  cp "$case_dir/$input" "$copy/"
  local status=0
  (cd "$copy" && "${command[$build]}" "$input" >"$copy.console" 2>&1) || status=$?
  echo "$status" >"$copy.status"
}

compared=0
reference=${builds[0]}
for case_dir in "$inputs"/* "$work"/generated/*; do
  input=$(basename "$case_dir"/*)
  for build in "${builds[@]}"; do run_case "$build" "$case_dir" "$input"; done
  expected="$work/runs/$reference/${case_dir##*/}"
  for build in "${builds[@]:1}"; do
    got="$work/runs/$build/${case_dir##*/}"
    problem=""
    cmp -s "$expected.status" "$got.status" || problem+=" exit status $(cat "$expected.status") against $(cat "$got.status");"
    cmp -s "$expected.console" "$got.console" || problem+=" console lines;"
    diff -r "$expected" "$got" >/dev/null || problem+=" files written;"
    if [ -n "$problem" ]; then
      echo "compare_builds: $input (case ${case_dir##*/}) differs between $reference and $build:$problem"
      echo "-- $reference:"; cat "$expected.console"
      echo "-- $build:"; cat "$got.console"
      exit 1
    fi
  done
  rm -r "$work/runs"
  compared=$((compared + 1))
done
echo "compare_builds: $compared inputs give identical bytes, lines and status from ${builds[*]}"
