#!/usr/bin/env bash
# Builds the libFuzzer targets (preset "fuzz", clang) and runs each for a
# bounded time on its seed corpus and the regression inputs. New inputs go to
# a scratch corpus under build/fuzz, never into the repository; a crashing
# input is kept in build/fuzz/artifacts/.
# KVX_FUZZ_SECONDS: seconds per target (default 25); KVX_FUZZ_JOBS: targets
# fuzzed at a time (default 2).
set -uo pipefail
cd "$(dirname "$0")/.."

seconds=${KVX_FUZZ_SECONDS:-25}
targets=(frame_fuzzer frame_step_fuzzer proxy_header_fuzzer connection_fuzzer
  journal_recovery_fuzzer)

if ! cmake --preset fuzz >/dev/null || ! cmake --build --preset fuzz -j2; then
  echo "fuzz: BUILD FAILED"
  exit 1
fi

work=build/fuzz/run
artifacts=build/fuzz/artifacts
mkdir -p "$artifacts"
# fuzz_one TARGET: one target's run; its status is the fuzzer's.
fuzz_one() {
  local t=$1
  rm -rf "$work/$t"
  mkdir -p "$work/$t"
  # Each input is written here before it runs: an input that kills the
  # process outright (past every handler) is still kept.
  KVX_FUZZ_LAST_INPUT=$artifacts/$t-last-input build/fuzz/fuzz/"$t" \
    -max_total_time="$seconds" -timeout=10 \
    -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$artifacts/$t-" \
    "$work/$t" fuzz/corpus/"$t" fuzz/corpus/regressions >"build/fuzz/$t.log" 2>&1
}

# Each fuzzer runs on one thread: KVX_FUZZ_JOBS targets at a time (default
# 2, the cores of the test machine) take each its whole time in a fraction
# of the wall-clock time.
jobs=${KVX_FUZZ_JOBS:-2}
failed=()
for ((i = 0; i < ${#targets[@]}; i += jobs)); do
  batch=("${targets[@]:i:jobs}")
  pids=()
  for t in "${batch[@]}"; do
    echo "=== fuzz: $t for $seconds s"
    fuzz_one "$t" &
    pids+=($!)
  done
  for j in "${!batch[@]}"; do
    t=${batch[j]}
    log=build/fuzz/$t.log
    last=$artifacts/$t-last-input
    if wait "${pids[j]}"; then
      runs=$(grep -m1 '^stat::number_of_executed_units' "$log" | awk '{print $2}')
      rm -f "$last"
      echo "=== fuzz: $t passed (${runs:-?} runs)"
    else
      tail -n 40 "$log"
      echo "=== fuzz: $t FAILED; input in $artifacts (or $last), log in $log"
      failed+=("$t")
    fi
  done
done

if ((${#failed[@]})); then
  echo "Fuzzing FAILED: ${failed[*]}."
  exit 1
fi
echo "Fuzzing passed: ${targets[*]}, $seconds s each."
