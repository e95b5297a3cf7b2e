#!/usr/bin/env bash
# Times whole runs of dravel against the cost the machine pays anyway, and prints each
# ratio beside its goal as a Markdown table:
#   - 10- and 60-minute 44.1 kHz 16-bit stereo WAVs to a new output, against `cat` of the input;
#   - the 10-minute file replacing an earlier output (with whatever flush the build does
#     before replacing), against the same run to a new output, and beside it what the
#     disk itself asks for those bytes made durable: dd with and without conv=fdatasync;
#   - 2000 one-second files in a shell loop, against the same loop running /bin/true;
#   - the same files through `xargs -0 -n 1 -P $(nproc)`, against cat run the same way;
#   - as many 10-minute files as there are cores through `xargs -n 1 -P $(nproc)`, against
#     cat run the same way;
#   - one 10-minute file on one core (taskset), against cat on that core, beside it
#     dravel_reading_floor, which reads every byte and writes the output but converts
#     nothing; the same for a copy written in 64 KiB pieces, whose cache holds small pages;
#   - the 10-minute file read from the disk, its cached pages dropped before every run,
#     against cat the same way;
#   - one 10-minute file on CPUs 0-3 (taskset) while every other CPU runs a busy loop, against
#     cat on those CPUs, and the pieces it is converted in there (counted with strace where
#     installed);
#   - an 8-bit mono input at 1 Hz (60000 frames, a 960 MB output), against dd writing as
#     many bytes from /dev/zero to a new file;
#   - peak memory: the 10- and 60-minute files and the 1 Hz input, and whether the 1 Hz
#     input converts under `ulimit -v 600000`.
# The inputs are first left as any file read from the disk is cached: their pages dropped,
# then read once by cat, in the pages the kernel's read-ahead gives them (how a file came
# into the cache decides how many faults its mapping takes).
# Each pair is timed side by side: a round runs both commands with hyperfine, one after
# the other (the order alternates between rounds), and the ratio is the median over the
# rounds of the ratio of their medians, so both sides see the same machine. Before every
# timed run the inputs are read once, so that both sides find them in the file cache even
# where the system reclaims idle cache pages.
#   bench/whole_run.sh
# Environment: DRAVEL_BENCH_ROUNDS (default 7), DRAVEL_BENCH_RUNS (runs per side and round
# of a single file, default 15), DRAVEL_BENCH_BINARY (a dravel to time instead of the
# release build), DRAVEL_BENCH_DIR (where the inputs are made), DRAVEL_BENCH_OTHERS=1
# (also time sox and ffmpeg where installed).
set -euo pipefail
cd "$(dirname "$0")/.."

command -v hyperfine >/dev/null || { echo "whole_run: needs hyperfine (apt-get install hyperfine)"; exit 2; }
cmake --workflow --preset release >/dev/null
dravel="${DRAVEL_BENCH_BINARY:-$PWD/build/release/dravel}"
data="${DRAVEL_BENCH_DIR:-$PWD/build/bench-data}"
rounds="${DRAVEL_BENCH_ROUNDS:-7}"
runs="${DRAVEL_BENCH_RUNS:-15}"
mkdir -p "$data"
work=$(mktemp -d)
busy=()
trap 'rm -rf "$work"; ((${#busy[@]})) && kill "${busy[@]}" 2>/dev/null' EXIT

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
median_of_csv() { awk -F, -v name="$2" 'NR > 1 && $1 == name { print $4 }' "$1"; }
ms() { awk -v s="$1" 'BEGIN { printf "%.1f ms", s * 1000 }'; }

# pair NAME RUNS BASE_PREPARE BASE_COMMAND DRAVEL_PREPARE DRAVEL_COMMAND: sets base_time and
# dravel_time (medians over the rounds, in seconds) and ratio (median of the per-round ratios).
pair() {
  local name=$1 n=$2 base_prepare=$3 base=$4 ours_prepare=$5 ours=$6
  local -a base_times=() ours_times=() ratios=()
  for ((r = 0; r < rounds; ++r)); do
    local csv="$work/$name.$r.csv"
    local -a sides=(--prepare "$base_prepare" -n base "$base" --prepare "$ours_prepare" -n dravel "$ours")
    ((r % 2)) && sides=(--prepare "$ours_prepare" -n dravel "$ours" --prepare "$base_prepare" -n base "$base")
    hyperfine -N --style none -w 2 -r "$n" --export-csv "$csv" "${sides[@]}" >/dev/null 2>&1
    base_times+=("$(median_of_csv "$csv" base)")
    ours_times+=("$(median_of_csv "$csv" dravel)")
    ratios+=("$(awk -v a="${ours_times[-1]}" -v b="${base_times[-1]}" 'BEGIN { print a / b }')")
  done
  base_time=$(printf '%s\n' "${base_times[@]}" | median)
  dravel_time=$(printf '%s\n' "${ours_times[@]}" | median)
  ratio=$(printf '%s\n' "${ratios[@]}" | median)
  ratio_range="$(printf '%s\n' "${ratios[@]}" | sort -g | head -n 1 | xargs printf '%.2f')–$(printf '%s\n' "${ratios[@]}" | sort -g | tail -n 1 | xargs printf '%.2f')"
}

row() {  # CASE GOAL ("–" for none)
  local goal="≤ $2"
  [ "$2" = – ] && goal=–
  printf '| %s | %s | %s | %.2f (%s) | %s |\n' "$1" "$(ms "$dravel_time")" "$(ms "$base_time")" "$ratio" "$ratio_range" "$goal"
}

from_disk() {  # FILE...: cached as if read from the disk, by cat
  local file
  for file in "$@"; do
    dd if="$file" iflag=nocache count=0 status=none
    cat "$file" >/dev/null
  done
}

make_input() {  # MINUTES -> path
  local wav="$data/chirp_${1}min.wav"
  [ -f "$wav" ] || build/release/make_wav "$wav" $(($1 * 60)) 44100 2 16
  echo "$wav"
}

echo "| case | measured | against | ratio (rounds' lowest–highest) | goal |"
echo "|---|---|---|---|---|"

ten=$(make_input 10)
sixty=$(make_input 60)
floor="$PWD/build/release/bench/dravel_reading_floor"
from_disk "$ten" "$sixty"
for wav in "$ten" "$sixty"; do
  raw="${wav%.wav}.raw"
  warm="cat $wav >/dev/null"
  pair "cat_$(basename "$wav")" "$runs" "bash -c '$warm'" "cat $wav" "bash -c 'rm -f $raw; $warm'" "$dravel $wav"
  if [ "$wav" = "$ten" ]; then
    row "10-minute file, new output ÷ \`cat\`" 1.5
    ten_new_time=$dravel_time
  else
    row "60-minute file, new output ÷ \`cat\`" 1.2
  fi
done

# The same run twice: to a new output, and over the output of an earlier run.
raw="${ten%.wav}.raw"
warm="cat $ten >/dev/null"
pair replace "$runs" "bash -c 'rm -f $raw; $warm'" "$dravel $ten" "bash -c '$warm'" "$dravel $ten"
row "10-minute file replacing an earlier output ÷ the same to a new output" 1.4
# What the disk asks for durable bytes, whatever writes them: the same output copied by
# dd to a new file with and without a flush at the end.
copy="$data/copy.raw"
cp "$raw" "$work/output.raw"
dd_copy="dd if=$work/output.raw of=$copy bs=2M status=none"
pair durable "$runs" "rm -f $copy" "$dd_copy" "rm -f $copy" "$dd_copy conv=fdatasync"
row "its output copied by \`dd conv=fdatasync\` to a new file ÷ the same \`dd\` without the flush (the disk's own cost)" –
rm -f "$copy"

batch="$data/batch"
if [ ! -f "$batch/1999.wav" ]; then
  mkdir -p "$batch"
  for ((i = 0; i < 2000; ++i)); do build/release/make_wav "$batch/$i.wav" 1 44100 2 16 >/dev/null; done
fi
batch_runs=$(((runs + 4) / 5))
warm="cat $batch/*.wav >/dev/null"
loop='for f in '"$batch"'/*.wav; do %s "$f"; done >/dev/null'
# shellcheck disable=SC2059
pair loop "$batch_runs" "bash -c '$warm'" "bash -c '$(printf "$loop" /bin/true)'" \
  "bash -c 'rm -f $batch/*.raw; $warm'" "bash -c '$(printf "$loop" "$dravel")'"
row "2000 one-second files in a shell loop ÷ the loop running \`/bin/true\`" 1.1
parallel='printf "%%s\\0" '"$batch"'/*.wav | xargs -0 -n 1 -P '"$(nproc)"' %s >/dev/null'
# shellcheck disable=SC2059
pair xargs "$batch_runs" "bash -c '$warm'" "bash -c '$(printf "$parallel" cat)'" \
  "bash -c 'rm -f $batch/*.raw; $warm'" "bash -c '$(printf "$parallel" "$dravel")'"
row "the same files through \`xargs -0 -n 1 -P $(nproc)\` ÷ \`cat\` run the same way" 1.5

# Several long recordings at once, on every core.
cores=$(nproc)
long_batch="$data/long-batch"
mkdir -p "$long_batch"
for ((i = 0; i < cores; ++i)); do [ -f "$long_batch/$i.wav" ] || cp "$ten" "$long_batch/$i.wav"; done
from_disk "$long_batch"/*.wav
warm="cat $long_batch/*.wav >/dev/null"
long_parallel='printf "%%s\\0" '"$long_batch"'/*.wav | xargs -0 -n 1 -P '"$cores"' %s >/dev/null'
# shellcheck disable=SC2059
pair long_xargs "$runs" "bash -c '$warm'" "bash -c '$(printf "$long_parallel" cat)'" \
  "bash -c 'rm -f $long_batch/*.raw; $warm'" "bash -c '$(printf "$long_parallel" "$dravel")'"
row "$cores 10-minute files through \`xargs -0 -n 1 -P $cores\` ÷ \`cat\` run the same way" 1.15
# shellcheck disable=SC2059
pair long_floor "$runs" "bash -c '$warm'" "bash -c '$(printf "$long_parallel" cat)'" \
  "bash -c 'rm -f $long_batch/*.raw; $warm'" "bash -c '$(printf "$long_parallel" "$floor")'"
row "the same with \`dravel_reading_floor\` (reads and writes, converts nothing) ÷ \`cat\`" –
rm -f "$long_batch"/*.raw

# One file on one core.
core=$((cores - 1))
raw="${ten%.wav}.raw"
warm="cat $ten >/dev/null"
pair one_core "$runs" "bash -c '$warm'" "taskset -c $core cat $ten" \
  "bash -c 'rm -f $raw; $warm'" "taskset -c $core $dravel $ten"
row "10-minute file on one core (\`taskset\`) ÷ \`cat\` on that core" 1.25
pair one_core_floor "$runs" "bash -c '$warm'" "taskset -c $core cat $ten" \
  "bash -c 'rm -f $raw; $warm'" "taskset -c $core $floor $ten"
row "the same with \`dravel_reading_floor\` (reads and writes, converts nothing) ÷ \`cat\`" –
rm -f "$raw"
# A file just written in small pieces: its cache holds 64 KiB folios, which its mapping
# takes a fault each for, where one read from the disk has most of them in 2 MiB.
pieces="$work/written_in_pieces.wav"
dd if="$ten" of="$pieces" bs=64K status=none
pieces_raw="${pieces%.wav}.raw"
pieces_warm="cat $pieces >/dev/null"
pair pieces_core "$runs" "bash -c '$pieces_warm'" "taskset -c $core cat $pieces" \
  "bash -c 'rm -f $pieces_raw; $pieces_warm'" "taskset -c $core $dravel $pieces"
row "the same file just written in 64 KiB pieces, on one core ÷ \`cat\` of it" 1.25
pair pieces_floor "$runs" "bash -c '$pieces_warm'" "taskset -c $core cat $pieces" \
  "bash -c 'rm -f $pieces_raw; $pieces_warm'" "taskset -c $core $floor $pieces"
row "the same with \`dravel_reading_floor\` ÷ \`cat\`" –
rm -f "$pieces" "$pieces_raw"

# One file on CPUs of its own while the machine's other CPUs are busy with unrelated work.
if ((cores > 4)); then
  for ((c = 4; c < cores; ++c)); do
    taskset -c "$c" sh -c 'while :; do :; done' &
    busy+=($!)
  done
  pair four_cpus "$runs" "bash -c '$warm'" "taskset -c 0-3 cat $ten" \
    "bash -c 'rm -f $raw; $warm'" "taskset -c 0-3 $dravel $ten"
  pieces=–
  if command -v strace >/dev/null; then
    rm -f "$raw"
    strace -f -qq -e trace=clone,clone3 -o "$work/threads" taskset -c 0-3 "$dravel" "$ten" >/dev/null
    pieces=$(($(grep -cE 'clone.* = [1-9]' "$work/threads" || true) + 1))
  fi
  kill "${busy[@]}"
  wait "${busy[@]}" 2>/dev/null || true
  busy=()
  row "10-minute file on CPUs 0-3 (\`taskset -c 0-3\`) while the other $((cores - 4)) run busy loops ÷ \`cat\` on those CPUs" –
  printf '| pieces it is converted in there | %s | – | – | 4 |\n' "$pieces"
fi

# A tiny rate: few input bytes, a long output.
slow="$data/one_hertz.wav"
[ -f "$slow" ] || build/release/make_wav "$slow" 60000 1 1 8 >/dev/null
slow_raw="${slow%.wav}.raw"
slow_bytes=$(( ($(stat -c %s "$slow") - 44) * 16000 / 256 * 256 + 256 ))
zeros="$data/zeros.raw"
pair one_hertz "$(((runs + 2) / 3))" "rm -f $zeros" \
  "dd if=/dev/zero of=$zeros bs=2M count=$((slow_bytes / 2097152)) status=none" \
  "rm -f $slow_raw" "$dravel $slow"
row "8-bit mono at 1 Hz, 60000 frames (a $((slow_bytes / 1000000)) MB output) ÷ \`dd\` of as many bytes from /dev/zero" 1.3
rm -f "$zeros"

# The file read from the disk itself: its cached pages dropped before every run.
drop="dd if=$ten iflag=nocache count=0 status=none"
pair cold "$(((runs + 2) / 3))" "$drop" "cat $ten" "bash -c 'rm -f $raw; $drop'" "$dravel $ten"
row "10-minute file read from the disk (its cached pages dropped before each run) ÷ \`cat\` the same way" –
from_disk "$ten"

# Peak memory. The position stops advancing at frame 2^26 for 44.1 kHz, so a longer input
# is only read up to there.
peak() {  # INPUT GOAL_MIB
  rm -f "${1%.wav}.raw"
  cat "$1" >/dev/null
  local kib
  kib=$(/usr/bin/time -f %M "$dravel" "$1" 2>&1 >/dev/null | tail -n 1)
  printf '| peak memory, %s | %d MiB | – | – | ≤ %d MiB |\n' "$(basename "$1" .wav)" $((kib / 1024)) "$2"
}
peak "$ten" 300
peak "$sixty" 300
peak "$slow" 64
rm -f "$slow_raw"
if (ulimit -v 600000 && "$dravel" "$slow" >/dev/null); then limited=converts; else limited=fails; fi
printf '| the 1 Hz input under `ulimit -v 600000` | %s | – | – | converts |\n' "$limited"
rm -f "$slow_raw"
echo
echo "(10-minute file to a new output: $(ms "$ten_new_time"))"

if [ "${DRAVEL_BENCH_OTHERS:-0}" = 1 ]; then
  echo
  echo "| input | dravel (new output) | sox | sox ÷ dravel | ffmpeg | ffmpeg ÷ dravel |"
  echo "|---|---|---|---|---|---|"
  for wav in "$ten" "$sixty"; do
    raw="${wav%.wav}.raw"
    csv="$work/others.csv"
    commands=(--prepare "bash -c 'rm -f $raw; cat $wav >/dev/null'" -n dravel "$dravel $wav")
    if command -v sox >/dev/null; then
      commands+=(--prepare "bash -c 'cat $wav >/dev/null'" -n sox
                 "sox -D -V1 $wav -t raw -e signed-integer -b 8 $data/sox.raw remix - vol 0.25 rate -q 16000")
    fi
    if command -v ffmpeg >/dev/null; then
      commands+=(--prepare "bash -c 'cat $wav >/dev/null'" -n ffmpeg "ffmpeg -v error -y -i $wav -ac 1 -ar 16000 -f s8 $data/ffmpeg.raw")
    fi
    hyperfine -N --style none -w 1 -r 5 --export-csv "$csv" "${commands[@]}" >/dev/null 2>&1
    ours=$(median_of_csv "$csv" dravel)
    sox_time=$(median_of_csv "$csv" sox)
    ffmpeg_time=$(median_of_csv "$csv" ffmpeg)
    printf '| %s | %s | %s | %s | %s | %s |\n' "$(basename "$wav" .wav)" "$(ms "$ours")" \
      "${sox_time:+$(ms "$sox_time")}" "${sox_time:+$(awk -v a="$sox_time" -v b="$ours" 'BEGIN { printf "%.1f", a / b }')}" \
      "${ffmpeg_time:+$(ms "$ffmpeg_time")}" \
      "${ffmpeg_time:+$(awk -v a="$ffmpeg_time" -v b="$ours" 'BEGIN { printf "%.1f", a / b }')}"
  done
fi
