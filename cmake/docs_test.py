#!/usr/bin/python3
"""The programs' own documentation against the programs.

Every environment variable a program's code reads is named in its --help and
in the ENVIRONMENT section of its man page, and neither names one the code does
not read. The man pages render at 80 columns without a troff warning, and no
line of --help is wider than 80 columns.

usage: docs_test.py SOURCE_DIR:PROGRAM:MAN_PAGE...
"""

import os
import re
import subprocess
import sys
import unittest

# A literal handed to getenv or to a helper named after the environment
# (envIsOne("X"), environment("X")), and any literal that is one of the
# project's own variable names, wherever the code keeps it.
READ_BY_CALL = re.compile(r'\b\w*(?:getenv|[Ee]nv\w*)\s*\(\s*"([A-Z][A-Z0-9_]*)"')
PROJECT_NAME = re.compile(r'"(MIVEX_[A-Z0-9_]+)"')
# Written in the documentation: a word shaped like a variable.
VARIABLE_WORD = re.compile(r"\b[A-Z][A-Z0-9]*(?:_[A-Z0-9]+)+\b")
WIDTH = 80


def read_by_code(source_dir):
    names = set()
    for root, dirs, files in os.walk(source_dir):
        dirs[:] = [d for d in dirs if d != "tests"]
        for name in files:
            if name.endswith((".cpp", ".h")):
                with open(os.path.join(root, name), encoding="utf-8") as source:
                    text = source.read()
                names.update(READ_BY_CALL.findall(text), PROJECT_NAME.findall(text))
    return names


def named_in(text, known):
    """The variables a piece of documentation names: words shaped like one, and
    any name the code reads (DISPLAY has no underscore)."""
    words = set(re.findall(r"\b[A-Z][A-Z0-9_]*\b", text))
    return set(VARIABLE_WORD.findall(text)) | (words & known)


def help_environment(program):
    text = subprocess.run([program, "--help"], capture_output=True, text=True,
                          check=True).stdout
    start = text.find("Environment")
    if start < 0:
        raise AssertionError(f"{program} --help has no Environment part")
    return text, text[start:]


def man_environment(page):
    with open(page, encoding="utf-8") as source:
        text = source.read()
    match = re.search(r"^\.SH ENVIRONMENT\n(.*?)(?=^\.SH )", text, re.M | re.S)
    if not match:
        raise AssertionError(f"{page} has no ENVIRONMENT section")
    # The tagged items: .B NAME on the line after .TP or .TQ.
    return " ".join(re.findall(r"^\.T[PQ]\n\.B (.+)$", match.group(1), re.M))


class Documentation(unittest.TestCase):
    tools = []

    def assert_same(self, code, documented, where):
        missing, extra = sorted(code - documented), sorted(documented - code)
        self.assertFalse(missing or extra,
                         f"{where}: not documented {missing}; documented but not read {extra}")

    def test_settings_read_are_the_settings_documented(self):
        for source_dir, program, page in self.tools:
            code = read_by_code(source_dir)
            with self.subTest(program=os.path.basename(program)):
                self.assertTrue(code, f"no environment variable found in {source_dir}")
                _, environment = help_environment(program)
                self.assert_same(code, named_in(environment, code), f"{program} --help")
                self.assert_same(code, named_in(man_environment(page), code), page)

    def test_help_fits_80_columns(self):
        for _, program, _ in self.tools:
            text, _ = help_environment(program)
            wide = [line for line in text.splitlines() if len(line) > WIDTH]
            self.assertEqual(wide, [], f"{program} --help: lines over {WIDTH} columns")

    def test_man_pages_render_without_warnings(self):
        # man as a reader runs it, and groff with every warning at the widths
        # man uses for an 80-column terminal.
        for _, _, page in self.tools:
            runs = [(["man", "--warnings=w", "-l", page], dict(os.environ, MANWIDTH=str(WIDTH)))]
            runs += [(["groff", "-ww", "-man", "-Tutf8", f"-rLL={width}n", page], None)
                     for width in (WIDTH - 2, WIDTH)]
            for command, env in runs:
                with self.subTest(command=" ".join(command)):
                    done = subprocess.run(command, capture_output=True, text=True, env=env)
                    self.assertEqual(done.returncode, 0, done.stderr)
                    self.assertTrue(done.stdout.strip(), "rendered nothing")
                    self.assertEqual(done.stderr, "", "warnings while rendering")


if __name__ == "__main__":
    Documentation.tools = [tuple(arg.split(":", 2)) for arg in sys.argv[1:]]
    unittest.main(argv=sys.argv[:1])
