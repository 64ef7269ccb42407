#!/usr/bin/env bash
# Builds and runs the whole test suite under each preset, every CTest run in
# a private network namespace so that no status datagram leaves the machine.
# KVX_PRESETS chooses the presets (default: "release asan tsan clang";
# clang builds with its thread-safety analysis as errors). A short
# fuzzing run follows (scripts/fuzz.sh; KVX_FUZZ_SECONDS per target, 0 skips).
# KVX_TEST_JOBS tests run at a time (default 2, the cores of the test
# machine; the end-to-end tests each have a network namespace of their own,
# the soak and package tests run alone). Each step's duration is printed.
set -uo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh || exit 1

read -r -a presets <<<"${KVX_PRESETS:-release asan tsan clang}"
if ((${#presets[@]} == 0)); then
  echo "test.sh: KVX_PRESETS names no preset." >&2
  exit 1
fi
passed=()
failed=()
started=$SECONDS

jobs=${KVX_TEST_JOBS:-2}
for p in "${presets[@]}"; do
  echo "=== $p: configure and build"
  step=$SECONDS
  if ! cmake --preset "$p" || ! cmake --build --preset "$p" -j2; then
    echo "=== $p: BUILD FAILED"
    failed+=("$p (build)")
    continue
  fi
  echo "=== $p: built in $((SECONDS - step)) s; tests"
  step=$SECONDS
  if unshare -rn sh -c "ip link set lo up && ip route add default dev lo && ctest --preset $p -j $jobs"; then
    passed+=("$p")
  else
    failed+=("$p")
  fi
  echo "=== $p: tests took $((SECONDS - step)) s"
done

if [[ ${KVX_FUZZ_SECONDS:-25} != 0 ]]; then
  step=$SECONDS
  if bash scripts/fuzz.sh; then
    passed+=("fuzz")
  else
    failed+=("fuzz")
  fi
  echo "=== fuzz: built and run in $((SECONDS - step)) s"
fi

# "a", "a and b", "a, b and c"
join() {
  local out=$1
  shift
  while (($# > 1)); do
    out+=", $1"
    shift
  done
  if (($#)); then out+=" and $1"; fi
  echo "$out"
}

echo "=== took $((SECONDS - started)) s"
if ((${#failed[@]})); then
  echo "Tests FAILED under $(join "${failed[@]}")${passed:+; passed under $(join "${passed[@]}")}."
  exit 1
fi
echo "All tests passed under $(join "${passed[@]}")."
