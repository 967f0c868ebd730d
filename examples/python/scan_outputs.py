#!/usr/bin/env python3
"""Loads the outputs of norvane (N.tif) and telmora (N.txt) as numpy arrays.

    from scan_outputs import load_output, load_folder, read_outputs, walk_outputs
    image = load_output("scans/0.tif")   # rows x 250, uint8
    table = load_output("scans/0.txt")   # rows x 249, uint8: columns 1 to 249
    stack = load_folder("scans", "tif")  # files x rows x 250: 0.tif, 1.tif, ...
    for out in read_outputs("scans", "tif"):        # 0.tif, 1.tif, ..., 10.tif
        print(out.name, out.number, out.rows, out.array.shape)
    for out in walk_outputs("archive", "tif"):      # every folder below, too
        print(out.path, out.rows)

The values are the bytes as stored: for an image, 0 is white and 255 black
(a white-is-zero TIFF), the numbers of telmora's table. Pillow, and the
readers built on it (matplotlib's imread), return 255 minus them.

Only numpy is needed: every file is checked against the exact layout the
programs write (docs/file-formats.md), and a file of any other layout, a cut
one or one whose row count is not the row count of the scaninfo.dat beside
it is an error that names it (ValueError). Outputs come in the order of
their numbers (2.tif before 10.tif), folders in the order of their names
with the numbers in them counted as numbers (run2 before run10).

    python3 scan_outputs.py PATH...      # the shape and value range of each
"""
import os
import pathlib
import re
import struct
import sys
import warnings
from typing import NamedTuple

import numpy as np

WIDTH = 250  # pixels in every image row
TABLE_COLUMNS = 249  # telmora leaves out column 0, which is always 0
PIXELS_AT = 24  # where norvane's rows start
MAX_ROWS = 399  # the programs refuse a scaninfo.dat that asks for more
OUTPUT_NAME = re.compile(r"(0|[1-9][0-9]*)\.(tif|txt)")  # as the programs name them
VALUE = rb"(?:25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])"  # 0 to 255, no leading zero
TABLE_ROW = re.compile(rb"(?:" + VALUE + rb"\t){%d}" % TABLE_COLUMNS)
TAB = b"\t"
CUT_ROW = re.compile(rb"(?:" + VALUE + rb"\t){0,%d}[0-9]{0,3}" % (TABLE_COLUMNS - 1))


class Output(NamedTuple):
    """One output with where it comes from: scans/2.tif is scan number 2."""

    path: pathlib.Path  # scans/2.tif
    folder: pathlib.Path  # scans
    name: str  # 2.tif
    number: int  # 2: the output of 2.bin
    rows: int  # scan rows: the image's height, the table's lines
    array: np.ndarray  # rows x 250 (image) or rows x 249 (table), uint8


def load_output(path, rows=None):
    """One image (rows x 250) or table (rows x 249) as a uint8 array.

    `rows` is the row count it must have; by default that of the
    scaninfo.dat beside it, where there is one (none beside outputs written
    elsewhere with -o). A cut file, one of another layout, or one of another
    row count (a partial output the menu left, or one made from another
    scaninfo.dat) raises ValueError, naming the file."""
    path = pathlib.Path(path)
    if rows is not None:
        return _load(path, rows, "rows=")
    try:
        rows = scan_info_rows(path.parent)
    except ValueError as error:
        raise ValueError(f"{path}: {error}") from None
    return _load(path, rows, "scaninfo.dat")


def _load(path, rows, rows_from):
    """load_output, with `rows` None for no check of the row count."""
    if path.suffix not in (".tif", ".txt"):
        raise ValueError(f"{path}: neither an image (.tif) nor a table (.txt)")
    data = path.read_bytes()
    array = _load_image(path, data) if path.suffix == ".tif" else _load_table(path, data)
    if rows is not None and len(array) != rows:
        raise ValueError(
            f"{path}: {len(array)} rows, where {rows_from} gives {rows}: cut (the menu leaves the "
            f"rows before a failure where no earlier output stood) or made from another "
            f"scaninfo.dat; convert it again")
    return array


def scan_info_rows(folder):
    """The row count of the folder's scaninfo.dat, or None where it has none.
    A count the programs refuse (above 399, or below 0) raises ValueError:
    an output beside it is not one of its scans."""
    path = pathlib.Path(folder) / "scaninfo.dat"
    try:
        info = path.read_bytes()
    except (FileNotFoundError, NotADirectoryError, IsADirectoryError):
        return None
    if len(info) < 36:
        raise ValueError(f"{path}: {len(info)} bytes, shorter than 36: the programs convert nothing "
                         f"with it, so an output beside it is not of these scans")
    rows = 10 * int.from_bytes(info[4:6], "big", signed=True)
    if not 0 <= rows <= MAX_ROWS:
        raise ValueError(
            f"{path} gives {rows} rows, which the programs refuse: an output beside "
            f"it is not of these scans (the menu leaves it empty)")
    return rows


def read_outputs(folder, extension=None, skip_bad=False):
    """Every output of a folder, in the order of the numbers, as Output
    records: 0.tif, 1.tif, ..., 10.tif (a gap is no error: see .number).
    `extension` ("tif" or "txt") chooses where a folder holds both. With
    skip_bad, a cut or foreign file is skipped with a warning that names it;
    otherwise it raises ValueError."""
    folder = pathlib.Path(folder)
    paths = _numbered(folder, extension)
    try:
        rows = scan_info_rows(folder)
    except ValueError as error:
        if not skip_bad:
            raise
        warnings.warn(f"{error}; skipped", stacklevel=2)
        return []
    found = []
    for number, path in paths:
        try:
            array = _load(path, rows, "scaninfo.dat")
        except ValueError as error:
            if not skip_bad:
                raise
            warnings.warn(str(error), stacklevel=2)
            continue
        found.append(Output(path, folder, path.name, number, len(array), array))
    return found


def walk_outputs(top, extension=None, skip_bad=False):
    """The outputs of every folder at or below `top` that holds some, one
    Output at a time: folder by folder in the order of their names (numbers
    in them counted as numbers: run2 before run10), and in each folder as
    read_outputs gives them. Symbolic links to folders are not followed."""
    for folder, subfolders, files in os.walk(top, onerror=_raise):
        subfolders.sort(key=natural_key)
        if any(OUTPUT_NAME.fullmatch(name) for name in files):
            yield from read_outputs(folder, extension, skip_bad)


def load_folder(folder, extension=None):
    """The outputs 0.tif, 1.tif, ... (or 0.txt, ...) of a folder as one stack:
    files x rows x 250 (or x 249), stack[n] the output of n.bin. `extension`
    ("tif" or "txt") chooses where a folder holds both."""
    outputs = read_outputs(folder, extension)
    for n, output in enumerate(outputs):
        if output.number != n:
            raise ValueError(f"{folder}: no {n}.{output.name.split('.')[1]}: the outputs are not "
                             f"numbered 0 to {len(outputs) - 1} (read_outputs gives them with their numbers)")
        if output.rows != outputs[0].rows:
            raise ValueError(f"{output.path}: {output.rows} rows, where {outputs[0].name} has "
                             f"{outputs[0].rows}")
    return np.stack([output.array for output in outputs])


def natural_key(name):
    """Sorts names with the numbers in them as numbers: 2.tif before 10.tif."""
    return [(int(part), "") if part.isdigit() else (-1, part) for part in re.split(r"(\d+)", name)]


def _numbered(folder, extension):
    """(number, path) of the folder's outputs of one kind, by number."""
    kinds = {}
    for entry in folder.iterdir():
        match = OUTPUT_NAME.fullmatch(entry.name)
        if match and extension in (None, match.group(2)):
            kinds.setdefault(match.group(2), []).append((int(match.group(1)), entry))
    if not kinds:
        raise FileNotFoundError(f"{folder}: no outputs N.tif or N.txt" +
                                (f" (N.{extension})" if extension else ""))
    if len(kinds) > 1:
        raise ValueError(f"{folder}: both images and tables; choose with extension='tif' or 'txt'")
    return sorted(next(iter(kinds.values())))


def _raise(error):
    raise error


def _image_head(rows):
    return struct.pack("<2sHIIIII", b"II", 42, PIXELS_AT + WIDTH * rows, 10, 1, 10, 1)


def _image_directory(rows):
    """The 15-entry image directory norvane writes after the rows."""
    long_, short_, ascii_, rational = 4, 3, 2, 5
    entries = ((254, long_, 0), (256, long_, WIDTH), (257, long_, rows), (258, short_, 8),
               (259, short_, 1), (262, short_, 0), (270, ascii_, 0), (273, long_, PIXELS_AT),
               (274, short_, 1), (277, short_, 1), (278, long_, rows), (279, long_, WIDTH * rows),
               (282, rational, 8), (283, rational, 16), (296, short_, 1))
    return (struct.pack("<H", len(entries)) +
            b"".join(struct.pack("<HHII", tag, kind, 1, value) for tag, kind, value in entries) +
            struct.pack("<I", 0))


def _load_image(path, data):
    directory_at = int.from_bytes(data[4:8], "little") if len(data) >= 8 else 0
    rows, rest = divmod(directory_at - PIXELS_AT, WIDTH)
    if (len(data) < PIXELS_AT or rest != 0 or not 0 <= rows <= MAX_ROWS
            or data[:PIXELS_AT] != _image_head(rows)):
        what = "empty" if not data else "a cut header" if len(data) < PIXELS_AT else (
            "a TIFF of another layout" if data[:4] == b"II*\0" else "no TIFF of norvane's")
        raise ValueError(f"{path}: not an image as norvane writes it ({what}; for other TIFFs "
                         f"use tifffile)")
    complete = directory_at + len(_image_directory(rows))
    if len(data) < complete:
        raise ValueError(f"{path}: cut: {len(data)} bytes of the {complete} of an image of {rows} "
                         f"rows (the menu leaves such a file when the scan file is cut)")
    if len(data) > complete or data[directory_at:] != _image_directory(rows):
        raise ValueError(f"{path}: not an image as norvane writes it (its image directory "
                         f"differs; for other TIFFs use tifffile)")
    pixels = np.frombuffer(data, dtype=np.uint8, count=rows * WIDTH, offset=PIXELS_AT)
    return pixels.reshape(rows, WIDTH).copy()


def _load_table(path, data):
    text = data.replace(b"\r\n", b"\n")  # a table of Windows
    if not text:
        return np.zeros((0, TABLE_COLUMNS), dtype=np.uint8)
    if text[:1] != b"\n":
        raise ValueError(f"{path}: not a table as telmora writes it (it starts with no empty line)")
    lines = text[1:].split(b"\n")
    for row, line in enumerate(lines):
        if TABLE_ROW.fullmatch(line):
            continue
        if row == len(lines) - 1 and CUT_ROW.fullmatch(line):
            raise ValueError(f"{path}: cut inside row {row} (line {row + 2}): "
                             f"{line.count(TAB)} of its {TABLE_COLUMNS} values end in a tab")
        raise ValueError(f"{path}: not a table as telmora writes it: line {row + 2} is no row of "
                         f"{TABLE_COLUMNS} values 0 to 255, each followed by a tab")
    values = np.array(text.split(), dtype=np.uint8)
    return values.reshape(len(lines), TABLE_COLUMNS)


def main(paths):
    if not paths:
        sys.exit("usage: scan_outputs.py PATH...  (an output N.tif or N.txt, or a folder of them)")
    for path in paths:
        try:
            if not pathlib.Path(path).is_dir():
                show(path, load_output(path))
                continue
            found = [ext for ext in ("tif", "txt") if any(
                OUTPUT_NAME.fullmatch(entry.name) and entry.suffix == "." + ext
                for entry in pathlib.Path(path).iterdir())]
            for extension in found:
                show(f"{path} (*.{extension})" if len(found) > 1 else path,
                     load_folder(path, extension))
            if not found:
                load_folder(path)  # says that there are none
        except (OSError, ValueError) as error:
            sys.exit(f"scan_outputs.py: {error}")


def show(name, array):
    low, high = (int(array.min()), int(array.max())) if array.size else (0, 0)
    print(f"{name}: {' x '.join(map(str, array.shape))} {array.dtype}, values {low} to {high}")


if __name__ == "__main__":
    main(sys.argv[1:])
