#!/usr/bin/env bash
# Times whole runs of dravel against reading the input once (cat), and against sox and
# ffmpeg where they are installed, on 10- and 60-minute 44.1 kHz 16-bit stereo WAVs that
# it makes itself. Needs hyperfine; prints a Markdown table.
#   bench/whole_run.sh [MINUTES...]        default: 10 60
set -euo pipefail
cd "$(dirname "$0")/.."

command -v hyperfine >/dev/null || { echo "whole_run: needs hyperfine (apt-get install hyperfine)"; exit 2; }
cmake --workflow --preset release >/dev/null
dravel="$PWD/build/release/dravel"
data="${DRAVEL_BENCH_DIR:-$PWD/build/bench-data}"
mkdir -p "$data"
minutes=("${@:-10 60}")
read -r -a minutes <<<"${minutes[*]}"

mean_of() { awk -F, -v name="$2" 'NR > 1 && $1 == name { print $2 }' "$1"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

echo "| input | cat | dravel (new output) | ×cat | dravel (replacing) | ×cat | sox | sox ÷ dravel | ffmpeg | ffmpeg ÷ dravel | dravel peak RSS | input + output |"
echo "|---|---|---|---|---|---|---|---|---|---|---|---|"
for m in "${minutes[@]}"; do
  wav="$data/chirp_${m}min.wav"
  [ -f "$wav" ] || build/release/make_wav "$wav" $((m * 60)) 44100 2 16
  raw="${wav%.wav}.raw"
  csv="$data/times_${m}.csv"
  commands=(-n cat "cat $wav"
            -n fresh --prepare "rm -f $raw" "$dravel $wav"
            -n replace "$dravel $wav")
  if command -v sox >/dev/null; then
    commands+=(-n sox "sox -D -V1 $wav -t raw -e signed-integer -b 8 $data/sox.raw remix - vol 0.25 rate -q 16000")
  fi
  if command -v ffmpeg >/dev/null; then
    commands+=(-n ffmpeg "ffmpeg -v error -y -i $wav -ac 1 -ar 16000 -f s8 $data/ffmpeg.raw")
  fi
  hyperfine -N --style none -w 3 -r "${DRAVEL_BENCH_RUNS:-20}" --export-csv "$csv" "${commands[@]}" >/dev/null 2>&1
  cat_time=$(mean_of "$csv" cat)
  fresh=$(mean_of "$csv" fresh)
  replace=$(mean_of "$csv" replace)
  sox_time=$(mean_of "$csv" sox)
  ffmpeg_time=$(mean_of "$csv" ffmpeg)
  peak_kib=$(/usr/bin/time -f %M "$dravel" "$wav" 2>&1 >/dev/null | tail -n 1)
  sizes_mib=$(( ($(stat -c %s "$wav") + $(stat -c %s "$raw")) / 1048576 ))
  ms() { awk -v s="$1" 'BEGIN { printf "%.1f ms", s * 1000 }'; }
  printf '| %s min (%d MB) | %s | %s | %s | %s | %s | %s | %s | %s | %s | %d MiB | %d MiB |\n' \
    "$m" $(( $(stat -c %s "$wav") / 1000000 )) "$(ms "$cat_time")" "$(ms "$fresh")" "$(ratio "$fresh" "$cat_time")" \
    "$(ms "$replace")" "$(ratio "$replace" "$cat_time")" \
    "${sox_time:+$(ms "$sox_time")}" "${sox_time:+$(ratio "$sox_time" "$fresh")}" \
    "${ffmpeg_time:+$(ms "$ffmpeg_time")}" "${ffmpeg_time:+$(ratio "$ffmpeg_time" "$fresh")}" \
    $((peak_kib / 1024)) "$sizes_mib"
done
