#!/usr/bin/env bash
# Builds the module with AddressSanitizer (with LeakSanitizer) and
# UndefinedBehaviorSanitizer in a copy of the work tree, and runs the whole
# test suite there:
#
#   bash scripts/sanitize.sh                 # the suite
#   bash scripts/sanitize.sh -- CMD ARGS...  # CMD instead, from the copy's root
#
# Node.js itself is not instrumented, so the sanitizer runtimes are preloaded
# into every process (child processes and Workers inherit the environment).
# The copy keeps its own build/, so the plain build in build/ is left alone
# and later runs rebuild only what changed. Any sanitizer report ends the
# process that hit it with exit status 86, which fails the test (or CMD).
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
# One copy per work tree, so that two trees never build over each other.
scratch="${TINDRAL_SANITIZE_DIR:-${TMPDIR:-/tmp}/tindral-sanitize-$(printf '%s' "$root" | sha1sum | cut -c1-12)}"

command=()
if (($#)); then
  if [ "$1" != "--" ] || (($# < 2)); then
    echo "usage: bash scripts/sanitize.sh [-- command args...]" >&2
    exit 2
  fi
  shift
  command=("$@")
fi

if [ ! -d "$root/node_modules/node-addon-api" ]; then
  echo "sanitize: $root/node_modules is missing; run npm install first" >&2
  exit 1
fi

asan="$(gcc -print-file-name=libasan.so)"
ubsan="$(gcc -print-file-name=libubsan.so)"
for runtime in "$asan" "$ubsan"; do
  if [ ! -e "$runtime" ]; then
    echo "sanitize: $runtime not found (gcc's sanitizer runtimes: apt-get install libasan8 libubsan1)" >&2
    exit 1
  fi
done

# Refresh the copy: everything but its build/ and node_modules goes, then the
# tree's files come back with their own modification times, so make rebuilds
# only the sources that changed. Files deleted from the tree leave the copy too.
# The copy is marked (the mark is also its lock file), so that a mistaken
# TINDRAL_SANITIZE_DIR never empties anything else.
mkdir -p "$scratch"
scratch="$(cd "$scratch" && pwd)"
if [ -n "$(ls -A "$scratch")" ] && [ ! -e "$scratch/.tindral-sanitize" ]; then
  echo "sanitize: $scratch is not empty and is not a copy made by this script" >&2
  exit 1
fi
touch "$scratch/.tindral-sanitize"
# One run at a time per copy; the lock goes with the last process holding it.
exec 9>"$scratch/.tindral-sanitize"
if ! flock -n 9; then
  echo "sanitize: waiting for another run in $scratch" >&2
  flock 9
fi
find "$scratch" -mindepth 1 -maxdepth 1 ! -name build ! -name node_modules ! -name .tindral-sanitize -exec rm -rf {} +
if git -C "$root" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  (cd "$root" && git ls-files -z -co --exclude-standard |
    while IFS= read -r -d '' file; do if [ -e "$file" ]; then printf '%s\0' "$file"; fi; done |
    tar --null -T - -cf -) | tar -xf - -C "$scratch"
else
  tar -C "$root" --exclude=./build --exclude=./node_modules --exclude=./.git -cf - . | tar -xf - -C "$scratch"
fi
# The tree's packages, by symlink, but for node-addon-api: gyp places the
# makefiles of its targets by their path relative to the copy, which must not
# lead out of the copy, so that package is copied (with its modification
# times, which keeps rebuilds incremental).
if [ -L "$scratch/node_modules" ]; then rm "$scratch/node_modules"; fi
mkdir -p "$scratch/node_modules"
find "$scratch/node_modules" -mindepth 1 -maxdepth 1 -exec rm -rf {} +
for entry in "$root/node_modules"/* "$root/node_modules"/.[!.]*; do
  if [ ! -e "$entry" ] && [ ! -L "$entry" ]; then continue; fi
  name="$(basename "$entry")"
  if [ "$name" = node-addon-api ]; then
    cp -a "$entry/." "$scratch/node_modules/node-addon-api"
  else
    ln -s "$entry" "$scratch/node_modules/$name"
  fi
done

cd "$scratch"
TINDRAL_SANITIZE=1 node scripts/build.js

# The preload is set only now: the build's own tools need none of it.
# TINDRAL_SANITIZE=1 tells tests and tools that they run instrumented (and
# several times slower).
export TINDRAL_SANITIZE=1
export LD_PRELOAD="$asan:$ubsan${LD_PRELOAD:+:$LD_PRELOAD}"
# allocator_may_return_null: the module checks for failed allocations (large
# copies of guest memory are tried with malloc first, so that a host that
# cannot back them gives an error rather than an abort); the tests lower the
# address-space limit to see that work.
export ASAN_OPTIONS="detect_leaks=1:exitcode=86:halt_on_error=1:check_initialization_order=1:allocator_may_return_null=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export LSAN_OPTIONS="suppressions=$scratch/scripts/lsan.supp:print_suppressions=0:exitcode=86${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:exitcode=86${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"

if ((${#command[@]})); then
  exec "${command[@]}"
fi
exec node scripts/run-tests.js
