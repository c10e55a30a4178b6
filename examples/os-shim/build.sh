#!/usr/bin/env bash
# Rebuilds hello.elf from hello.c: a static x86-64 executable with no C
# library, loaded at 0x400000. The committed binary is what the example and
# the benchmark run, so nothing needs a compiler.
set -euo pipefail
cd "$(dirname "$0")"
gcc -O2 -static -nostdlib -fno-pie -no-pie -fno-stack-protector -fcf-protection=none \
  -Wl,--build-id=none -o hello.elf hello.c
strip --strip-unneeded -K iterations hello.elf
