#!/usr/bin/env bash
# What the package's hardening (PIE, full RELRO, stack protector, fortified calls) costs:
# the release build against the same build with DRAVEL_HARDEN=ON, on the fast path of the
# kernel benchmark and on whole runs of a 10-minute input. The two sides alternate round by
# round so that both see the same machine; prints medians over the rounds as a Markdown table.
#   DRAVEL_BENCH_ROUNDS (default 8) rounds; needs hyperfine for the whole-run row.
set -euo pipefail
cd "$(dirname "$0")/.."

rounds="${DRAVEL_BENCH_ROUNDS:-8}"
cmake --workflow --preset release >/dev/null
cmake --preset release -B build/release-hardened -DDRAVEL_HARDEN=ON >/dev/null
cmake --build build/release-hardened -j 8 >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sides=(release release-hardened)

for ((round = 0; round < rounds; ++round)); do
  order=("${sides[@]}")
  ((round % 2 == 0)) || order=("${sides[1]}" "${sides[0]}")
  for side in "${order[@]}"; do
    "build/$side/bench/dravel_bench" --benchmark_filter=fast_path --benchmark_min_time=0.1 \
      --benchmark_repetitions=3 --benchmark_report_aggregates_only=true --benchmark_format=csv 2>/dev/null |
      awk -F, -v side="$side" '$1 ~ /_median"$/ { print side "," $1 "," $7 }' >>"$work/kernel.csv"
  done
done

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

echo "| run | release | hardened | hardened speed ÷ release speed |"
echo "|---|---|---|---|"
mapfile -t names < <(cut -d, -f2 "$work/kernel.csv" | awk '!seen[$0]++')
for name in "${names[@]}"; do
  plain=$(awk -F, -v n="$name" '$1 == "release" && $2 == n { print $3 }' "$work/kernel.csv" | median)
  hard=$(awk -F, -v n="$name" '$1 == "release-hardened" && $2 == n { print $3 }' "$work/kernel.csv" | median)
  label=$(echo "$name" | sed -E 's/"fast_path\/channels:([0-9]+)\/bits:([0-9]+)\/rate:([0-9]+)_median"/kernel, \1 ch, \2 bit, \3 Hz/')
  awk -v l="$label" -v a="$plain" -v b="$hard" 'BEGIN { printf "| %s | %.0f M/s | %.0f M/s | %.3f |\n", l, a / 1e6, b / 1e6, b / a }'
done

command -v hyperfine >/dev/null || exit 0
wav="$work/chirp_10min.wav"
build/release/make_wav "$wav" 600 44100 2 16
for ((round = 0; round < rounds; ++round)); do
  order=("${sides[@]}")
  ((round % 2 == 0)) || order=("${sides[1]}" "${sides[0]}")
  hyperfine -N --style none -w 2 -r 10 --export-csv "$work/run.csv" \
    -n "${order[0]}" "build/${order[0]}/dravel $wav" -n "${order[1]}" "build/${order[1]}/dravel $wav" >/dev/null 2>&1
  awk -F, 'NR > 1 { print $1 "," $4 }' "$work/run.csv" >>"$work/whole.csv"
done
plain=$(awk -F, '$1 == "release" { print $2 }' "$work/whole.csv" | median)
hard=$(awk -F, '$1 == "release-hardened" { print $2 }' "$work/whole.csv" | median)
awk -v a="$plain" -v b="$hard" \
  'BEGIN { printf "| whole run, 10 min 44.1 kHz stereo (median time) | %.1f ms | %.1f ms | %.3f |\n", a * 1000, b * 1000, a / b }'
