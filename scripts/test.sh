#!/usr/bin/env bash
# Builds with sanitizers and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh debug
ctest --test-dir build/debug --output-on-failure -j"$(nproc)" --timeout 300
