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

asan="$(gcc -print-file-name=libasan.so)"
ubsan="$(gcc -print-file-name=libubsan.so)"
for runtime in "$asan" "$ubsan"; do
  if [ ! -e "$runtime" ]; then
    echo "sanitize: $runtime not found (gcc's sanitizer runtimes: apt-get install libasan8 libubsan1)" >&2
    exit 1
  fi
done

# shellcheck source=scripts/scratch-copy.sh
. "$root/scripts/scratch-copy.sh"
scratch_copy "$root" "$scratch" || exit 1
scratch="$(cd "$scratch" && pwd)"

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
