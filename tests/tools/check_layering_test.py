#!/usr/bin/python3
"""The layering check on small trees: an include from one back-end folder into
another passes only when the folder table names the edge."""

import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "check-layering")


def run(files):
    """Runs the check over a tree of the given files (path: text)."""
    with tempfile.TemporaryDirectory() as top:
        for path, text in files.items():
            full = os.path.join(top, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w", encoding="utf-8") as f:
                f.write(text)
        return subprocess.run([sys.executable, SCRIPT, top], capture_output=True, text=True)


class BackendFolderTable(unittest.TestCase):
    def test_edges(self):
        cases = [
            # (including file, included header, passes)
            ("source/backend/scene/a.cpp", "backend/math/v.h", True),
            ("source/backend/math/a.cpp", "backend/math/v.h", True),
            # math may include no other folder: the edge back from math to scene.
            ("source/backend/math/a.cpp", "backend/scene/v.h", False),
            # Edges removed from the table stay out.
            ("source/backend/support/a.cpp", "backend/shape/v.h", False),
            ("source/backend/pattern/a.cpp", "backend/lighting/v.h", False),
            # A folder missing from the table may include nothing outside.
            ("source/backend/newfolder/a.cpp", "backend/math/v.h", False),
            # Files outside the back-end folders are held to the libraries only.
            ("source/a.cpp", "backend/scene/v.h", True),
        ]
        for including, included, passes in cases:
            with self.subTest(including=including, included=included):
                result = run(
                    {
                        including: '#include "%s"\n' % included,
                        "source/" + included: "",
                    }
                )
                self.assertEqual(result.returncode == 0, passes, result.stdout + result.stderr)
                if not passes:
                    self.assertIn(including + ":1:", result.stdout)
                    self.assertIn("an edge not in BACKEND_INCLUDES", result.stdout)

    def test_unused_entry_is_noted_without_failing(self):
        result = run({"source/backend/math/a.cpp": ""})
        self.assertEqual(result.returncode, 0, result.stdout)
        self.assertIn("no file of scene/ includes from math/ any more", result.stdout)


if __name__ == "__main__":
    unittest.main()
