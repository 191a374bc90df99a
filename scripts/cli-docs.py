#!/usr/bin/env python3
"""Makes the command-line program's manual pages and its bash completion from its own --help.

    cli-docs.py man PROGRAM VERSION OUTDIR    one page a command: NAME.1 and NAME-SUBCOMMAND.1
    cli-docs.py completion PROGRAM OUTFILE    the bash completion of NAME

Both are made at build time from the help that CLI11 prints, so that they list the options as
the program now has them: nothing here names an option. The pages are help2man's; the completion
completes the subcommands, each subcommand's options, the values of an option that lists its
choices ({text,csv,json}), and file names for the positionals and for an option whose value is a
FILE.
"""

import os
import re
import shlex
import subprocess
import sys
import tempfile

# CLI11 prints an entry at two spaces of indent; a description that does not fit beside its
# names goes on the next lines, further in.
ENTRY = re.compile(r"^  (\S.*?)(?: {2,}(\S.*))?$")
SECTION = re.compile(r"^(\S[^:]*):$")
# What CLI11 adds to an option's type column that is not a value: its requirement and relations.
NOT_A_VALUE = re.compile(r"\s*(?:REQUIRED|(?:Excludes|Needs): .*|\(Env:[^)]*\))")
# The value of an option whose type is one of these names a file: file names are offered for it.
# Nothing is offered for the value of another type (TEXT, N, a pattern like [NAME=]ROM=RAM).
FILE_TYPES = {"FILE", "PATH", "DIR", "IMAGE", "SYMBOLS"}


def run_help(program, *words):
    result = subprocess.run([program, *words, "--help"], capture_output=True, text=True)
    if result.returncode != 0:
        sys.exit(f"{program} {' '.join(words)} --help failed ({result.returncode}): "
                 f"{result.stderr.strip()}")
    return result.stdout


class Help:
    """The parts of one command's help."""

    def __init__(self, text):
        self.description = ""
        self.options = []  # (names, value kind, choices)
        self.subcommands = []  # (name, description)
        self.positionals = []
        section = None
        for line in text.splitlines():
            if line.startswith("Usage:"):
                section = None
                continue
            if section is None and not self.description and line and not line[0].isspace():
                if not SECTION.match(line):
                    self.description = line.strip()
                    continue
            heading = SECTION.match(line)
            if heading:
                section = heading.group(1)
                continue
            entry = ENTRY.match(line)
            if not entry or section is None:
                continue
            head = entry.group(1)
            if section == "Subcommands":
                self.subcommands.append((head.split()[0], entry.group(2) or ""))
            elif head.startswith("-"):
                names, _, kind = head.partition(" ")
                kind = NOT_A_VALUE.sub("", kind).strip()
                choices = re.search(r"\{([^}]*)\}", kind)
                self.options.append((names.split(","), kind,
                                     choices.group(1).split(",") if choices else None))
            else:
                self.positionals.append(head.split()[0])

    def summary(self):
        """The description as a manual page's NAME line has it: no full stop, lower case first."""
        text = self.description.rstrip(".")
        if len(text) > 1 and text[0].isupper() and text[1].islower():
            text = text[0].lower() + text[1:]
        return text


def command_name(program):
    return os.path.basename(program)


def make_pages(program, version, outdir):
    name = command_name(program)
    top = Help(run_help(program))
    os.makedirs(outdir, exist_ok=True)
    # A subcommand that has gone leaves no page behind.
    for old in os.listdir(outdir):
        if old.endswith(".1"):
            os.remove(os.path.join(outdir, old))
    pages = [(name, [], top)] + [(f"{name}-{sub}", [sub], Help(run_help(program, sub)))
                                 for sub, _ in top.subcommands]
    with tempfile.TemporaryDirectory() as scratch:
        for page, words, help_ in pages:
            others = [f".BR {p} (1)" for p, _, _ in pages if p != page]
            see_also = os.path.join(scratch, page + ".h2m")
            with open(see_also, "w") as out:
                out.write("[SEE ALSO]\n" + ",\n".join(others) + "\n")
            subprocess.run(["help2man", "--no-info", "--section=1",
                            # The page's name is the command's with its subcommand.
                            f"--version-string={page} {version}",
                            "--help-option=" + " ".join(shlex.quote(w) for w in words + ["--help"]),
                            f"--name={help_.summary()}", f"--include={see_also}",
                            f"--output={os.path.join(outdir, page + '.1')}", program], check=True)


def bash_words(words):
    return shlex.quote(" ".join(words))


def completion(program):
    name = command_name(program)
    top = Help(run_help(program))
    helps = {"": top}
    for sub, _ in top.subcommands:
        helps[sub] = Help(run_help(program, sub))
    function = "_" + re.sub(r"\W", "_", name)

    def cases(make):
        return "\n".join(f"        {shlex.quote(sub) if sub else chr(34) * 2}) {make(h)} ;;"
                          for sub, h in helps.items())

    options = cases(lambda h: "options=" + bash_words(n for names, _, _ in h.options
                                                     for n in names))
    valued = cases(lambda h: "valued=" + bash_words(
        [""] + [n for names, kind, _ in h.options if kind for n in names] + [""]))
    values = []
    for sub, h in helps.items():
        for names, kind, choices in h.options:
            if not kind:
                continue
            if choices is not None:
                action = "words=" + bash_words(choices)
            elif kind.split()[0].split(":")[0] in FILE_TYPES:
                action = "files=1"
            else:
                action = "return 0"
            for n in names:
                values.append(f"        {shlex.quote(sub + ' ' + n)}) {action} ;;")
    subcommands = bash_words(sub for sub, _ in top.subcommands)
    return f"""# bash completion for {name}: made at build time from its --help, do not edit.
{function}() {{
    local cur=${{COMP_WORDS[COMP_CWORD]}}
    # Just after the "=" of --format=: the value is still to be typed.
    [[ $cur == = ]] && cur=""
    local subcommands={subcommands}
    local command="" option="" dashdash="" i word options valued words="" files=""
    # The subcommand named so far, and whether the word before this one is an option that takes
    # a value (that value is not the subcommand nor a positional).
    for ((i = 1; i < COMP_CWORD; i++)); do
        word=${{COMP_WORDS[i]}}
        if [[ -n $option ]]; then
            # --format=json is three words to bash: the option, "=" and the value.
            [[ $word == = ]] || option=""
        elif [[ -z $dashdash && $word == -- ]]; then
            dashdash=1
        elif [[ -z $dashdash && $word == -* ]]; then
            {function}_options "$command"
            [[ $word != *=* && $valued == *" $word "* ]] && option=$word
        elif [[ -z $command && " $subcommands " == *" $word "* ]]; then
            command=$word
        fi
    done
    COMPREPLY=()
    if [[ -n $option ]]; then
        case "$command $option" in
{chr(10).join(values)}
        esac
    elif [[ -z $dashdash && $cur == -* ]]; then
        {function}_options "$command"
        words=$options
    elif [[ -z $command ]]; then
        words=$subcommands
    else
        files=1
    fi
    if [[ -n $files ]]; then
        compopt -o filenames 2>/dev/null
        mapfile -t COMPREPLY < <(compgen -f -- "$cur")
    elif [[ -n $words ]]; then
        mapfile -t COMPREPLY < <(compgen -W "$words" -- "$cur")
    fi
    return 0
}}

# The options of a command ("" for the program itself) and those of them that take a value.
{function}_options() {{
    case $1 in
{options}
    esac
    case $1 in
{valued}
    esac
}}

complete -F {function} {name}
"""


def main(argv):
    if len(argv) == 5 and argv[1] == "man":
        make_pages(argv[2], argv[3], argv[4])
    elif len(argv) == 4 and argv[1] == "completion":
        text = completion(argv[2])
        os.makedirs(os.path.dirname(os.path.abspath(argv[3])), exist_ok=True)
        with open(argv[3], "w") as out:
            out.write(text)
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
