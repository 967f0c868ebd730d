#!/usr/bin/env python3
"""Loads the outputs of norvane (N.tif) and telmora (N.txt) as numpy arrays.

    from scan_outputs import load_output, load_folder
    image = load_output("scans/0.tif")   # rows x 250, uint8
    table = load_output("scans/0.txt")   # rows x 249, uint8: columns 1 to 249
    stack = load_folder("scans")         # files x rows x 250: 0.tif, 1.tif, ...

The values are the bytes as stored: for an image, 0 is white and 255 black
(a white-is-zero TIFF), the numbers of telmora's table. Pillow, and the
readers built on it (matplotlib's imread), return 255 minus them.

Only numpy is needed: norvane's images have a fixed layout (an 8-byte header,
the two resolution values, the rows from byte 24 on, the image directory
after them), which is read directly. A TIFF of another layout is read with
tifffile, where it is installed.

    python3 scan_outputs.py PATH...      # the shape and value range of each
"""
import pathlib
import re
import sys

import numpy as np

WIDTH = 250  # pixels in every image row
TABLE_COLUMNS = 249  # telmora leaves out column 0, which is always 0
PIXELS_AT = 24  # where norvane's rows start
DIRECTORY_SIZE = 186  # norvane's image directory: 15 entries
OUTPUT_NAME = re.compile(r"(\d+)\.(tif|txt)")


def load_output(path):
    """One image (rows x 250) or table (rows x 249) as a uint8 array."""
    path = pathlib.Path(path)
    if path.suffix == ".txt":
        return _load_table(path)
    if path.suffix == ".tif":
        return _load_image(path)
    raise ValueError(f"{path}: neither an image (.tif) nor a table (.txt)")


def load_folder(folder, extension=None):
    """The outputs 0.tif, 1.tif, ... (or 0.txt, ...) of a folder as one stack:
    files x rows x 250 (or x 249). `extension` ("tif" or "txt") chooses where
    a folder holds both."""
    numbered = {}
    for entry in pathlib.Path(folder).iterdir():
        match = OUTPUT_NAME.fullmatch(entry.name)
        if match and extension in (None, match.group(2)):
            numbered.setdefault(match.group(2), {})[int(match.group(1))] = entry
    if not numbered:
        raise FileNotFoundError(f"{folder}: no outputs 0.tif or 0.txt")
    if len(numbered) > 1:
        raise ValueError(f"{folder}: both images and tables; choose with extension='tif' or 'txt'")
    files = next(iter(numbered.values()))
    count = 0
    while count in files:  # a run's outputs: 0, 1, 2, ... without a gap
        count += 1
    if count != len(files):
        raise ValueError(f"{folder}: the outputs are not numbered 0 to {len(files) - 1}")
    return np.stack([load_output(files[n]) for n in range(count)])


def _load_table(path):
    numbers = path.read_bytes().split()  # tabs, and line ends of Linux or Windows
    values = np.array(numbers, dtype=np.int64)
    if len(values) % TABLE_COLUMNS != 0 or (values.size and not 0 <= values.min() <= values.max() <= 255):
        raise ValueError(f"{path}: not a table of rows of {TABLE_COLUMNS} pixel values")
    return values.astype(np.uint8).reshape(-1, TABLE_COLUMNS)


def _load_image(path):
    data = path.read_bytes()
    directory = int.from_bytes(data[4:8], "little") if len(data) >= 8 else 0
    rows, rest = divmod(directory - PIXELS_AT, WIDTH)
    if data[:4] == b"II*\0" and rest == 0 and rows >= 0 and len(data) == directory + DIRECTORY_SIZE:
        pixels = np.frombuffer(data, dtype=np.uint8, count=rows * WIDTH, offset=PIXELS_AT)
        return pixels.reshape(rows, WIDTH).copy()
    try:
        import tifffile
    except ImportError:
        raise ValueError(f"{path}: not an image of norvane's layout (install tifffile for others)") from None
    return tifffile.imread(path)  # tifffile, too, gives the stored values


def main(paths):
    if not paths:
        sys.exit("usage: scan_outputs.py PATH...  (an output N.tif or N.txt, or a folder of them)")
    for path in paths:
        if not pathlib.Path(path).is_dir():
            show(path, load_output(path))
            continue
        found = [ext for ext in ("tif", "txt") if (pathlib.Path(path) / f"0.{ext}").exists()]
        for extension in found:
            show(f"{path} (*.{extension})" if len(found) > 1 else path, load_folder(path, extension))
        if not found:
            load_folder(path)  # says that there are none


def show(name, array):
    low, high = (int(array.min()), int(array.max())) if array.size else (0, 0)
    print(f"{name}: {' x '.join(map(str, array.shape))} {array.dtype}, values {low} to {high}")


if __name__ == "__main__":
    main(sys.argv[1:])
