# Sourced by the script tests: a scratch copy of the top of the tree in which `scripts/run` is the
# real wrapper but `scripts/build` does nothing, over the build that ctest runs from (already
# built), so that the wrapper runs as a user would start it without building again.
# Sets `scratch` (removed on exit) and `top` (the tree).
make_scratch_tree() {
  local source_dir=$1 build_dir=$2
  scratch=$(mktemp -d)
  trap 'rm -rf "$scratch"' EXIT
  top=$scratch/top
  mkdir -p "$top/scripts" "$scratch/tmp"
  cp "$source_dir/scripts/run" "$top/scripts/run"
  printf '#!/bin/sh\n' > "$top/scripts/build"
  chmod +x "$top/scripts/build"
  ln -s "$build_dir" "$top/build"
  ln -s "$source_dir/src" "$top/src"
  : > "$top/.env"  # no .env further up the tree reaches the runs
}

# Runs one shell command line, as typed, at the top of the scratch tree, with a clean environment
# and a kernel cache of its own.
run_in_tree() {
  (cd "$top" && env -i PATH="$PATH" HOME="$scratch" VEZ_KERNEL_CACHE="$scratch/cache" bash -c "$1")
}
