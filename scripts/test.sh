#!/usr/bin/env bash
# Builds with sanitizers and runs every test. Warnings stop every build here
# (ZORVAN_WERROR=OFF lets them pass).
set -euo pipefail
cd "$(dirname "$0")/.."
export ZORVAN_WERROR=${ZORVAN_WERROR:-ON}
scripts/setup.sh debug

# The concurrency tests once more under ThreadSanitizer, in a build of their own.
cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=Debug -DZORVAN_TSAN=ON -DZORVAN_BENCH=OFF \
  -DZORVAN_WERROR="$ZORVAN_WERROR" >/dev/null
cmake --build build/tsan -j"$(nproc)" --target log_concurrency_tests platform_tests mail_tests service_tests
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
build/tsan/bin/log_concurrency_tests
# The IMAP keep-alive thread shares its connection with the commands.
build/tsan/bin/platform_tests --gtest_filter='*Imap*'
build/tsan/bin/mail_tests --gtest_filter='*Imap*'
# The control handler's requests cross from the dispatcher thread to the loop.
build/tsan/bin/service_tests
unset TSAN_OPTIONS

# The message class under libFuzzer for a minute, built with clang in a tree of its own.
scripts/fuzz.sh

ctest --test-dir build/debug --output-on-failure -j"$(nproc)" --timeout 300
