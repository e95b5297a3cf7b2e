#!/usr/bin/env bash
# The output bytes must not depend on the compiler or its flags: converts generated inputs
# of every format at common and odd rates with a g++ -O0 build and a clang++ -O3
# -march=native build, and fails on the first difference.
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --workflow --preset gcc-O0 >/dev/null
cmake --workflow --preset clang-native >/dev/null
slow=build/gcc-O0/dravel
fast=build/clang-native/dravel
make_wav=build/gcc-O0/make_wav

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

compared=0
# SECONDS RATE CHANNELS BITS: every format at common and odd rates, and streams long
# enough to be converted in pieces on threads.
inputs=()
for rate in 1000 4000 7350 8000 11025 12000 16000 22050 24000 32000 37800 44100 48000 88200 96000 192000; do
  for channels in 1 2; do
    for bits in 8 16; do inputs+=("3 $rate $channels $bits"); done
  done
done
inputs+=("100 8000 1 8" "100 11025 2 8" "100 44100 2 16" "100 48000 1 16")
for input in "${inputs[@]}"; do
  read -r seconds rate channels bits <<<"$input"
  name="chirp_${seconds}s_${rate}_${channels}_${bits}"
  "$make_wav" "$work/$name.wav" "$seconds" "$rate" "$channels" "$bits"
  for build in slow fast; do
    mkdir -p "$work/$build"
    cp "$work/$name.wav" "$work/$build/"
    "${!build}" "$work/$build/$name.wav" >/dev/null
  done
  if ! cmp -s "$work/slow/$name.raw" "$work/fast/$name.raw"; then
    echo "compare_builds: $name differs between g++ -O0 and clang++ -O3 -march=native"
    exit 1
  fi
  compared=$((compared + 1))
done
echo "compare_builds: $compared streams identical across g++ -O0 and clang++ -O3 -march=native"
