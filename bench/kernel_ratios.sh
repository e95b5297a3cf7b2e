#!/usr/bin/env bash
# Runs the kernel benchmark (plain per-sample loop against the fast path, every format at
# 22050, 44100 and 48000 Hz; the fast path on the baseline kernel, SSE2 or NEON, and where
# the processor has it on AVX2, the kernel the program then uses) with interleaved
# repetitions, so that every side of each ratio sees the same machine, and prints the
# medians as a Markdown table.
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --workflow --preset release >/dev/null
build/release/bench/dravel_bench --benchmark_min_time=0.1 --benchmark_repetitions="${DRAVEL_BENCH_REPETITIONS:-12}" \
  --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true --benchmark_format=csv \
  2>/dev/null | awk -F, '
    $1 ~ /_median"$/ {
      split($1, part, "/"); kind = substr(part[1], 2)
      key = part[2] "/" part[3] "/" part[4]; sub(/_median"$/, "", key)
      rate[key, kind] = $7
      if (!(key in seen)) { seen[key] = 1; order[++n] = key }
    }
    END {
      for (i = 1; i <= n; ++i) {
        k = order[i]; plain = rate[k, "plain_loop"]; fast = rate[k, "fast_path"]
        # Without a baseline_kernel run, the fast path is the baseline kernel itself.
        wide = ((k, "baseline_kernel") in rate)
        base = wide ? rate[k, "baseline_kernel"] : fast
        gsub(/channels:|bits:|rate:/, "", k); split(k, f, "/")
        printf "%06d %d %02d| %s ch, %s bit, %s Hz | %.0f M/s | %.0f M/s | %s | %.1f | %s |\n", f[3], f[1], f[2], f[1],
               f[2], f[3], plain / 1e6, base / 1e6, wide ? sprintf("%.0f M/s", fast / 1e6) : "–", fast / plain,
               wide ? sprintf("%.2f", fast / base) : "–"
      }
    }' | sort | cut -d"|" -f2- | sed 's/^/|/' | {
  echo "| format | plain loop | fast path, baseline kernel | fast path, AVX2 | fast path ÷ plain loop | AVX2 ÷ baseline |"
  echo "|---|---|---|---|---|---|"
  cat
}
