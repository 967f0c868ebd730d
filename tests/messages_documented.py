#!/usr/bin/env python3
"""Every message the programs printed in the program tests is in their manual.

    messages_documented.py MESSAGES_DIR PAGES_DIR

MESSAGES_DIR holds what each run of the program tests printed (the tests
write it there when PROGRAM_MESSAGES_DIR is set: "PROGRAM\\nOUT_SIZE\\nERR_SIZE\\n",
then standard output and standard error). PAGES_DIR holds the generated
pages PROGRAM.1.

A message is documented when it matches, whole, a tag (.TP) or a line of a
no-fill block (.nf) of the page, where italic words stand for what varies:
a single letter for a number, "reason" for the system's reason (strerror),
any other word for a name (a path, an option); roman [ ] mark an optional
part. The menu is checked byte for byte against the block of its section
MENU, and what a menu run prints against the section MESSAGES. Standard
error of a terminal may end inside a status line, cut to the terminal's
width, and a run ended by a signal inside its last line: such a line needs
only to begin as a documented one does. The help
(--help) is not a message and is not checked here.
"""
import os
import pathlib
import re
import shlex
import sys

# The reasons: the system's texts, on Windows (the pages of a folder named
# "windows") the programs' Windows words for them too.
WINDOWS_REASONS = {
    "The system cannot find the file specified", "Access is denied",
    "The request could not be performed because of an I/O device error",
    "There is not enough space on the disk", "The filename or extension is too long",
    "The filename, directory name, or volume label syntax is incorrect", "The file exists",
    "The directory name is invalid", "The directory is not empty", "The media is write protected",
    "The pipe is being closed",
}
REASONS = sorted({os.strerror(e) for e in range(1, 134)}, key=len, reverse=True)
ESCAPES = {
    "-": "-", "(aq": "'", "(dq": '"', "e": "\\", "(rs": "\\", "&": "", " ": " ",
    "(mu": "\u00d7", "(<=": "\u2264", "(ga": "`",
}
ESCAPE = re.compile(r"\\(f[BIRP]|\(..|[-e& ])")


def styled(text, font):
    """Text of one roff line as (character, font) pairs, font escapes applied."""
    out = []
    previous = current = font
    position = 0
    for match in ESCAPE.finditer(text):
        out += [(c, current) for c in text[position:match.start()]]
        position = match.end()
        code = match.group(1)
        if code.startswith("f"):
            previous, current = current, (previous if code == "fP" else code[1])
        elif code in ESCAPES:
            out += [(c, current) for c in ESCAPES[code]]
        else:
            sys.exit(f"unknown roff escape \\{code} in: {text}")
    out += [(c, current) for c in text[position:]]
    return out


def render(line):
    """A line of the page as (character, font) pairs; None for a request."""
    if not line.startswith("."):
        return styled(line, "R")
    name, _, rest = line[1:].partition(" ")
    fonts = {"B": "B", "I": "I", "BI": "BI", "IB": "IB", "BR": "BR", "RB": "RB", "IR": "IR", "RI": "RI"}
    if name not in fonts:
        return None
    words = shlex.split(rest.replace("\\", "\\\\"), posix=True)
    if len(fonts[name]) == 1:  # .B and .I: the words in one font, spaced
        return styled(" ".join(words), fonts[name])
    out = []
    for i, word in enumerate(words):
        out += styled(word, fonts[name][i % 2])
    return out


def sections(page):
    """{section: [(kind, pairs)]} with kind "tag" or "line"."""
    found = {}
    section, tag_next, no_fill = None, False, False
    for line in page.splitlines():
        if line.startswith(".SH "):
            section = line[4:].strip('"')
            found[section] = []
            continue
        if line.startswith(".TP"):
            tag_next = True
            continue
        if line.startswith(".nf"):
            no_fill = True
            continue
        if line.startswith(".fi"):
            no_fill = False
            continue
        pairs = render(line)
        if pairs is None or section is None:
            continue
        if no_fill:
            found[section].append(("line", pairs))
        # A tag all in italics (a file name) documents no message.
        elif tag_next and any(f != "I" and not c.isspace() for c, f in pairs):
            found[section].append(("tag", pairs))
        tag_next = False
    return found


def parts(pairs):
    """The regular expression of a documented message, in parts: a character,
    a placeholder or an optional part each."""
    out, optional, i = [], None, 0
    while i < len(pairs):
        char, font = pairs[i]
        i += 1
        if font == "I":
            word = char
            while i < len(pairs) and pairs[i][1] == "I":
                word += pairs[i][0]
                i += 1
            if len(word) == 1:
                part = r"-?\d+"
            elif word == "reason":
                part = "(?:" + "|".join(map(re.escape, REASONS)) + ")"
            else:
                part = r"(?:(?!: ).)+?"
        elif font == "R" and char == "[" and optional is None:
            # "text [more]": the space before an optional part is part of it
            optional = [out.pop()] if out and out[-1] == re.escape(" ") else []
            continue
        elif font == "R" and char == "]" and optional is not None:
            part, optional = "(?:" + "".join(optional) + ")?", None
        else:
            part = re.escape(char)
        (out if optional is None else optional).append(part)
    return out


def pattern(pairs):
    return re.compile("".join(parts(pairs)))


def beginnings(pairs):
    """Matches every beginning of what pattern(pairs) matches."""
    pieces = parts(pairs)
    return re.compile("".join("(?:" + piece for piece in pieces) + ")?" * len(pieces))


def menu_of(found):
    blocks = [pairs for kind, pairs in found.get("MENU", []) if kind == "line"]
    return "\n".join("".join(c for c, _ in pairs) for pairs in blocks)


def check(messages_dir, pages_dir):
    global REASONS
    if pathlib.Path(pages_dir).name == "windows":
        REASONS = sorted(set(REASONS) | WINDOWS_REASONS, key=len, reverse=True)
    pages = {}
    for program in ("norvane", "telmora"):
        found = sections((pathlib.Path(pages_dir) / f"{program}.1").read_text(encoding="utf-8"))
        every = [p for s in found.values() for _, p in s if any(f != "I" for _, f in p)]
        pages[program] = {
            "menu": menu_of(found),
            "menu messages": [pattern(p) for _, p in found.get("MESSAGES", []) if p],
            "anywhere": [pattern(p) for p in every],
            "beginnings": [beginnings(p) for p in every],
        }
    missing = {}
    runs = {"norvane": 0, "telmora": 0}
    for record in sorted(pathlib.Path(messages_dir).iterdir()):
        head, out_size, err_size, rest = record.read_bytes().split(b"\n", 3)
        program = head.decode()
        runs[program] += 1
        page = pages[program]
        out = rest[: int(out_size)].decode("utf-8", "replace")
        err = rest[int(out_size) : int(out_size) + int(err_size)].decode("utf-8", "replace")
        out, err = out.replace("\r\n", "\n"), err.replace("\r\n", "\n")  # a terminal's, Windows'
        if out.startswith("Usage:"):
            out = ""  # the help
        menu_run = "Valdrex" in out
        if menu_run:
            shown = re.findall(r"Valdrex.*?Enter Selection: ", out, re.S)
            for menu in set(shown):
                if menu.rstrip(" ") != page["menu"]:
                    missing.setdefault((program, "menu"), menu)
                out = out.replace("\n\n\n" + menu, "\n")
        for stream, text in (("out", out), ("err", err)):
            cut_lines = "\r" in text or "\x1b" in text  # a status line was drawn
            text = re.sub(r"\x1b\[[0-9;?]*[A-Za-z]", "", text)
            lines = []
            for line in re.split(r"[\r\n]", text):
                if line.startswith("row = ") and lines:
                    lines[-1] += " " + line  # the menu's row is part of its message
                elif line.strip():
                    lines.append(line.rstrip(" ") if cut_lines else line)
            patterns = page["menu messages"] if menu_run and stream == "out" else page["anywhere"]
            # A run ended by a signal may stop inside its last line.
            unended = lines[-1] if lines and not text.endswith("\n") else None
            for line in lines:
                # strace's own, where a test ran the program under it (a call
                # held still while a signal comes says "delayed wait data").
                if re.match(r"(?:/usr/bin/)?strace: ", line):
                    continue
                if any(p.fullmatch(line) for p in patterns):
                    continue
                if (cut_lines or line is unended) and any(p.fullmatch(line) for p in page["beginnings"]):
                    continue
                missing.setdefault((program, re.sub(r"\d+", "N", line)), line)
    for program, count in runs.items():
        if count == 0:
            sys.exit(f"no runs of {program} in {messages_dir}: run the program tests first")
    if missing:
        print("Not in the manual (man/source), as the programs printed them:")
        for (program, _), line in sorted(missing.items()):
            print(f"  {program}: {line!r}")
        sys.exit(1)
    print(f"every message of {runs['norvane']} runs of norvane and {runs['telmora']} of telmora is in its manual")


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit("usage: messages_documented.py MESSAGES_DIR PAGES_DIR")
    check(sys.argv[1], sys.argv[2])
