#!/usr/bin/python3
"""scripts/check-layers on scratch trees: what it must refuse, and what it must let pass.

Usage: check_layers_test.py PATH-TO-check-layers
"""

import os
import subprocess
import sys
import tempfile
import textwrap
import unittest

CHECKER = None

LAYERS = """\
# Layers

```layers
lattix/core:
lattix/threads: lattix/core
lattix/util: lattix/core lattix/threads
app/signin: lattix
app: app/signin lattix
app/missing: lattix
```
"""


class CheckLayersTest(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory(prefix="check-layers-")
        self.root = self.scratch.name
        self.write("docs/architecture.md", LAYERS)
        # A clean tree: every include follows the order.
        self.write("lattix/core/qfText.h", "#pragma once\n#include <string>\n")
        self.write("lattix/threads/qfThread.h", '#include "lattix/core/qfText.h"\n')
        self.write("lattix/util/qfFile.cpp",
                   '#include "lattix/threads/qfThread.h"\n#include "lattix/core/qfText.h"\n'
                   '#include "lattix/qfBuildInfo.h"\n#include "qfFile.h"\n')
        self.write("lattix/util/qfFile.h", "#pragma once\n")
        self.write("app/signin/basic.cpp", '#include "lattix/util/qfFile.h"\n')
        self.write("app/main.cpp", '#include "app/signin/basic.h"\n')
        self.write("app/signin/basic.h", "#pragma once\n")
        # Tests may include anything.
        self.write("lattix/core/qfText_test.cpp", '#include "app/main.cpp"\n')
        self.write("tests/support/helper.h", '#include "app/signin/basic.h"\n')

    def tearDown(self):
        self.scratch.cleanup()

    def write(self, path, text):
        full = os.path.join(self.root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w", encoding="utf-8") as file:
            file.write(text)

    def run_checker(self):
        result = subprocess.run([CHECKER, "--root", self.root], capture_output=True, text=True)
        return result.returncode, result.stdout + result.stderr

    def test_a_clean_tree_passes(self):
        code, output = self.run_checker()
        self.assertEqual(code, 0, output)
        self.assertIn("7 source files in 5 folders", output)

    def test_a_forbidden_include_names_file_line_and_include(self):
        self.write("lattix/core/qfLog.cpp",
                   '#include "lattix/core/qfText.h"\n\n  #  include "lattix/util/qfFile.h"\n')
        self.write("app/signin/basic.h", '#pragma once\n#include "app/main.h"\n')
        self.write("app/main.h", "#pragma once\n")
        self.write("app/main.cpp", '#include "tests/support/helper.h"\n')
        code, output = self.run_checker()
        self.assertEqual(code, 1, output)
        for expected in [
            'lattix/core/qfLog.cpp:3: includes "lattix/util/qfFile.h" from lattix/util, '
            "which lattix/core may not use",
            'app/signin/basic.h:2: includes "app/main.h" from app, which app/signin may not use',
            'app/main.cpp:1: includes "tests/support/helper.h" from tests/support, which app '
            "may not use",
        ]:
            self.assertIn(expected, output)

    def test_folders_in_a_circle_are_named_with_an_include_per_step(self):
        # core -> threads is forbidden on its own, and closes a circle with threads -> core.
        self.write("lattix/core/qfLog.cpp", '#include "lattix/threads/qfThread.h"\n')
        code, output = self.run_checker()
        self.assertEqual(code, 1, output)
        self.assertIn("lattix/core, lattix/threads include each other in a circle", output)
        self.assertIn("lattix/core -> lattix/threads (lattix/core/qfLog.cpp:1)", output)
        self.assertIn("lattix/threads -> lattix/core (lattix/threads/qfThread.h:1)", output)

    def test_the_block_may_not_allow_a_circle(self):
        self.write("docs/architecture.md",
                   LAYERS.replace("lattix/core:\n", "lattix/core: lattix/util\n"))
        code, output = self.run_checker()
        self.assertEqual(code, 1, output)
        self.assertIn("the layers block lets lattix/core, lattix/threads, lattix/util include "
                      "each other in a circle", output)

    def test_a_source_outside_every_listed_folder_is_reported(self):
        self.write("lattix/newfolder/qfNew.cpp", '#include "lattix/core/qfText.h"\n')
        code, output = self.run_checker()
        self.assertEqual(code, 1, output)
        self.assertIn("lattix/newfolder/qfNew.cpp: lies in no folder of the layers block", output)

    def test_a_page_without_a_usable_block_is_an_error_of_its_own(self):
        for page, expected in [
            ("# Layers\n", "no fenced block tagged `layers`"),
            ("```layers\nlattix/core\n```\n", 'expected "folder: folders it may include"'),
            ("```layers\nlattix/core:\n", "is not closed"),
        ]:
            with self.subTest(page=page):
                self.write("docs/architecture.md", page)
                code, output = self.run_checker()
                self.assertEqual(code, 2, output)
                self.assertIn(expected, output)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    CHECKER = os.path.abspath(sys.argv.pop(1))
    unittest.main()
