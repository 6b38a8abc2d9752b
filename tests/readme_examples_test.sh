#!/usr/bin/env bash
# Runs every command of the README's console blocks (the lines that begin with "$ ") as a user would
# type it at the top of the tree, and checks that it passes and prints the report lines shown under
# it: the same lines with the same fields in the same order, and the same values but for numbers,
# which measure the build at hand. Paths below /tmp/ are moved into a scratch folder, and a run of
# scripts/run that names no --package gets one there, so that runs elsewhere on the machine cannot
# meet these.
set -euo pipefail
source_dir=$1 build_dir=$2
. "$source_dir/tests/scratch_tree.sh"
make_scratch_tree "$source_dir" "$build_dir"
failures=0

# Report lines: blank-separated name=value fields and nothing else.
report_lines() { grep -E '^[A-Za-z][A-Za-z0-9]*=[^ ]*( [A-Za-z][A-Za-z0-9]*=[^ ]*)*$' || true; }

same_report_line() {
  local -a want got
  read -ra want <<< "$1"
  read -ra got <<< "$2"
  [ ${#want[@]} -eq ${#got[@]} ] || return 1
  local number='^[0-9]+(\.[0-9]+)?$'
  for i in "${!want[@]}"; do
    [ "${want[i]%%=*}" = "${got[i]%%=*}" ] || return 1
    local w=${want[i]#*=} g=${got[i]#*=}
    [ "$w" = "$g" ] || { [[ $w =~ $number ]] && [[ $g =~ $number ]]; } || return 1
  done
}

check() {
  local command=$1 shown=$2
  local run=${command//\/tmp\//$scratch/tmp/}
  if [[ $run == *scripts/run* && $run != *--package* ]]; then run+=" --package $scratch/tmp/tovarin.vezexe"; fi
  local out status=0
  out=$(run_in_tree "$run" 2>&1) || status=$?
  if [ $status -ne 0 ]; then
    echo "FAIL: $command: exit status $status, ending"$'\n'"$(tail -n 5 <<< "$out")" >&2
    failures=$((failures + 1))
    return
  fi
  local want got
  want=$(report_lines <<< "${shown//\/tmp\//$scratch/tmp/}")
  got=$(report_lines <<< "$out")
  mapfile -t want_lines <<< "$want"
  mapfile -t got_lines <<< "$got"
  local same=true
  [ ${#want_lines[@]} -eq ${#got_lines[@]} ] || same=false
  for i in "${!want_lines[@]}"; do
    $same && same_report_line "${want_lines[i]}" "${got_lines[i]:-}" || same=false
  done
  if ! $same; then
    echo "FAIL: $command printed"$'\n'"$got"$'\n'"where the README shows"$'\n'"$want" >&2
    failures=$((failures + 1))
  else
    echo "passed: $command"
  fi
}

commands=0 in_block=false command= shown=
while IFS= read -r line; do
  if ! $in_block; then
    [ "$line" = '```console' ] && in_block=true
    continue
  fi
  if [ "$line" = '```' ] || [[ $line == '$ '* ]]; then
    [ -z "$command" ] || check "$command" "$shown"
    command= shown=
    [ "$line" = '```' ] && in_block=false && continue
    command=${line#'$ '}
    commands=$((commands + 1))
  else
    shown+="$line"$'\n'
  fi
done < "$source_dir/README.md"

# Every workload has its example.
for workload in $("$top/build/src/tovarin/tovarin" -h | grep -o '\[workloads: [^]]*' | cut -d' ' -f2- | tr -d ,); do
  grep -Eq '^\$ scripts/run --workload '"$workload"'( |$)' "$source_dir/README.md" ||
    { echo "FAIL: the README shows no example of $workload" >&2; failures=$((failures + 1)); }
done
[ $commands -gt 0 ] || { echo "FAIL: no console block in the README" >&2; exit 1; }
[ $failures -eq 0 ] || exit 1
echo "all $commands README commands passed"
