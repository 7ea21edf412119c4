#!/usr/bin/env python3
"""Runs scripts/check-docs on a small checkout of its own with one fault planted at a time."""

import pathlib
import subprocess
import sys
import tempfile
import unittest

ROOT = pathlib.Path(__file__).resolve().parents[2]
SCRIPT = ROOT / "scripts" / "check-docs"

EXAMPLE = """\
#include <cstdio>

int main() {
  std::puts("hello");
  return 0;
}
"""

TASKS = """\
void Greet() {
  // [START greet]
  std::puts("hello");
  std::puts("again");
  // [END greet]
}
"""

# A checkout whose documents name only what is there.
TREE = {
    "examples/hello.cc": EXAMPLE,
    "examples/tasks.cc": TASKS,
    "tests/runner.cc": 'const char* rounds = std::getenv("ZARN_ROUNDS");\n',
    "scripts/run": '#!/usr/bin/env bash\n# ZARN_COMMENTED is only named here\n'
                   'echo "${ZARN_SECONDS:-5}"\n',
    "cmake/env.cmake": "set(dir $ENV{ZARN_DIR})\n",
    "docs/guide.md": """\
# Guide

## Running it

See [the README](../README.md#two-commands).

<!-- quote: examples/tasks.cc#greet -->
```cpp
  std::puts("hello");
  std::puts("again");
```
""",
    "README.md": """\
# Hello

## Two commands

    scripts/run

Read [the guide](docs/guide.md#running-it) and `examples/hello.cc`; the files are
`tests/{runner.cc,}` and `build/<preset>/out`. `ZARN_ROUNDS=10 scripts/run`,
`ZARN_SECONDS=1`, `ZARN_DIR=/tmp`; the macro `ZARN_GUARDED_BY` is no variable.

<!-- quote: examples/hello.cc -->
```cpp
int main() {
  std::puts("hello");
```

```sh
echo a shell block needs no quote
```
""",
}


class CheckDocsTest(unittest.TestCase):
    def run_on(self, changes):
        """Writes TREE with `changes` (path -> new text, or None to leave the file out) into a
        temporary folder and runs the check there; returns its exit code and errors."""
        files = dict(TREE)
        files.update(changes)
        with tempfile.TemporaryDirectory() as folder:
            root = pathlib.Path(folder)
            for path, text in files.items():
                if text is None:
                    continue
                (root / path).parent.mkdir(parents=True, exist_ok=True)
                (root / path).write_text(text, encoding="utf-8")
            result = subprocess.run([sys.executable, str(SCRIPT), "--root", str(root)],
                                    capture_output=True, text=True, check=False)
        return result.returncode, result.stderr

    def test_documents_that_name_what_is_there_pass(self):
        code, errors = self.run_on({})
        self.assertEqual(code, 0, errors)

    def test_cpp_blocks_elsewhere_need_no_quote(self):
        code, errors = self.run_on({"fuzz/README.md": "# Fuzz\n\n```cpp\nint sketch();\n```\n"})
        self.assertEqual(code, 0, errors)

    def test_each_kind_of_fault_fails(self):
        readme = TREE["README.md"]
        cases = [
            # (what is planted, files changed, text the error must hold)
            ("a link to a missing file", {"docs/guide.md": "See [x](missing.md).\n"},
             "docs/guide.md:1: link to missing.md: no such file"),
            ("a link that a line break cuts",
             {"docs/guide.md": "Some text and [the\nfile](missing.md), and `a\ndocs/gone.md`.\n"},
             "docs/guide.md:1: link to missing.md: no such file"),
            ("a code span that a line break cuts",
             {"docs/guide.md": "Some text and `a\ndocs/gone.md`.\n"},
             "docs/guide.md:1: docs/gone.md: no such file"),
            ("a link to a missing heading",
             {"README.md": readme.replace("guide.md#running-it", "guide.md#walking-it")},
             "link to docs/guide.md#walking-it: no such heading"),
            ("a linked file gone", {"docs/guide.md": None}, "link to docs/guide.md"),
            ("a path in a code span",
             {"README.md": readme.replace("examples/hello.cc`;", "examples/gone.cc`;")},
             "README.md:7: examples/gone.cc: no such file"),
            ("a path in a brace group", {"README.md": readme.replace("runner.cc,", "runner.h,")},
             "tests/runner.h: no such file"),
            ("a path in a command block",
             {"README.md": readme.replace("scripts/run\n", "scripts/go\n", 1)},
             "README.md:5: scripts/go: no such file"),
            ("a variable no code reads",
             {"README.md": readme.replace("ZARN_DIR=/tmp", "ZARN_FOLDER=/tmp")},
             "ZARN_FOLDER: no code reads this variable"),
            ("a variable named only in a comment of the code",
             {"docs/guide.md": TREE["docs/guide.md"] + "\nSet `ZARN_COMMENTED=1`.\n"},
             "ZARN_COMMENTED: no code reads this variable"),
            ("a variable expanded in a document",
             {"docs/guide.md": TREE["docs/guide.md"] + "\n    echo $ZARN_NOWHERE\n"},
             "ZARN_NOWHERE: no code reads this variable"),
            ("a quote that the file no longer holds",
             {"examples/hello.cc": EXAMPLE.replace('"hello"', '"bye"')},
             "README.md:11: quote of examples/hello.cc: the block is not in the file"),
            ("a quote whose lines are out of order",
             {"README.md": readme.replace("int main() {\n  std::puts", "  std::puts")
              .replace('("hello");\n```', '("hello");\nint main() {\n```')},
             "the block is not in the file line for line"),
            ("a quote of a missing file", {"examples/hello.cc": None},
             "quote of examples/hello.cc: no such file"),
            ("a quote mark with no block",
             {"README.md": readme.replace("<!-- quote: examples/hello.cc -->\n",
                                          "<!-- quote: examples/hello.cc -->\nText.\n")},
             "quote of examples/hello.cc: no code block follows"),
            ("a C++ block of the README that quotes nothing",
             {"README.md": readme.replace("<!-- quote: examples/hello.cc -->\n", "")},
             "README.md:11: C++ block without a <!-- quote: PATH --> line before it"),
        ]
        guide = TREE["docs/guide.md"]
        cases += [
            ("a region whose lines changed",
             {"examples/tasks.cc": TASKS.replace('"again"', '"once more"')},
             "docs/guide.md:7: quote of examples/tasks.cc#greet: region greet: the block is not "
             "the region line for line"),
            ("a block that is only part of its region",
             {"docs/guide.md": guide.replace('  std::puts("again");\n', "")},
             "region greet: the block is not the region line for line"),
            ("a region with no END", {"examples/tasks.cc": TASKS.replace("[END greet]", "")},
             "region greet: wants one START and one END line, has 1 and 0"),
            ("a region marked twice",
             {"examples/tasks.cc": TASKS + "// [START greet]\n// [END greet]\n"},
             "region greet: wants one START and one END line, has 2 and 2"),
            ("a region that ends before it starts",
             {"examples/tasks.cc": TASKS.replace("[START greet]", "[TMP]")
              .replace("[END greet]", "[START greet]").replace("[TMP]", "[END greet]")},
             "region greet: END before START"),
            ("a region that holds another's mark",
             {"examples/tasks.cc": TASKS.replace('  std::puts("again");\n',
                                                 '  // [START inner]\n  // [END inner]\n'),
              "docs/guide.md": guide.replace('  std::puts("again");\n',
                                             '  // [START inner]\n  // [END inner]\n')},
             "region greet: holds another region's mark"),
            ("a C++ block of a document in docs/ that quotes nothing",
             {"docs/guide.md": guide.replace("<!-- quote: examples/tasks.cc#greet -->\n", "")},
             "docs/guide.md:7: C++ block without a <!-- quote: PATH --> line before it"),
        ]
        for what, changes, expected in cases:
            with self.subTest(what):
                code, errors = self.run_on(changes)
                self.assertEqual(code, 1, errors)
                self.assertIn(expected, errors)


if __name__ == "__main__":
    unittest.main()
