#!/usr/bin/env python3
"""Makes one manual of one program for one host from the topic texts.

    make_page.py PROGRAM HOST VERSION SOURCE_DIR OUTPUT

PROGRAM is norvane or telmora, HOST linux (a man page) or windows (the page
that the Windows ZIP ships rendered as text). The topics are the *.man files
of SOURCE_DIR, in the order of their names. In them:

    @name@                    a word of the tables WORDS (for PROGRAM) or
                              HOST_WORDS (for HOST) below, or @version@
    @if WORD ... @else ... @end
                              lines kept only for one program or one host
                              (WORD: norvane, telmora, linux, windows);
                              blocks nest, @else is optional

Every other line is copied as it is. An unknown @name@ or an unbalanced @if
stops the build.
"""
import pathlib
import re
import sys

# What differs between the two programs, word by word.
WORDS = {
    "norvane": {
        "program": "norvane",
        "PROGRAM": "NORVANE",
        "other": "telmora",
        "ext": "tif",
        "kind": "TIFF",
        "output": "image",
        "outputs": "images",
        "summary": "convert numbered scan files into greyscale TIFF images",
    },
    "telmora": {
        "program": "telmora",
        "PROGRAM": "TELMORA",
        "other": "norvane",
        "ext": "txt",
        "kind": "Text",
        "output": "table",
        "outputs": "tables",
        "summary": "convert numbered scan files into tables of pixel values",
    },
}
# What differs between the two hosts: the separator of the paths the
# programs join and print.
HOST_WORDS = {
    "linux": {
        "sep": "/",
        "terminal": "terminal",
        "help": "\\-\\-help",
        "notfound": "No such file or directory",
        "nospace": "No space left on device",
    },
    # The system's texts, as the programs print them on Windows.
    "windows": {
        "sep": "\\(rs",
        "terminal": "console",
        "help": "/?",
        "notfound": "The system cannot find the file specified",
        "nospace": "There is not enough space on the disk",
    },
}
HOSTS = tuple(HOST_WORDS)
DIRECTIVE = re.compile(r"^@(if|else|end)\b\s*(\S*)\s*$")
WORD = re.compile(r"@([A-Za-z]+)@")


def make(program, host, version, topic, lines):
    words = dict(WORDS[program], **HOST_WORDS[host], version=version)
    known = set(WORDS) | set(HOSTS)
    keep = [True]  # one entry per open @if: are its lines kept
    out = []
    for number, line in enumerate(lines, 1):
        where = f"{topic}:{number}"
        directive = DIRECTIVE.match(line)
        if directive:
            kind, word = directive.groups()
            if kind == "if":
                if word not in known:
                    sys.exit(f"{where}: @if {word}: not one of {', '.join(sorted(known))}")
                keep.append(keep[-1] and word in (program, host))
            elif len(keep) == 1:
                sys.exit(f"{where}: @{kind} without @if")
            elif kind == "else":
                keep[-1] = keep[-2] and not keep[-1]
            else:
                keep.pop()
            continue
        if line.startswith("@") and not WORD.match(line):
            sys.exit(f"{where}: unknown directive {line.strip()}")
        if not keep[-1]:
            continue

        def word_of(match):
            if match.group(1) not in words:
                sys.exit(f"{where}: unknown word @{match.group(1)}@")
            return words[match.group(1)]

        out.append(WORD.sub(word_of, line))
    if len(keep) != 1:
        sys.exit(f"{topic}: @if without @end")
    return out


def main():
    if len(sys.argv) != 6 or sys.argv[1] not in WORDS or sys.argv[2] not in HOSTS:
        sys.exit("usage: make_page.py norvane|telmora linux|windows VERSION SOURCE_DIR OUTPUT")
    program, host, version, source, output = sys.argv[1:]
    page = []
    for topic in sorted(pathlib.Path(source).glob("*.man")):
        page += make(program, host, version, topic.name, topic.read_text(encoding="utf-8").splitlines())
    text = "\n".join(page) + "\n"
    pathlib.Path(output).write_text(text, encoding="utf-8")


if __name__ == "__main__":
    main()
