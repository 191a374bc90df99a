#!/usr/bin/env bash
# The manual pages as made from the program's --help: one a command, each read by man as a user
# reads it, with its NAME line for apropos and every option that the command's --help lists.
#   ManPagesTest.sh MANDIR PROGRAM
set -uo pipefail
mandir=$1 program=$2
passed=0 failed=0

fail() {
    failed=$((failed + 1))
    echo "FAIL: $*"
}

subcommands=$("$program" --help | sed -n '/^Subcommands:/,/^$/s/^  \([a-z][a-z0-9-]*\) .*/\1/p')
subcommands=$(echo $subcommands)
[[ -n $subcommands ]] || fail "no subcommands in $program --help"
for sub in "" $subcommands; do
    page=callsite64-cli${sub:+-$sub}
    file=$mandir/$page.1
    if [[ ! -f $file ]]; then
        fail "no page $file for '$program $sub --help'"
        continue
    fi
    help=$("$program" $sub --help)
    # Wide enough that no line breaks and no word is hyphenated; plain ASCII hyphens.
    text=$(LC_ALL=C MANWIDTH=2000 MAN_KEEP_FORMATTING= man -l "$file" 2>&1)
    ok=1
    # apropos and whatis read the NAME line: the page's name and the command's own description.
    description=$(head -1 <<<"$help" | sed 's/\.$//')
    whatis=$(lexgrog "$file" | sed -n 's/^[^"]*"\(.*\)"$/\1/p')
    if [[ ${whatis,,} != "${page,,} - ${description,,}" ]]; then
        fail "$page: NAME line '$whatis', expected '$page - $description'"
        ok=
    fi
    usage=$(sed -n 's/^Usage: //p' <<<"$help")
    if ! grep -qF -- "$usage" <<<"$text"; then
        fail "$page: the synopsis '$usage' is not on the page"
        ok=
    fi
    for option in $(grep -oE '^  -[^ ]+' <<<"$help" | tr ',' ' '); do
        if ! grep -qE -- "(^|[ ,])$option([ ,=]|$)" <<<"$text"; then
            fail "$page: the option $option is not on the page"
            ok=
        fi
    done
    for positional in $(sed -n '/^Positionals:/,/^$/s/^  \([A-Z][A-Z0-9_]*\) .*/\1/p' <<<"$help"); do
        grep -qw -- "$positional" <<<"$text" || { fail "$page: $positional is not on the page"; ok=; }
    done
    if [[ -n $sub ]]; then
        grep -q 'callsite64-cli(1)' <<<"$text" || { fail "$page: no SEE ALSO callsite64-cli(1)"; ok=; }
    fi
    [[ -n $ok ]] && passed=$((passed + 1))
done

# No page of a command that the program does not have.
for file in "$mandir"/*.1; do
    page=$(basename "$file" .1)
    sub=${page#callsite64-cli}
    sub=${sub#-}
    [[ -z $sub || " $subcommands " == *" $sub "* ]] || fail "$file: no subcommand '$sub'"
done

echo "$passed passed, $failed failed"
[[ $failed -eq 0 ]]
