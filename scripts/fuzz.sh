#!/usr/bin/env bash
# Builds the message class's fuzz target with clang and libFuzzer (ASan + UBSan) and runs
# it for a bounded time over a fresh copy of the seed corpus. Fails on any crash, hang,
# leak or sanitizer report; the input that caused it is kept in build/fuzz/artifacts/.
#   scripts/fuzz.sh [seconds]   (default 60)
# Its own build tree: objects of the g++ sanitizer build cannot be linked with libFuzzer.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
cxx=clang++-14
out=build/fuzz
target=$out/EmailClassFuzz

# The target and what it links; the file routines come only with loading and saving,
# which the target never calls, so it never touches the disk.
sources=(
  mail/fuzz/EmailClassFuzz.cpp
  mail/EmailClass.cpp
  mail/HeaderSyntax.cpp
  foundation/FileRoutines.cpp
  foundation/StringListEasy.cpp
  foundation/TextRoutines.cpp
  foundation/SystemErrorText.cpp
  platform/SystemErrorText.cpp
  platform/DurableFile.cpp
  platform/Ini.cpp
  platform/ChangeCount.cpp
)
flags=(-std=c++20 -g -O1 -Wall -Wextra -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all
       -fno-omit-frame-pointer -I.)

command -v "$cxx" >/dev/null || { echo "fuzz: $cxx is missing (scripts/setup.sh installs it)" >&2; exit 1; }

mkdir -p "$out/obj"
pids=()
objects=()
for src in "${sources[@]}"; do
  obj=$out/obj/$(echo "${src%.cpp}" | tr / _).o
  objects+=("$obj")
  "$cxx" "${flags[@]}" -c "$src" -o "$obj" &
  pids+=($!)
done
failed=0
for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
[ "$failed" -eq 0 ] || { echo "fuzz: build failed" >&2; exit 1; }
"$cxx" "${flags[@]}" "${objects[@]}" -o "$target"

# A fresh corpus each run, so what one run found never hides a fault from the next.
rm -rf "$out/corpus" "$out/artifacts"
mkdir -p "$out/corpus" "$out/artifacts"
cp mail/fuzz/corpus/* "$out/corpus/"

log=$out/fuzz.log
echo "fuzz: running EmailClassFuzz for ${seconds} s (log: $log)"
rc=0
ASAN_OPTIONS="detect_leaks=1:allocator_may_return_null=0" UBSAN_OPTIONS="print_stacktrace=1" \
  "$target" "$out/corpus" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
  -artifact_prefix="$out/artifacts/" -print_final_stats=1 >"$log" 2>&1 || rc=$?

if [ "$rc" -ne 0 ] || [ -n "$(ls -A "$out/artifacts")" ]; then
  tail -n 80 "$log" >&2
  echo "fuzz: FAILED (exit $rc); inputs kept in $out/artifacts/: $(ls "$out/artifacts" | tr '\n' ' ')" >&2
  exit 1
fi

runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
last=$(grep -E '^#[0-9]+' "$log" | tail -n 1)
cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
corpus=$(sed -n 's/.* corp: \([0-9]*\).*/\1/p' <<<"$last")
echo "fuzz: EmailClassFuzz passed: ${runs} inputs in ${seconds} s (${speed}/s), coverage ${cov} edges," \
     "${ft} features, corpus ${corpus} inputs; no crash, hang or leak"
