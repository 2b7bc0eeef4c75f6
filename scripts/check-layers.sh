#!/usr/bin/env bash
# Fails when a source or header includes a layer it must not see; lists the offending lines.
#   scripts/check-layers.sh [ROOT]   (default: the project root; CTest runs it as layer_rules)
#
# The layers, from the bottom, and what each one's code may include besides itself:
#   platform    nothing
#   foundation  platform
#   config      platform foundation
#   mail        platform foundation
#   service     platform foundation mail
# A layer's tests (L/tests/, and mail/fuzz/) may include what the layer may include, plus
# testsupport/ and tests/ (the shared test servers). testsupport/ serves every layer's tests
# and may include platform, foundation and mail, never service or config.
# Only project-rooted includes are layered ("foundation/X.h" or <foundation/X.h>); a relative
# include that climbs out of its folder ("../X") counts as a violation, as it hides its layer.
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
cd "$root"

for layer in platform foundation mail service config testsupport; do
    [ -d "$layer" ] || { echo "check-layers: $layer/ is missing under $root" >&2; exit 2; }
done

# One awk over every file; it prints each offending line.
report=$(find platform foundation mail service config testsupport \( -name '*.cpp' -o -name '*.h' \) -type f \
    -print0 | sort -z | xargs -0 awk '
    BEGIN {
        split("platform foundation mail service config testsupport tests", l, " ")
        for (i in l) layer[l[i]] = 1
        may["platform"] = " platform "
        may["foundation"] = " foundation platform "
        may["config"] = " config foundation platform "
        may["mail"] = " mail foundation platform "
        may["service"] = " service mail foundation platform "
        may["testsupport"] = " testsupport mail foundation platform "
    }
    FNR == 1 {
        own = FILENAME; sub(/\/.*/, "", own)
        allowed = may[own]
        if (FILENAME ~ ("^" own "/(tests|fuzz)/")) allowed = allowed "testsupport tests "
    }
    /^[ \t]*#[ \t]*include[ \t]*["<]/ {
        target = $0; sub(/^[^"<]*["<]/, "", target); sub(/[">].*$/, "", target)
        top = target; sub(/\/.*/, "", top)
        why = ""
        if (target ~ /^\.\.\//) why = "climbs out of its folder"
        else if (top != target && (top in layer) && index(allowed, " " top " ") == 0)
            why = own " may not include " top "/"
        if (why != "") print FILENAME ":" FNR ": " why ": " $0
    }')
if [ -n "$report" ]; then
    echo "$report"
    echo "check-layers: $(wc -l <<<"$report") include(s) across the layers' rules (the rules are at the head of $0)" >&2
    exit 1
fi
echo "check-layers: every include keeps to the layers' rules"
