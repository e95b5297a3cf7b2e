#!/usr/bin/env bash
# The program's threaded routes beside the unit suite's, for a build under ThreadSanitizer:
# a long input converted on two CPUs from the start, and the same input by a run that takes
# on a thread while converting. That run starts beside a busy run of the same parent on
# one of its two CPUs, which ends as soon as the run has written its first chunk, so that
# the run's next ask finds a core idle. Both must give the same bytes and lines, and end
# with status 0 (a sanitizer's finding changes the status).
#   bash tests/threaded_runs.sh DRAVEL MAKE_WAV FOLDER
# Whether the second run did take on a thread depends on how the machine schedules it, so
# it is said, not checked.
set -euo pipefail
dravel=$1 make_wav=$2 folder=$3

# The first two CPUs the script may use.
cpus=()
IFS=, read -r -a ranges < <(sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' /proc/self/status)
for range in "${ranges[@]}"; do
  for ((cpu = ${range%-*}; cpu <= ${range#*-} && ${#cpus[@]} < 2; cpu++)); do cpus+=("$cpu"); done
done
if [ ${#cpus[@]} -lt 2 ]; then
  echo "threaded runs: one CPU only, so no run converts on two threads here"
  exit 0
fi
both="${cpus[0]},${cpus[1]}"

mkdir -p "$folder/alone" "$folder/growing"
# 600 s of 44100 Hz: 37 chunks, for a run that starts on one thread to grow on.
"$make_wav" "$folder/alone/long.wav" 600 44100 1 8 >/dev/null
cp "$folder/alone/long.wav" "$folder/growing/long.wav"

# The most threads process $1 has had by the time it ends.
most_threads() {
  local most=0 key value
  while [ -e "/proc/$1/status" ]; do
    while read -r key value; do
      if [ "$key" = Threads: ] && [ "$value" -gt "$most" ]; then most=$value; fi
    done <"/proc/$1/status" 2>/dev/null || true
    [ "$(cut -d' ' -f3 "/proc/$1/stat" 2>/dev/null)" != Z ] || break
    sleep 0.01
  done
  echo "$most"
}

(cd "$folder/alone" && exec taskset -c "$both" "$dravel" long.wav >console.txt) &
alone=$!
most_alone=$(most_threads "$alone")
status=0
wait "$alone" || status=$?
[ "$status" -eq 0 ] || { echo "threaded runs: the run on two CPUs ended with status $status"; exit 1; }

# The busy run spins until it knows the run, then until the run has written a chunk of
# 2^18 bytes past its first lines, and leaves behind how many threads the run had then.
pid_file="$folder/run.pid" before_file="$folder/threads-before"
# shellcheck disable=SC2016
(exec taskset -c "${cpus[0]}" bash -c '
  until [ -s "$0" ]; do :; done
  read -r run <"$0"
  written=0 threads=0
  while [ "$written" -lt 262144 ] && [ -e "/proc/$run/io" ]; do
    while read -r key value; do
      if [ "$key" = wchar: ]; then written=$value; fi
    done <"/proc/$run/io" 2>/dev/null || break
  done
  while read -r key value; do
    if [ "$key" = Threads: ]; then threads=$value; fi
  done <"/proc/$run/status" 2>/dev/null || true
  echo "$threads" >"$1"' "$pid_file" "$before_file") &
busy=$!
trap 'kill "$busy" 2>/dev/null || true' EXIT
(cd "$folder/growing" && exec taskset -c "$both" "$dravel" long.wav >console.txt) &
run=$!
echo "$run" >"$pid_file.new"
mv "$pid_file.new" "$pid_file"
most=$(most_threads "$run")
status=0
wait "$run" || status=$?
wait "$busy" || true
[ "$status" -eq 0 ] || { echo "threaded runs: the run that may grow ended with status $status"; exit 1; }
for file in long.raw console.txt; do
  cmp "$folder/alone/$file" "$folder/growing/$file" ||
    { echo "threaded runs: $file differs between the run on two CPUs and the one that may grow"; exit 1; }
done
echo "threaded runs: the same bytes from a run on two CPUs ($most_alone threads at most) and from one beside a" \
  "busy run ($(cat "$before_file" 2>/dev/null || echo "?") threads after its first chunk, $most at most)"
