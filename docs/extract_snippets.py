"""Writes every C++ code block of the guide's Markdown files into its own
source file, for the tests to compile and run.

usage: extract_snippets.py OUT_DIR FILE.md...
Prints the names of the files written (without .cpp), separated by ';'.
A block is a fence that opens with ```cpp and closes with ```.
"""

import os
import re
import sys


def main():
    out_dir, pages = sys.argv[1], sys.argv[2:]
    os.makedirs(out_dir, exist_ok=True)
    names = []
    for page in pages:
        stem = re.sub(r"[^A-Za-z0-9]+", "_", os.path.splitext(os.path.basename(page))[0])
        block, count = None, 0
        with open(page, encoding="utf-8") as f:
            for number, line in enumerate(f, 1):
                if block is None and line.strip() == "```cpp":
                    block, start = [], number
                elif block is not None and line.strip() == "```":
                    count += 1
                    name = "snippet_%s_%d" % (stem, count)
                    text = "// %s, line %d\n#line %d \"%s\"\n%s" % (page, start, start + 1, page, "".join(block))
                    path = os.path.join(out_dir, name + ".cpp")
                    old = open(path, encoding="utf-8").read() if os.path.exists(path) else None
                    if old != text:
                        with open(path, "w", encoding="utf-8") as out:
                            out.write(text)
                    names.append(name)
                    block = None
                elif block is not None:
                    block.append(line)
        if block is not None:
            sys.exit("%s:%d: a ```cpp block is not closed" % (page, start))
    print(";".join(names), end="")


if __name__ == "__main__":
    main()
