#!/usr/bin/python3
"""Writes include/functions.inc from the table of internal functions.

Reads the rows of QELFPU_TrapTable in source/backend/vm/fntables.cpp, in
index order, and declares one scene function per row, named after the C++
function, whose body is internal(index).

Run from the top of the tree: /usr/bin/python3 scripts/make-functions-inc.py
"""
import os
import re
import sys

HEADER = """\
// functions.inc: the built-in functions of the scene language.
//
// Declares every single-value internal function under its own name, so that
// a scene can call it like a function of its own:
//
//   #include "functions.inc"
//   #declare Ring = function { f_torus2(x, y, z, 1, 1, 0.25) }
//
// The file lives in the include folder of the source tree; name that folder
// on the command line so that #include finds it: +L<path to include>.
// Each takes x, y, z first and then the parameters of its own shape.
//
// Written by scripts/make-functions-inc.py from the table of internal
// functions; the numbers are the table's indices.
"""


def main():
    top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    table = os.path.join(top, "source", "backend", "vm", "fntables.cpp")
    text = open(table).read()
    start = text.index("QELFPU_TrapTable[")
    end = text.index("};", start)
    names = re.findall(r"\{\s*(f_\w+)\s*,\s*\d+\s*\}", text[start:end])
    if len(names) != 79:
        sys.exit("expected 79 rows in the trap table, found %d" % len(names))
    lines = [HEADER]
    for n, name in enumerate(names):
        lines.append("#declare %s = function { internal(%d) }\n" % (name, n))
    with open(os.path.join(top, "include", "functions.inc"), "w") as f:
        f.write("".join(lines))


if __name__ == "__main__":
    main()
