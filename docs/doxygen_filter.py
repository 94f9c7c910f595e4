"""Doxygen input filter for the exported headers, whose comments are plain
// lines: the file's opening comment becomes its @file page, a comment
line before a declaration becomes its documentation (///), and a comment
after a member on the same line documents that member (///<)."""

import re
import sys

TRAILING = re.compile(r"^(\s*[^\s/#}].*?[;,])(\s+)//\s?(.*)$")


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        lines = f.read().split("\n")
    out, i = [], 0
    # The opening comment block: the file's description.
    head = []
    while i < len(lines) and lines[i].startswith("//"):
        head.append(lines[i][2:].removeprefix(" "))
        i += 1
    if head:
        out.append("/** @file")
        out.extend(" * " + h.replace("*/", "* /") for h in head)
        out.append(" */")
    for line in lines[i:]:
        stripped = line.lstrip()
        if stripped.startswith("//") and not stripped.startswith("///"):
            out.append(line[: len(line) - len(stripped)] + "///" + stripped[2:])
            continue
        m = TRAILING.match(line)
        if m and '"' not in m.group(1):
            out.append("%s%s///< %s" % (m.group(1), m.group(2), m.group(3)))
            continue
        out.append(line)
    sys.stdout.write("\n".join(out))


if __name__ == "__main__":
    main()
