#!/usr/bin/env bash
# Data-race check of the module's threaded paths: builds the module with
# ThreadSanitizer in a scratch copy of the work tree (the normal build/ stays
# as it is), runs the test files that drive emulator threads with libtsan
# preloaded into node, and fails when any report is left after
# scripts/tsan.supp.
#
#   bash scripts/race-check.sh [test files...]   (npm run test:race)
#
# TINDRAL_RACE_DIR  scratch copy (default ${TMPDIR:-/tmp}/tindral-race)
# TINDRAL_RACE_KEEP=1  keep the raw reports of a run that passed
set -euo pipefail

# Parsed whole before it runs, so that editing this file meanwhile is safe.
main() {
  root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
  scratch="${TINDRAL_RACE_DIR:-${TMPDIR:-/tmp}/tindral-race}"
  tsan="$(gcc -print-file-name=libtsan.so)"
  if [[ ! -e "$tsan" ]]; then
    echo "race-check: libtsan was not found (gcc -print-file-name=libtsan.so gave '$tsan')" >&2
    exit 2
  fi
  tsan="$(readlink -f "$tsan")"

  # shellcheck source=scripts/scratch-copy.sh
  . "$root/scripts/scratch-copy.sh"
  scratch_copy "$root" "$scratch" || exit 2

  echo "race-check: building with ThreadSanitizer in $scratch"
  (cd "$scratch" && TINDRAL_RACE=1 node scripts/build.js >"$scratch/build.log" 2>&1) || {
    tail -n 40 "$scratch/build.log" >&2
    echo "race-check: build failed (full log: $scratch/build.log)" >&2
    exit 2
  }
  if ! grep -q __tsan_func_entry "$scratch/build/Release/tindral_unicorn.node"; then
    echo "race-check: the scratch build is not instrumented" >&2
    exit 2
  fi

  if [[ $# -gt 0 ]]; then
    tests=()
    for file in "$@"; do tests+=("$(realpath --relative-to="$root" "$file")"); done
  else
    # Every test file that starts emulator threads or hands events across
    # them: asynchronous runs, Workers, hooks (the command-line runner and the
    # documented examples run asynchronously).
    tests=()
    while IFS= read -r file; do tests+=("$file"); done < <(
      cd "$root" && grep -l -E 'emuStartAsync|worker_threads|hookAdd|tindral-run|api\.md' test/*.test.js | sort)
  fi

  logs="$scratch/reports"
  rm -rf "$logs"
  mkdir -p "$logs"
  # Each process, including the children some tests start, writes its reports
  # to its own file. The reports decide, not the exit codes: exitcode=0 keeps
  # a child's report from changing the outcome a test expects of it.
  # ignore_noninstrumented_modules: the memory functions (memcpy, free, ...)
  # that Node.js, V8 and libunicorn call are not checked; their locks still
  # count. That makes the library's allocation-heavy paths (a thousand
  # mappings in one run) fast enough for the tests' time limits, and the
  # module's own accesses are all still checked. TINDRAL_TSAN_OPTIONS adds
  # to or overrides these (ignore_noninstrumented_modules=0 checks those
  # calls too, far slower).
  export TSAN_OPTIONS="suppressions=$scratch/scripts/tsan.supp:log_path=$logs/tsan:halt_on_error=0:exitcode=0:report_signal_unsafe=0:second_deadlock_stack=1:history_size=4:ignore_noninstrumented_modules=1:print_suppressions=0${TINDRAL_TSAN_OPTIONS:+:$TINDRAL_TSAN_OPTIONS}"

  # Tells tests that they run under ThreadSanitizer (whose shadow memory
  # takes terabytes of address space: an address-space limit cannot apply).
  export TINDRAL_RACE_CHECK=1

  status=0
  for file in "${tests[@]}"; do
    echo "race-check: $file"
    # The file runs in this process (no test-runner child), so its reports land
    # beside those of the processes it starts.
    if ! (cd "$scratch" && LD_PRELOAD="$tsan" setarch "$(uname -m)" -R \
          node --expose-gc --single-threaded-gc --test-timeout=600000 "$file" >"$logs/$(basename "$file").out" 2>&1); then
      echo "race-check: $file failed under ThreadSanitizer:" >&2
      grep -E '^# (pass|fail|cancelled)|^ *not ok' "$logs/$(basename "$file").out" >&2 || tail -n 30 "$logs/$(basename "$file").out" >&2
      status=1
    fi
  done

  shopt -s nullglob
  reports=("$logs"/tsan.*)
  count=0
  for report in "${reports[@]}"; do
    count=$((count + $(grep -c '^WARNING: ThreadSanitizer' "$report" || true)))
  done
  if [[ $count -gt 0 ]]; then
    echo "race-check: $count ThreadSanitizer report(s) not suppressed:" >&2
    cat "${reports[@]}" >&2
    echo "race-check: reports kept in $logs" >&2
    exit 1
  fi
  if [[ $status -ne 0 ]]; then
    echo "race-check: no report, but a test failed (output in $logs)" >&2
    exit 1
  fi
  [[ "${TINDRAL_RACE_KEEP:-0}" == 1 ]] || rm -rf "$logs"
  echo "race-check: no data race reported in ${#tests[@]} test file(s)"
}

main "$@"
