#!/usr/bin/env python3
"""Makes one host's text of a Markdown document that serves both hosts.

    host_markdown.py linux|windows SOURCE OUTPUT   (OUTPUT - for standard output)

SOURCE reads as the Linux text wherever Markdown is shown (GitHub hides HTML
comments), and holds the Windows text in comments:

    <!-- if linux -->          lines for Linux alone, shown as they are;
    ...                        dropped for Windows
    <!-- end -->

    <!-- if windows            lines for Windows alone, inside a comment:
    ...                        dropped for Linux, kept for Windows
    end -->

Each marker is a line of its own; blocks do not nest. An unclosed block or a
marker inside another block stops the build.
"""
import sys

MARKERS = {
    "<!-- if linux -->": ("linux", "<!-- end -->"),
    "<!-- if windows": ("windows", "end -->"),
}


def render(host, lines):
    out, block, end = [], None, None
    for number, line in enumerate(lines, 1):
        marker = line.rstrip("\r\n")
        if block is None and marker in MARKERS:
            block, end = MARKERS[marker]
            continue
        if block is not None and marker == end:
            block = None
            continue
        if marker in MARKERS or marker in ("<!-- end -->", "end -->"):
            sys.exit(f"line {number}: {marker!r} out of place")
        if block is None or block == host:
            out.append(line)
    if block is not None:
        sys.exit(f"a block for {block} is not closed")
    return out


def main():
    if len(sys.argv) != 4 or sys.argv[1] not in ("linux", "windows"):
        sys.exit("usage: host_markdown.py linux|windows SOURCE OUTPUT")
    with open(sys.argv[2], encoding="utf-8") as source:
        lines = render(sys.argv[1], source.readlines())
    if sys.argv[3] == "-":
        sys.stdout.writelines(lines)
        return
    with open(sys.argv[3], "w", encoding="utf-8", newline="") as output:
        output.writelines(lines)


if __name__ == "__main__":
    main()
