#!/usr/bin/python3
"""examples/python/scan_outputs.py on the programs' outputs of the sample
scans, and of a scan of no rows: every array equals the scans as decoded here,
from their file format alone.

    python_loader_test.py LOADER NORVANE TELMORA SAMPLE_SCANS
"""
import importlib.util
import pathlib
import shutil
import subprocess
import sys
import tempfile

import numpy as np

loader_path, norvane, telmora, scans = sys.argv[1:5]
spec = importlib.util.spec_from_file_location("scan_outputs", loader_path)
loader = importlib.util.module_from_spec(spec)
spec.loader.exec_module(loader)


def decoded(folder):
    """The scans of a folder as images: files x rows x 250, 0 where no sample lands."""
    info = (pathlib.Path(folder) / "scaninfo.dat").read_bytes()
    rows = 10 * int.from_bytes(info[4:6], "big", signed=True)
    images = []
    n = 0
    while (pathlib.Path(folder) / f"{n}.bin").exists():
        data = (pathlib.Path(folder) / f"{n}.bin").read_bytes()
        image = np.zeros((rows, 250), dtype=np.uint8)
        for y in range(rows):
            record = data[242 * y : 242 * (y + 1)]
            z_elev = int.from_bytes(record[0:2], "big")
            for k in range(13, 120):  # samples 1 to 12 never reach the image
                image[y, z_elev + k] = record[2 * k + 1]
        images.append(image)
        n += 1
    return np.stack(images)


checks = {}
with tempfile.TemporaryDirectory() as work:
    work = pathlib.Path(work)
    empty = work / "empty"
    empty.mkdir()
    (empty / "scaninfo.dat").write_bytes(bytes(36))
    (empty / "0.bin").write_bytes(b"")
    for name, source in (("samples", pathlib.Path(scans)), ("empty", empty)):
        for kind in ("images", "tables"):
            shutil.copytree(source, work / kind / name)
            subprocess.run([norvane if kind == "images" else telmora, work / kind / name], check=True)
        expected = decoded(source)
        images = loader.load_folder(work / "images" / name)
        tables = loader.load_folder(work / "tables" / name, extension="txt")
        checks[f"{name}: the images are the decoded scans, {expected.shape}"] = (
            images.dtype == np.uint8 and np.array_equal(images, expected))
        checks[f"{name}: the tables are their columns 1 to 249"] = (
            tables.dtype == np.uint8 and np.array_equal(tables, expected[:, :, 1:]))
        one = loader.load_output(work / "images" / name / "0.tif")
        checks[f"{name}: one image alone"] = np.array_equal(one, expected[0])
        table = work / "tables" / name / "0.txt"
        windows = work / f"{name}-windows.txt"
        windows.write_bytes(table.read_bytes().replace(b"\n", b"\r\n"))
        checks[f"{name}: one table alone, with Linux and Windows line ends"] = (
            np.array_equal(loader.load_output(table), expected[0, :, 1:])
            and np.array_equal(loader.load_output(windows), expected[0, :, 1:]))
    try:
        import tifffile
        checks["tifffile reads the same values"] = np.array_equal(
            tifffile.imread(work / "images" / "samples" / "1.tif"), decoded(scans)[1])
    except ImportError:
        pass
    try:
        loader.load_folder(work / "images" / "samples" / "..")  # no outputs there
        checks["a folder without outputs is an error"] = False
    except FileNotFoundError:
        checks["a folder without outputs is an error"] = True
    shutil.copy(work / "tables" / "samples" / "0.txt", work / "images" / "samples")
    try:
        loader.load_folder(work / "images" / "samples")
        checks["images and tables in one folder need extension="] = False
    except ValueError:
        checks["images and tables in one folder need extension="] = True
    checks["... and then give the one asked for"] = np.array_equal(
        loader.load_folder(work / "images" / "samples", extension="tif"), decoded(scans))
    shown = subprocess.run([sys.executable, loader_path, work / "tables" / "samples"],
                           capture_output=True, text=True, check=True).stdout
    checks["run as a program, it shows the stack's shape"] = shown == (
        f"{work / 'tables' / 'samples'}: 3 x 120 x 249 uint8, values 0 to 255\n")

for what, ok in checks.items():
    print(("ok   " if ok else "FAIL ") + what)
failed = sum(not ok for ok in checks.values())
print(f"python-loader: {len(checks) - failed} passed, {failed} failed")
sys.exit(1 if failed else 0)
