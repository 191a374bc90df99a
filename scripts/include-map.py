#!/usr/bin/env python3
"""Writes a mapping for the include checker: Qt's and CLI11's public headers in place of the
files they forward to, so that `#include <QLabel>` counts as the include of QLabel."""
import json
import pathlib
import re
import sys

rules = [{"include": ["@<CLI/.*>", "private", "<CLI/CLI.hpp>", "public"]},
         {"include": ["@\"CLI/.*\"", "private", "<CLI/CLI.hpp>", "public"]}]
qt = pathlib.Path(sys.argv[2] if len(sys.argv) > 2 else "/usr/include/x86_64-linux-gnu/qt6")
for module in sorted(qt.glob("Qt*")):
    for header in sorted(module.glob("Q*")):
        if header.suffix or not header.is_file():
            continue
        text = header.read_text(errors="replace")
        for target in re.findall(r'#include "([a-z0-9_]+\.h)"', text):
            for quote in ('"%s"', "<%s>", "<%s/%s>"):
                name = quote % ((module.name, target) if quote.count("%s") == 2 else target)
                rules.append({"include": [name, "private", "<%s>" % header.name, "public"]})
pathlib.Path(sys.argv[1]).write_text(json.dumps(rules, indent=0) + "\n")
