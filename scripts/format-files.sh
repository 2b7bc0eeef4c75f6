#!/usr/bin/env bash
# Lists the project's own C++ sources and headers, one a line, relative to the project root:
# what the format target rewrites and scripts/check-format.sh checks. Build trees and data
# (fuzz corpus, test data) are not among them.
set -euo pipefail
cd "$(dirname "$0")/.."
find platform foundation mail service config testsupport tests bench \
    -type f \( -name '*.cpp' -o -name '*.h' \) | LC_ALL=C sort
