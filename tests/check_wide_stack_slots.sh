#!/usr/bin/env bash
# Checks that a Windows exe keeps no 32-byte value on its stack. mingw-w64's g++ cannot align
# the stack beyond 16 bytes (GCC bug 54412), so an AVX2 register it spilled there, or any
# aligned 32-byte access to memory, could fault on a processor that has AVX2. Fails on every
# AVX2 instruction that touches memory through the stack or frame pointer, and on every
# aligned AVX2 move to or from memory (the loops load and store unaligned).
#   check_wide_stack_slots.sh OBJDUMP EXE
set -euo pipefail
objdump=$1
exe=$2
"$objdump" -d --no-show-raw-insn "$exe" | awk -v exe="$exe" '
  /%[yz]mm/ { ++wide }
  /%[yz]mm/ && /\(/ && (/%r[sb]p/ || $2 ~ /^vmov(a|nt)/) { print "check_wide_stack_slots: " $0; ++bad }
  END {
    if (wide == 0) { print "check_wide_stack_slots: no AVX2 code in " exe ", so nothing to check"; exit 1 }
    if (bad > 0) { print "check_wide_stack_slots: " bad " instructions keep 32-byte values where the stack may not align them"; exit 1 }
    print "check_wide_stack_slots: " wide " AVX2 instructions, none on the stack"
  }'
