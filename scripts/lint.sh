#!/usr/bin/env bash
# The static checks over src/, from the default build's compile commands: clang-tidy with the
# checks of .clang-tidy, and no include that a file does not use.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
jobs=$(nproc)

run-clang-tidy-16 -p "$build" -clang-tidy-binary clang-tidy-16 -quiet -j "$jobs" \
    "$PWD/src/" >"$build/tidy.log" 2>&1 || {
    grep -E 'warning:|error:' "$build/tidy.log" | sort -u
    echo "lint: clang-tidy found the problems above (the whole log: $build/tidy.log)"
    exit 1
}

python3 scripts/include-map.py "$build/includes.imp"
iwyu_tool -p "$build" -j "$jobs" src -- -Xiwyu --no_fwd_decls \
    -Xiwyu --mapping_file="$PWD/$build/includes.imp" >"$build/includes.log" 2>&1 || true
unused=$(awk '/should remove these lines:/ { on = 1; file = $1; next }
              /^$/ { on = 0 }
              on && /#include/ { print file ": unused " $2 " " $3 }' "$build/includes.log" | sort -u)
if [ -n "$unused" ]; then
    echo "$unused"
    echo "lint: includes that nothing uses (the whole log: $build/includes.log)"
    exit 1
fi
echo "lint: clean"
