#!/usr/bin/env bash
# The output's promise on the file systems people keep recordings on: small loop-mounted
# images of ext4 (-m 0), xfs and btrfs, and a tmpfs, each with the scenes that differ
# between them. Whatever a scene does, the output name shows the earlier bytes or the whole
# new stream, never a mix; where a plain `cat ref > out` succeeds, dravel succeeds, except
# where only a rewrite that could stop half-way would (btrfs, which copies on write).
#   bash tests/real_file_systems.sh DRAVEL MAKE_WAV
# Needs root, loop devices, mkfs.xfs, mkfs.btrfs and strace; a file system the kernel lacks
# is skipped with its reason, and the whole run is skipped (status 77) without root or loop
# devices.
set -uo pipefail
dravel=$(realpath "$1")
make_wav=$(realpath "$2")
skip=77

[ "$(id -u)" = 0 ] || { echo "skipped: needs root to mount images"; exit $skip; }
[ -e /dev/loop-control ] || { echo "skipped: no loop devices"; exit $skip; }

work=$(mktemp -d)
mounts=()
# Every mount is taken away on every way out, and its loop device with it.
cleanup() {
  for point in "${mounts[@]}"; do umount "$point" 2>/dev/null || umount -l "$point" 2>/dev/null; done
  rmdir "$work"/cgroup-memory 2>/dev/null
  [ -n "${memory_group-}" ] && rmdir "$memory_group" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

passed=0
failed=0
skipped=0
pass() { passed=$((passed + 1)); echo "ok: $*"; }
fail() { failed=$((failed + 1)); echo "FAILED: $*"; }
skip_row() { skipped=$((skipped + 1)); echo "skipped: $*"; }

# The inputs and their streams, made once on the test's own disk.
refs="$work/refs"
mkdir "$refs"
"$make_wav" "$refs/a.wav" 3200 1 1 8 >/dev/null        # a 51,200,256-byte stream
"$make_wav" "$refs/x.wav" 983.04 16000 1 16 >/dev/null  # 30 MiB of samples: a 15 MiB stream
"$make_wav" "$refs/s.wav" 12500 1 1 8 >/dev/null       # a 200,000,256-byte stream, for signals and memory
for name in a x s; do (cd "$refs" && "$dravel" "$name.wav" >/dev/null) || { echo "cannot make the streams"; exit 1; }; done
head -c 51200256 /dev/urandom >"$refs/earlier"

# The first CPU this run may use: a run on it alone has one converting thread.
cpu=$(taskset -pc $$ | sed 's/.*: *//; s/[-,].*//')

mebibytes() { echo $(($1 * 1024 * 1024)); }

# Unmounts the file system at $fs and mounts it again: what it still owes the free space
# then is settled (xfs frees a deleted file's blocks and trims what it took ahead of a
# file's end in the background, after a sync too; btrfs gives back a deleted file's space
# with a later transaction), so that the space a run meets is all there.
settle() {
  if [ -z "$fs_image" ]; then
    sync -f "$fs"
  elif ! { umount "$fs" && mount -o loop "$fs_image" "$fs"; }; then
    fail "$fs: could not be mounted again"
    return 1
  fi
}

# An empty directory $fs/t for a group of scenes, with all the room the file system has.
fresh_directory() {
  rm -rf "$fs/t" "$fs"/filler.* && settle && mkdir "$fs/t"
}

# Fills the mounted file system FS until only MIB mebibytes are free, settled before each
# measure.
fill_to() {
  local fs=$1 free round
  for round in 0 1 2 3 4 5 6 7 8; do
    settle
    free=$(df -B1 --output=avail "$fs" | tail -1)
    [ "$free" -le $(($(mebibytes "$2") + $(mebibytes 1))) ] && return
    [ "$round" = 8 ] || fallocate -l $((free - $(mebibytes "$2"))) "$fs/filler.$round"
  done
  # The scene that follows would not be the one it names.
  fail "$fs: $free bytes still free after 8 rounds of filling it to $2 MiB"
}

# Mounts a fresh file system of KIND at $fs, or says why it cannot.
fs=""
fs_image=""  # the image mounted at $fs, none for a tmpfs
mount_fresh() {
  local kind=$1 image="$work/$1.img"
  fs="$work/$1"
  fs_image=$image
  [ "$kind" != tmpfs ] || fs_image=""
  mkdir -p "$fs"
  rm -f "$image"
  case $kind in
    tmpfs) mount -t tmpfs -o size=512m tmpfs "$fs" || return 1 ;;
    ext4) truncate -s 512M "$image" && mkfs.ext4 -q -F -m 0 "$image" && mount -o loop "$image" "$fs" || return 1 ;;
    xfs) truncate -s 512M "$image" && mkfs.xfs -q -f "$image" && mount -o loop "$image" "$fs" || return 1 ;;
    btrfs) truncate -s 512M "$image" && mkfs.btrfs -q -f "$image" >/dev/null && mount -o loop "$image" "$fs" || return 1 ;;
  esac
  mounts+=("$fs")
  mkdir "$fs/t"
}
unmount() {
  umount "$fs" 2>/dev/null || umount -l "$fs"
  unset 'mounts[-1]'
  rm -f "$work"/*.img
}

# Runs dravel on INPUT in $fs/t; its status in $status.
status=0
run() {
  (cd "$fs/t" && "$dravel" "$@" >"$work/console" 2>&1)
  status=$?
}

# Whether FILE holds exactly REFERENCE.
holds() { cmp -s "$1" "$2"; }

# One scene: what a kind of file system must show after it, by kind.
#   expect KIND ROW STATUS FILE REFERENCE
expect() {
  local kind=$1 row=$2 wanted=$3 file=$4 reference=$5
  if [ "$status" = "$wanted" ] && holds "$file" "$reference"; then
    pass "$kind: $row"
  else
    fail "$kind: $row: status $status (wanted $wanted), $(basename "$file") $(holds "$file" "$reference" && echo holds || echo "does not hold") $(basename "$reference"); the run's last lines: $(tail -n 2 "$work/console" 2>/dev/null | tr '\n' ' ')"
  fi
}

# Nothing but the names a scene made may stand in the directory afterwards.
only_names() {
  local kind=$1 row=$2
  shift 2
  local names
  names=$(cd "$fs/t" && ls -A | tr '\n' ' ')
  if [ "$names" = "$* " ]; then pass "$kind: $row: nothing beside the output"; else fail "$kind: $row: the directory holds $names"; fi
}

# An earlier output of the same length as the stream, with room for a second copy, for the
# difference only, or none.
earlier_output_rows() {
  local kind=$1 copies=$2
  fresh_directory
  cp "$refs/a.wav" "$refs/earlier" "$fs/t/" && mv "$fs/t/earlier" "$fs/t/a.raw"
  fill_to "$fs" 80
  run a.wav
  expect "$kind" "earlier output, room for a copy" 0 "$fs/t/a.raw" "$refs/a.raw"

  rm -f "$fs"/filler.* && cp "$refs/earlier" "$fs/t/a.raw"
  fill_to "$fs" 30
  run a.wav
  if [ "$copies" = in-place ]; then
    expect "$kind" "earlier output, room for less than a copy: rewritten in place" 0 "$fs/t/a.raw" "$refs/a.raw"
  else
    expect "$kind" "earlier output, room for less than a copy: the earlier output whole" 1 "$fs/t/a.raw" "$refs/earlier"
  fi

  # A reflinked copy shares its blocks, so that overwriting them takes new ones on any file
  # system: never rewritten in place without its new blocks in hand.
  rm -f "$fs"/filler.* "$fs/t/a.raw"
  cp "$refs/earlier" "$fs/shared"
  if cp --reflink=always "$fs/shared" "$fs/t/a.raw" 2>/dev/null; then
    fill_to "$fs" 30
    run a.wav
    expect "$kind" "reflinked earlier output, room for less than a copy: the earlier output whole" 1 "$fs/t/a.raw" "$refs/earlier"
  else
    skip_row "$kind: reflinked earlier output: no reflinks here"
  fi
  rm -f "$fs"/filler.* "$fs/shared"

  rm -f "$fs"/filler.* && printf earlier >"$fs/t/a.raw" && printf earlier >"$work/short"
  fill_to "$fs" 30
  run a.wav
  expect "$kind" "short earlier output, no room for the stream: it stays" 1 "$fs/t/a.raw" "$work/short"
  only_names "$kind" "no room" a.raw a.wav
}

# An input named .raw that its own output replaces: alone or with a second link, with room
# for its stream beside it or not.
raw_input_rows() {
  local kind=$1 copies=$2
  fresh_directory
  cp "$refs/x.wav" "$fs/t/x.raw"
  run x.raw
  expect "$kind" "input x.raw replaced by its own output" 0 "$fs/t/x.raw" "$refs/x.raw"

  cp "$refs/x.wav" "$fs/t/x.raw" && ln "$fs/t/x.raw" "$fs/t/y.raw"
  run x.raw
  expect "$kind" "input x.raw with a second link" 0 "$fs/t/y.raw" "$refs/x.raw"
  rm "$fs/t/y.raw"

  cp "$refs/x.wav" "$fs/t/x.raw"
  fill_to "$fs" 12
  run x.raw
  if [ "$copies" = in-place ]; then
    expect "$kind" "input x.raw, room for less than its stream beside it: rewritten in place" 0 "$fs/t/x.raw" "$refs/x.raw"
  else
    expect "$kind" "input x.raw, room for less than its stream beside it: the input whole" 1 "$fs/t/x.raw" "$refs/x.wav"
  fi
  only_names "$kind" "input near full" x.raw
}

# SIGINT and SIGTERM at 30, 60, 85 and 95 % of an in-place rewrite's writes: an output with a
# second link, and an input x.raw with one. The run has one thread (its writes in order) and
# the signal comes with its write of that number, so no timing decides where it lands.
signal_rows() {
  local kind=$1
  local writes
  if ! command -v strace >/dev/null; then
    skip_row "$kind: signals during a rewrite in place: needs strace"
    return
  fi
  fresh_directory
  for scene in output input; do
    local name=s.raw input=s.wav reference_earlier
    if [ $scene = output ]; then
      cp "$refs/s.wav" "$fs/t/" && head -c 1000 /dev/urandom >"$fs/t/s.raw"
      reference_earlier="$work/earlier-s"
      cp "$fs/t/s.raw" "$reference_earlier"
    else
      cp "$refs/s.wav" "$fs/t/s.raw"
      input=s.raw
      reference_earlier="$refs/s.wav"
    fi
    ln "$fs/t/s.raw" "$fs/t/other.raw"
    writes=$(cd "$fs/t" && strace -f -qq -c -e trace=pwrite64 -o "$work/count" taskset -c "$cpu" "$dravel" "$input" >/dev/null; grep -E ' pwrite64$' "$work/count" | awk '{print $4}')
    if [ -z "$writes" ] || [ "$writes" -lt 20 ]; then fail "$kind: cannot count the rewrite's writes ($writes)"; return; fi
    for signal in INT TERM; do
      for percent in 30 60 85 95; do
        if [ $scene = output ]; then cp "$reference_earlier" "$fs/t/s.raw"; else cp "$refs/s.wav" "$fs/t/s.raw"; fi
        local number=$((writes * percent / 100))
        # strace ends itself by the signal that ended the run; the shell is not to say so.
        status=$( {
          (cd "$fs/t" && strace -f -qq -o /dev/null -e trace=pwrite64 -e inject=pwrite64:signal=$signal:when=$number \
            taskset -c "$cpu" "$dravel" "$input" >/dev/null 2>&1)
          echo $?
        } 2>/dev/null)
        local wanted=$((128 + $(kill -l $signal)))
        local row="SIG$signal at $percent % of rewriting the $scene with a second link"
        if [ "$status" != "$wanted" ]; then
          fail "$kind: $row: status $status, wanted $wanted"
        elif holds "$fs/t/other.raw" "$refs/s.raw"; then
          pass "$kind: $row: the whole new stream"
        elif holds "$fs/t/other.raw" "$reference_earlier"; then
          pass "$kind: $row: the earlier bytes"
        else
          fail "$kind: $row: a mix of the earlier and the new bytes"
        fi
      done
    done
    rm -f "$fs/t"/*
  done
}

# A directory its owner may write but not read, append-only: run as that owner, whatever
# stands at the name, nothing is left beside it.
append_only_rows() {
  local kind=$1 user=65534
  if ! command -v setpriv >/dev/null; then
    skip_row "$kind: append-only directory: needs setpriv"
    return
  fi
  fresh_directory
  cp "$refs/a.wav" "$fs/t/" && cp "$refs/earlier" "$fs/t/a.raw"
  chown -R $user:$user "$fs/t" && chmod 0333 "$fs/t"
  if ! chattr +a "$fs/t" 2>/dev/null; then
    skip_row "$kind: append-only directory: no such flag here"
    chmod 0755 "$fs/t"
    return
  fi
  (cd "$fs/t" && setpriv --reuid=$user --regid=$user --clear-groups "$dravel" a.wav >"$work/console" 2>&1)
  status=$?
  chattr -a "$fs/t" && chmod 0755 "$fs/t"
  expect "$kind" "append-only directory at mode 0333, run by its owner" 0 "$fs/t/a.raw" "$refs/a.raw"
  only_names "$kind" "append-only directory" a.raw a.wav
}

# The control group of this shell's memory controller (v2 or v1), or nothing.
memory_group_base() {
  local line
  if [ -f /sys/fs/cgroup/cgroup.controllers ]; then
    line=$(sed -n 's/^0:://p' /proc/self/cgroup)
    grep -qw memory "/sys/fs/cgroup$line/cgroup.subtree_control" 2>/dev/null && echo "v2 /sys/fs/cgroup$line"
  elif [ -d /sys/fs/cgroup/memory ]; then
    line=$(sed -n 's/^[0-9]*:memory://p' /proc/self/cgroup)
    echo "v1 /sys/fs/cgroup/memory$line"
  fi
}

# An input x.raw with a second link, its 200 MB stream rewritten in a control group of
# 64 MiB: the stream waits on the disk, not in memory.
memory_rows() {
  local kind=$1 base version
  read -r version base < <(memory_group_base)
  memory_group="$base/dravel-test-$$"
  if [ -z "${base-}" ] || ! mkdir "$memory_group" 2>/dev/null; then
    skip_row "$kind: 64 MiB memory group: none can be made here"
    memory_group=""
    return
  fi
  if [ "$version" = v2 ]; then
    echo 64M >"$memory_group/memory.max" && echo 0 >"$memory_group/memory.swap.max" 2>/dev/null
  else
    echo 64M >"$memory_group/memory.limit_in_bytes"
  fi
  fresh_directory
  cp "$refs/s.wav" "$fs/t/s.raw" && ln "$fs/t/s.raw" "$fs/t/other.raw"
  status=$( {
    (echo $BASHPID >"$memory_group/cgroup.procs" && cd "$fs/t" && exec "$dravel" s.raw >"$work/console" 2>&1)
    echo $?
  } 2>/dev/null)
  expect "$kind" "input s.raw with a second link in 64 MiB of memory" 0 "$fs/t/other.raw" "$refs/s.raw"
  rmdir "$memory_group"
  memory_group=""
  rm -f "$fs/t"/*
}

for kind in ext4 xfs btrfs tmpfs; do
  if ! grep -qw "$kind" /proc/filesystems && ! modprobe "$kind" 2>/dev/null; then
    skip_row "$kind: the kernel has no such file system"
    continue
  fi
  if ! mount_fresh "$kind" >/dev/null 2>&1; then
    skip_row "$kind: cannot make or mount one (mkfs.$kind, loop devices)"
    continue
  fi
  copies=in-place
  [ "$kind" = btrfs ] && copies=never-in-place
  earlier_output_rows "$kind" $copies
  raw_input_rows "$kind" $copies
  signal_rows "$kind"
  append_only_rows "$kind"
  [ "$kind" != tmpfs ] && memory_rows "$kind"  # a tmpfs's pages are memory themselves
  unmount
done

echo "$passed passed, $failed failed, $skipped skipped"
[ "$failed" = 0 ]
