# Sourced by scripts/sanitize.sh and scripts/race-check.sh: a copy of the
# work tree in a scratch directory, where the module is built with a
# sanitizer while build/ keeps the plain build.
#
#   scratch_copy ROOT SCRATCH   refreshes SCRATCH from ROOT and locks it
#
# The copy keeps its own build/, so later runs rebuild only what changed:
# everything but build/ and node_modules goes, then the tree's files (tracked
# and untracked-but-not-ignored) come back with their own modification times.
# Files deleted from the tree leave the copy too. The copy is marked (the
# mark is also its lock file, held until the calling shell exits), so that a
# mistaken scratch directory never empties anything else, and one run at a
# time uses a copy.
scratch_copy() {
  local root="$1" scratch="$2"
  if [ ! -d "$root/node_modules/node-addon-api" ]; then
    echo "$root/node_modules is missing; run npm install first" >&2
    return 1
  fi
  mkdir -p "$scratch"
  # Copies made before the mark had this name, or none at all.
  if [ -e "$scratch/.tindral-sanitize" ]; then mv "$scratch/.tindral-sanitize" "$scratch/.tindral-scratch"; fi
  if [ -n "$(ls -A "$scratch")" ] && [ ! -e "$scratch/.tindral-scratch" ] && [ ! -e "$scratch/scripts/sanitize.sh" ]; then
    echo "$scratch is not empty and is not a copy made by scripts/scratch-copy.sh" >&2
    return 1
  fi
  touch "$scratch/.tindral-scratch"
  exec 9>"$scratch/.tindral-scratch"
  if ! flock -n 9; then
    echo "waiting for another run in $scratch" >&2
    flock 9
  fi
  find "$scratch" -mindepth 1 -maxdepth 1 ! -name build ! -name node_modules ! -name .tindral-scratch -exec rm -rf {} +
  if git -C "$root" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    (cd "$root" && git ls-files -z -co --exclude-standard |
      while IFS= read -r -d '' file; do if [ -e "$file" ]; then printf '%s\0' "$file"; fi; done |
      tar --null -T - -cf -) | tar -xf - -C "$scratch"
  else
    tar -C "$root" --exclude=./build --exclude=./node_modules --exclude=./.git -cf - . | tar -xf - -C "$scratch"
  fi
  # The tree's packages, by symlink, but for node-addon-api: gyp places the
  # makefiles of its targets by their path relative to the copy, which must
  # not lead out of the copy, so that package is copied (with its
  # modification times, which keeps rebuilds incremental).
  if [ -L "$scratch/node_modules" ]; then rm "$scratch/node_modules"; fi
  mkdir -p "$scratch/node_modules"
  find "$scratch/node_modules" -mindepth 1 -maxdepth 1 -exec rm -rf {} +
  local entry name
  for entry in "$root/node_modules"/* "$root/node_modules"/.[!.]*; do
    if [ ! -e "$entry" ] && [ ! -L "$entry" ]; then continue; fi
    name="$(basename "$entry")"
    if [ "$name" = node-addon-api ]; then
      cp -a "$entry/." "$scratch/node_modules/node-addon-api"
    else
      ln -s "$entry" "$scratch/node_modules/$name"
    fi
  done
}
