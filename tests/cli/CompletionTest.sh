#!/usr/bin/env bash
# The bash completion as made from the program's --help: sourced in bash, its function is called
# as readline calls it on TAB, and what it offers (COMPREPLY) is compared with what a user expects.
#   CompletionTest.sh COMPLETION PROGRAM
set -uo pipefail
completion=$(realpath "$1") program=$(realpath "$2")
passed=0 failed=0

# shellcheck source=/dev/null
source "$completion" || { echo "cannot source $completion"; exit 1; }
function=$(complete -p callsite64-cli 2>/dev/null | sed -n 's/.*-F \([^ ]*\) .*/\1/p')
if [[ -z $function ]]; then
    echo "FAIL: no completion is registered for callsite64-cli"
    exit 1
fi

# What TAB offers at the end of LINE: COMPREPLY, one word a line, sorted. The line is split at
# spaces and at "=" as bash splits it (COMP_WORDBREAKS); a trailing space starts an empty word.
offered() {
    local line=$1
    COMP_LINE=$line
    COMP_POINT=${#line}
    read -ra COMP_WORDS <<<"${line//=/ = }"
    [[ $line == *" " || $line == *"=" ]] && COMP_WORDS+=("")
    [[ $line == *"=" ]] && COMP_WORDS[-1]="="
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    "$function" callsite64-cli "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    printf '%s\n' "${COMPREPLY[@]}" | sed '/^$/d' | sort
}

check() {
    local line=$1 expected=$2 got
    got=$(offered "$line" | paste -sd'|')
    if [[ $got == "$expected" ]]; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
        echo "FAIL: '$line<TAB>' offers '$got', expected '$expected'"
    fi
}

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch" || exit 1
mkdir roms
touch roms/game.z64 roms/game.cod "roms/my game.v64" search-notes.txt

# The line typed                                  what TAB offers ("|" between the words)
check "callsite64-cli se"                         "search"
check "callsite64-cli in"                         "info"
check "callsite64-cli --version se"               "search"
check "callsite64-cli search --for"               "--format"
check "callsite64-cli info --a"                   "--all"
check "callsite64-cli targets --min-calls 3 --un" "--unnamed"
# The values of an option that lists its choices, also after "=".
check "callsite64-cli search --format cs"         "csv"
check "callsite64-cli search --format=cs"         "csv"
check "callsite64-cli convert --to pj"            "pj64"
# Positionals are file names, also one that reads like a subcommand, and names with spaces.
check "callsite64-cli search roms/game."          "roms/game.cod|roms/game.z64"
check "callsite64-cli search roms/game.z64 se"    "search-notes.txt"
check "callsite64-cli search roms/my"             "roms/my game.v64"
check "callsite64-cli search --format csv roms/g" "roms/game.cod|roms/game.z64"
# The value of an option of a FILE is a file name; of a TEXT, nothing is guessed.
check "callsite64-cli convert --output roms/game.c" "roms/game.cod"
check "callsite64-cli search --symbol se"         ""
# After "--" every word is a positional.
check "callsite64-cli search -- se"               "search-notes.txt"

# Every option that a subcommand's --help lists is offered after a "-", and no other subcommand's.
subcommands=$("$program" --help | sed -n '/^Subcommands:/,/^$/s/^  \([a-z][a-z0-9-]*\) .*/\1/p')
[[ -n $subcommands ]] || { echo "FAIL: no subcommands in $program --help"; failed=$((failed + 1)); }
for sub in "" $subcommands; do
    listed=$("$program" $sub --help | grep -oE '^  -[^ ]+' | tr ',' '\n' | sed 's/^ *//' | sort |
        paste -sd'|')
    check "callsite64-cli${sub:+ $sub} -" "$listed"
done

echo "$passed passed, $failed failed"
[[ $failed -eq 0 ]]
