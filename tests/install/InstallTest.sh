#!/usr/bin/env bash
# `cmake --install` into a fresh prefix, then what the installed files give a desktop and a shell:
# the manual pages found by man, the bash completion where bash-completion looks, the .desktop
# file valid, and the type its MimeType names known to the shared MIME database by the images'
# names and by their first word in each byte order (asked through GIO, as file managers ask).
#   InstallTest.sh BUILD_DIR
set -uo pipefail
build=$(realpath "$1")
passed=0 failed=0

check() { # DESCRIPTION COMMAND...
    local what=$1
    shift
    if "$@"; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
        echo "FAIL: $what"
    fi
}

prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
if ! env -u DESTDIR cmake --install "$build" --prefix "$prefix" >"$prefix/install.log" 2>&1; then
    cat "$prefix/install.log"
    echo "0 passed, 1 failed"
    exit 1
fi
share=$prefix/share

for file in bin/callsite64 bin/callsite64-cli share/man/man1/callsite64-cli.1 \
    share/man/man1/callsite64-cli-search.1 share/bash-completion/completions/callsite64-cli \
    share/applications/callsite64.desktop share/mime/packages/callsite64.xml \
    share/icons/hicolor/scalable/apps/callsite64.svg; do
    check "$file is installed" test -f "$prefix/$file"
done
# One page a subcommand, as the program lists them.
for sub in $("$prefix/bin/callsite64-cli" --help |
    sed -n '/^Subcommands:/,/^$/s/^  \([a-z][a-z0-9-]*\) .*/\1/p'); do
    check "man finds the page of $sub" \
        test "$(man -M "$share/man" -w "callsite64-cli-$sub" 2>&1)" = \
        "$share/man/man1/callsite64-cli-$sub.1"
done
check "the installed completion is the one built" \
    cmp -s "$build/share/bash-completion/completions/callsite64-cli" \
    "$share/bash-completion/completions/callsite64-cli"

desktop=$share/applications/callsite64.desktop
check "the .desktop file is valid" desktop-file-validate "$desktop"
check "the .desktop file passes the file to open" grep -qx 'Exec=callsite64 %f' "$desktop"
types=$(sed -n 's/^MimeType=//p' "$desktop" | tr ';' ' ')
check "the .desktop file names a type" test -n "$types"
for type in $types; do
    check "$type is defined by the installed package" \
        grep -q "<mime-type type=\"$type\">" "$share/mime/packages/callsite64.xml"
    check "the desktop cache has the program open $type" \
        grep -qx "$type=callsite64.desktop;" "$share/applications/mimeinfo.cache"
done

# Only the installed database is read: the system's own, which may define the type as well, is
# left out.
type_of() {
    XDG_DATA_DIRS=$share XDG_DATA_HOME=$prefix/no-home \
        gio info -a standard::content-type "$1" 2>&1 | sed -n 's/.*standard::content-type: //p'
}
images=$prefix/images
mkdir -p "$images"
header() { # FILE BYTES: the first word of a header, then zeros as the rest of it
    printf "$2" >"$1"
    head -c 60 /dev/zero >>"$1"
}
# By name, whatever the file holds.
for name in game.z64 game.n64 game.v64 GAME.Z64; do
    echo "not a header" >"$images/$name"
    check "$name is an image" test "$(type_of "$images/$name")" = application/x-n64-rom
done
# By the first word, whatever the name.
header "$images/big-endian.bin" '\x80\x37\x12\x40'
header "$images/halves-byte-swapped.bin" '\x37\x80\x40\x12'
header "$images/little-endian.bin" '\x40\x12\x37\x80'
header "$images/halves-swapped.bin" '\x12\x40\x80\x37'
for file in "$images"/*.bin; do
    check "$(basename "$file") is an image" test "$(type_of "$file")" = application/x-n64-rom
done
header "$images/other.bin" '\x7fELF'
echo "a text" >"$images/notes.bin"
for file in "$images/other.bin" "$images/notes.bin"; do
    check "$(basename "$file") is not an image" test "$(type_of "$file")" != application/x-n64-rom
done

echo "$passed passed, $failed failed"
[[ $failed -eq 0 ]]
