#!/usr/bin/env bash
# Fails when a project source or header differs from .clang-format; lists the files that do.
# `cmake --build <build dir> --target format` rewrites them. The formatting of clang-format
# differs between its versions: the check and the target both prefer clang-format-14, the
# version scripts/setup.sh installs; CLANG_FORMAT=<program> chooses another.
set -euo pipefail
cd "$(dirname "$0")/.."

cf=${CLANG_FORMAT:-}
if [ -z "$cf" ]; then
    cf=$(command -v clang-format-14 || command -v clang-format || true)
fi
[ -n "$cf" ] || { echo "check-format: clang-format is missing (scripts/setup.sh installs it)" >&2; exit 2; }

mapfile -t files < <(scripts/format-files.sh)
# One error a file is enough to name it; clang-format goes on through every file.
out=$("$cf" --dry-run --Werror --ferror-limit=1 "${files[@]}" 2>&1) && rc=0 || rc=$?
differ=$(sed -nE 's/^([^:]+):[0-9]+:[0-9]+: error: code should be clang-formatted.*/\1/p' <<<"$out" | sort -u)
if [ -n "$differ" ]; then
    echo "$differ"
    echo "check-format: $(wc -l <<<"$differ") of ${#files[@]} files differ from .clang-format" \
        "(cmake --build <build dir> --target format rewrites them)" >&2
    exit 1
fi
if [ "$rc" -ne 0 ]; then
    echo "$out" >&2
    echo "check-format: $cf failed" >&2
    exit 1
fi
echo "check-format: ${#files[@]} files match .clang-format ($("$cf" --version | sed 's/.*version //'))"
