#!/usr/bin/env bash
# Rebuilds parser-x86_64.bin from parser.c (the example and its test use the
# committed file and need no compiler): freestanding x86-64 code with no
# data, calls or jump tables of its own, so its bytes run at any address;
# parse() is at offset 0. Lists the code with objdump for a look.
set -euo pipefail
cd "$(dirname "$0")"
object=$(mktemp --suffix=.o)
trap 'rm -f "$object"' EXIT
gcc -O2 -ffreestanding -fno-builtin -fno-pic -fno-stack-protector -fcf-protection=none \
  -fno-asynchronous-unwind-tables -fno-jump-tables -fno-tree-loop-distribute-patterns \
  -fno-tree-vectorize -c parser.c -o "$object"
# Nothing but code: a relocation or a section of data would not survive as
# raw bytes.
if [ -n "$(objdump -r "$object" | sed -n '/^OFFSET/,$p' | tail -n +2)" ]; then
  echo "parser.c needs relocations" >&2
  exit 1
fi
objcopy -O binary -j .text "$object" parser-x86_64.bin
objdump -d -M intel --no-show-raw-insn "$object" | sed -n '/<parse>:/,$p'
ls -l parser-x86_64.bin
