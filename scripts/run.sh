#!/usr/bin/env bash
# Builds the programs and runs the service in the foreground. The program folder,
# which is also its data folder, is build/release/bin.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh release
exec build/release/bin/Zorvan_Service console "$@"
