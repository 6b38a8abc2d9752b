#!/usr/bin/env bash
# scripts/run adds the stand-in SDK, the simulated card and the generated capture for whichever of
# --sdk, --device and the configuration its arguments leave out, in every form tovarin reads
# them, and passes help and version through untouched. Each run here stops right after parsing
# (an odd tile count) and shows what tovarin parsed in its debug event.
set -euo pipefail
source_dir=$1 build_dir=$2
. "$source_dir/tests/scratch_tree.sh"
make_scratch_tree "$source_dir" "$build_dir"
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

RANDOM=26
sdk="/sdk$RANDOM" device="sim:poison$RANDOM" capture="capture$RANDOM.vezcfg" package="-p$RANDOM"
default_sdk="$top/build/sdk" default_capture="$top/build/sdk/capture.vezcfg"
stop="--tiles $((64 * RANDOM + 1))"

# command line | sdk | device | configuration, as parsed
cases=(
  "scripts/run $stop|$default_sdk|sim:|$default_capture"
  "scripts/run --sdk $sdk $stop|$sdk|sim:|$default_capture"
  "scripts/run --sdk=$sdk $stop|$sdk|sim:|$default_capture"
  "scripts/run $stop --device $device|$default_sdk|$device|$default_capture"
  "scripts/run --device= $stop|$default_sdk||$default_capture"
  "scripts/run $capture $stop|$default_sdk|sim:|$capture"
  "scripts/run $stop -- $capture|$default_sdk|sim:|$capture"
  "scripts/run --package $package $stop|$default_sdk|sim:|$default_capture"
  "scripts/run --package -h $stop --device $device $capture --sdk $sdk|$sdk|$device|$capture"
  "scripts/run --stream-conversions $capture $stop|$default_sdk|sim:|$capture"
  "VEZ_SDK_ENABLED=$sdk scripts/run $stop|$sdk|sim:|$default_capture"
  "VEZ_SDK_ENABLED= scripts/run $stop|$default_sdk|sim:|$default_capture"
  "printf 'export VEZ_SDK_ENABLED=\"$sdk\"\n' > .env && scripts/run $stop; : > .env|$sdk|sim:|$default_capture"
)
for case in "${cases[@]}"; do
  IFS='|' read -r command want_sdk want_device want_configuration <<< "$case"
  out=$(run_in_tree "export SPDLOG_LEVEL=tovarin=debug; $command" 2>&1) || true
  parsed=$(grep -o 'arguments=Arguments {.*' <<< "$out") || { fail "$command: nothing parsed: $out"; continue; }
  for field in "configuration: \"$want_configuration\"" "sdk: \"$want_sdk\"" "device: \"$want_device\""; do
    [[ $parsed == *"$field"* ]] || fail "$command: wanted $field in $parsed"
  done
done

# Help and version as tovarin gives them, whatever else stands beside them.
for command in "--help" "-h" "-V" "--version" "--device $device -h" "$capture --version"; do
  want=$("$top/build/src/tovarin/tovarin" ${command##* })
  got=$(run_in_tree "scripts/run $command") || fail "scripts/run $command: exit status $?"
  [ "$got" = "$want" ] || fail "scripts/run $command printed: $got"
done

[ $failures -eq 0 ] || exit 1
echo "all wrapper cases passed"
