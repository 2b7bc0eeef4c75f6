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
  mail/MimeWalk.cpp
  mail/HeaderSyntax.cpp
  foundation/FileRoutines.cpp
  foundation/StringListEasy.cpp
  foundation/TextRoutines.cpp
  foundation/SystemErrorText.cpp
  platform/SystemErrorText.cpp
  platform/DurableFile.cpp
  platform/Ini.cpp
  platform/IniCache.cpp
  platform/IniText.cpp
  platform/FileVersion.cpp
  platform/ChangeCount.cpp
  platform/Text.cpp
)
flags=(-std=c++20 -g -O1 -Wall -Wextra -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all
       -fno-omit-frame-pointer -I.)
# As in the CMake builds: ZORVAN_WERROR=ON (scripts/test.sh sets it) makes warnings errors.
if [ "${ZORVAN_WERROR:-OFF}" = ON ]; then flags+=(-Werror); fi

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
rm -rf "$out/corpus" "$out/artifacts" "$out/large"
mkdir -p "$out/corpus" "$out/artifacts" "$out/large"
cp mail/fuzz/corpus/* "$out/corpus/"

# Mails of 1.5 MB in the shapes that once cost quadratic time (a header folded over
# 100,000 lines took minutes), each run once: linear work takes seconds, so a hang beyond
# 30 s is a fault. They stay out of the corpus, where mutating them would slow the run.
awk 'BEGIN { print "Subject: folded"
             for (i = 0; i < 100000; ++i) print " a folded word"
             print "\nbody" }' >"$out/large/folded-header.eml"
awk 'BEGIN { print "Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Disposition: attachment"
             for (i = 0; i < 100000; ++i) print " a folded word"
             print " ; filename=\"evil.exe\"\n\nTVqQ\n--b--" }' >"$out/large/folded-part-header.eml"

log=$out/fuzz.log
export ASAN_OPTIONS="detect_leaks=1:allocator_may_return_null=0" UBSAN_OPTIONS="print_stacktrace=1"
echo "fuzz: running EmailClassFuzz on the large mails (log: $out/large.log)"
if ! "$target" -timeout=30 -rss_limit_mb=2048 -artifact_prefix="$out/artifacts/" "$out"/large/* \
  >"$out/large.log" 2>&1; then
  tail -n 40 "$out/large.log" >&2
  echo "fuzz: FAILED on a large mail (a crash, or a hang of more than 30 s)" >&2
  exit 1
fi

echo "fuzz: running EmailClassFuzz for ${seconds} s (log: $log)"
rc=0
# Inputs may grow to 4 MB; libFuzzer lets them grow slowly, so the run stays fast.
"$target" "$out/corpus" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=4194304 \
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
