#!/usr/bin/env bash
# Fails when a C++ file of the project's own differs from what clang-format makes of it under the
# committed .clang-format. Debian 12's clang-format 14, by its versioned name, so that another
# version's different opinions never fail the check; vendored code (third_party/) is not ours.
set -euo pipefail
cd "$(dirname "$0")/.."
format=clang-format-14
command -v "$format" >/dev/null || { echo "check-format: $format is missing (scripts/install-deps.sh brings it)"; exit 1; }
drift=()
while IFS= read -r file; do
    "$format" --dry-run --Werror "$file" >/dev/null 2>&1 || drift+=("$file")
done < <(git ls-files '*.cpp' '*.hpp' '*.h' '*.c' ':!third_party/**')
if [ ${#drift[@]} -gt 0 ]; then
    echo "check-format: these files differ from what $format makes of them (run $format -i on them):"
    printf '  %s\n' "${drift[@]}"
    exit 1
fi
echo "check-format: every file as $format makes it"
