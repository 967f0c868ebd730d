#!/usr/bin/python3
"""examples/python/scan_outputs.py on the programs' outputs of the sample
scans, and of a scan of no rows: every array equals the scans as decoded here,
from their file format alone. Every cut of an output, the partial outputs the
menu leaves and files of other layouts are errors that name the file; folders
and trees come in the order of their numbers.

    python_loader_test.py LOADER NORVANE TELMORA SAMPLE_SCANS
"""
import importlib.util
import pathlib
import shutil
import subprocess
import sys
import tempfile
import warnings

import numpy as np

loader_path, norvane, telmora, scans = (str(pathlib.Path(arg).absolute()) for arg in sys.argv[1:5])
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


def refused(path, **options):
    """Whether load_output refuses `path` with a ValueError that names it."""
    try:
        loader.load_output(path, **options)
    except ValueError as error:
        return str(path) in str(error)
    return False


def folder_of(work, name, scans, program, menu=False):
    """A folder of the sample scans `scans` (indexes into them: 0.bin is
    samples[scans[0]], ...), converted by `program`, through the menu or the
    command line."""
    folder = work / name
    folder.mkdir(parents=True)
    shutil.copy(pathlib.Path(scans_folder) / "scaninfo.dat", folder)
    for n, sample in enumerate(scans):
        shutil.copy(pathlib.Path(scans_folder) / f"{sample}.bin", folder / f"{n}.bin")
    if menu:
        subprocess.run([program], cwd=folder, input=b"1\n9\n", capture_output=True, check=True)
    else:
        subprocess.run([program, folder], capture_output=True, check=True)
    return folder


scans_folder = scans
samples = decoded(scans)  # 3 x 120 x 250
with tempfile.TemporaryDirectory() as work:
    work = pathlib.Path(work)

    # The menu meets a scan file cut after 60 of its 120 rows, where no
    # earlier output stood: it leaves the rows before the failure.
    aborted = folder_of(work, "aborted", [0, 1, 2], norvane)
    with open(aborted / "1.bin", "r+b") as scan:
        scan.truncate(60 * 242)
    (aborted / "1.tif").unlink()
    (aborted / "2.tif").unlink()
    subprocess.run([norvane], cwd=aborted, input=b"1\n9\n", capture_output=True, check=True)
    subprocess.run([telmora], cwd=aborted, input=b"1\n9\n", capture_output=True, check=True)
    checks["the menu left a cut 1.tif and a 1.txt of 60 rows"] = (
        (aborted / "1.tif").stat().st_size == 24 + 60 * 250
        and (aborted / "1.txt").read_bytes().count(b"\n") == 60)
    for name in ("1.tif", "1.txt"):
        checks[f"the menu's partial {name} is refused, naming it"] = refused(aborted / name)
    # What other readers make of it, as the README tells: Pillow refuses it,
    # tifffile gives an empty array with no error.
    try:
        from PIL import Image, UnidentifiedImageError
        try:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")  # "Corrupt EXIF data"
                Image.open(aborted / "1.tif").load()
            checks["Pillow refuses the menu's cut 1.tif"] = False
        except UnidentifiedImageError:
            checks["Pillow refuses the menu's cut 1.tif"] = True
    except ImportError:
        print("skip: Pillow is not installed")
    try:
        import logging
        import tifffile
        logging.getLogger("tifffile").setLevel(logging.CRITICAL)  # "invalid offset to first page"
        empty = tifffile.imread(aborted / "1.tif")
        checks["tifffile gives an empty array for it"] = empty.size == 0
    except ImportError:
        print("skip: tifffile is not installed")
    try:
        loader.load_output(aborted / "1.tif")
    except ValueError as error:
        checks["... as cut"] = str(error).startswith(
            f"{aborted / '1.tif'}: cut: 15024 bytes of the 30210 of an image of 120 rows")
    checks["... the table, as of fewer rows than scaninfo.dat's"] = not refused(
        aborted / "1.txt", rows=60)
    try:
        loader.load_folder(aborted, "txt")
        checks["load_folder refuses a folder with a partial output, naming it"] = False
    except ValueError as error:
        checks["load_folder refuses a folder with a partial output, naming it"] = (
            str(aborted / "1.txt") in str(error))
    with warnings.catch_warnings(record=True) as skipped:
        warnings.simplefilter("always")
        kept = loader.read_outputs(aborted, "tif", skip_bad=True)
    checks["skip_bad skips it with a warning that names it"] = (
        [out.name for out in kept] == ["0.tif"]
        and [str(aborted / "1.tif") in str(w.message) for w in skipped] == [True])

    # Every cut of an output of 10 rows, with and without its scaninfo.dat:
    # an image at any byte, a table at any byte but the end of a row, which
    # only the row count tells from a complete table of fewer rows.
    short = work / "short"
    short.mkdir()
    (short / "scaninfo.dat").write_bytes(bytes(4) + (1).to_bytes(2, "big") + bytes(30))
    shutil.copy(pathlib.Path(scans) / "0.bin", short)
    for program in (norvane, telmora):
        subprocess.run([program, short], capture_output=True, check=True)  # warns of rows 10 to 119
    alone = work / "alone"
    alone.mkdir()
    for ext in ("tif", "txt"):
        whole = (short / f"0.{ext}").read_bytes()
        row_ends = {i + 1 for i in range(len(whole)) if whole[i:i + 2] in (b"\t\n",)} | {len(whole)}
        wrong_with, wrong_without = [], []
        for size in range(len(whole)):
            for folder, wrong in ((short, wrong_with), (alone, wrong_without)):
                cut = folder / f"cut.{ext}"
                cut.write_bytes(whole[:size])
                accepted = not refused(cut)
                table_of_fewer_rows = ext == "txt" and folder == alone and (size in row_ends or size == 0)
                if accepted != table_of_fewer_rows:
                    wrong.append(size)
                elif accepted:
                    rows = whole[:size].count(b"\n")
                    if not np.array_equal(loader.load_output(cut), samples[0, :rows, 1:]):
                        wrong.append(size)
        checks[f"0.{ext} cut at any of its {len(whole)} bytes is refused, naming it"] = (
            wrong_with == [] and wrong_without == [])

    # Files of other layouts, each refused, naming it.
    image = (short / "0.tif").read_bytes()
    table = (short / "0.txt").read_bytes()
    directory = 24 + 10 * 250
    foreign = {
        "a byte more.tif": image + b"\0",
        "zeros for the directory.tif": image[:directory] + bytes(186),
        "big-endian header.tif": b"MM\0*" + image[4:],
        "another width.tif": image[:directory + 2 + 12 + 8] + bytes([251]) + image[directory + 23:],
        "PNG.tif": b"\x89PNG\r\n\x1a\n" + bytes(100),
        "a line break at the end.txt": table + b"\n",
        "no empty first line.txt": table[1:],
        "commas.txt": table.replace(b"\t", b","),
        "256.txt": table.replace(b"\n0\t", b"\n256\t", 1),
        "a leading zero.txt": table.replace(b"\n0\t", b"\n00\t", 1),
        "250 values.txt": table.replace(b"\n0\t", b"\n0\t0\t", 1),
        "neither.csv": table,
    }
    other = work / "other"
    other.mkdir()
    for name, content in foreign.items():
        (other / name).write_bytes(content)
        checks[f"refused: {name}"] = refused(other / name)
    tiff = other / "by-tifffile.tif"
    try:
        import tifffile
        tifffile.imwrite(tiff, samples[0])
        checks["refused: a TIFF that tifffile wrote"] = refused(tiff)
    except ImportError:
        print("skip: tifffile is not installed")
    refused_rows = work / "too-large"
    refused_rows.mkdir()
    (refused_rows / "scaninfo.dat").write_bytes(bytes(4) + b"\xff\xff" + bytes(30))
    shutil.copy(pathlib.Path(scans) / "0.bin", refused_rows)
    subprocess.run([norvane], cwd=refused_rows, input=b"1\n9\n", capture_output=True, check=True)
    checks["the menu's empty 0.tif beside a refused row count is refused, naming it"] = (
        (refused_rows / "0.tif").read_bytes() == b"" and refused(refused_rows / "0.tif"))

    # Numbers past 9 and a tree: in the order of the numbers, folders too.
    twelve = [n % 3 for n in range(12)]
    many = folder_of(work, "many", twelve, norvane)
    outputs = loader.read_outputs(many)
    checks["read_outputs: 0.tif to 11.tif in the order of their numbers"] = (
        [(out.name, out.number, out.rows) for out in outputs] == [(f"{n}.tif", n, 120) for n in range(12)]
        and all(np.array_equal(out.array, samples[twelve[out.number]]) for out in outputs)
        and all(out.path == many / out.name and out.folder == many for out in outputs))
    checks["load_folder: stack[n] is n.tif, 10 and 11 last"] = np.array_equal(
        loader.load_folder(many), samples[twelve])
    (many / "5.tif").unlink()
    checks["read_outputs: a gap is no error, the numbers tell"] = (
        [out.number for out in loader.read_outputs(many)] == [n for n in range(12) if n != 5])
    try:
        loader.load_folder(many)
        checks["load_folder: a gap is an error"] = False
    except ValueError as error:
        checks["load_folder: a gap is an error"] = "no 5.tif" in str(error)
    tree = work / "tree"
    for name, scans_of in (("run10", [2]), ("run2", [0, 1]), ("run2/b", [1]), ("run2/a10", [0]),
                           ("run2/a9", [2]), ("run1", [1, 2, 0])):
        folder_of(tree, name, scans_of, telmora)
    (tree / "notes").mkdir()
    (tree / "linked").symlink_to(tree / "run1")
    walked = [(out.folder.relative_to(tree).as_posix(), out.number) for out in loader.walk_outputs(tree)]
    checks["walk_outputs: folders by name, numbers as numbers; links not followed"] = walked == [
        ("run1", 0), ("run1", 1), ("run1", 2), ("run2", 0), ("run2", 1), ("run2/a9", 0),
        ("run2/a10", 0), ("run2/b", 0), ("run10", 0)]
    with open(tree / "run2" / "a9" / "0.txt", "r+b") as cut:
        cut.truncate(1000)
    try:
        list(loader.walk_outputs(tree))
        checks["walk_outputs: a cut table is an error that names it"] = False
    except ValueError as error:
        checks["walk_outputs: a cut table is an error that names it"] = (
            str(tree / "run2" / "a9" / "0.txt") in str(error))
    with warnings.catch_warnings(record=True) as skipped:
        warnings.simplefilter("always")
        walked = [out.folder.name for out in loader.walk_outputs(tree, skip_bad=True)]
    checks["... or, with skip_bad, a warning, and the rest"] = (
        walked == ["run1"] * 3 + ["run2"] * 2 + ["a10", "b", "run10"] and len(skipped) == 1)
    shown = subprocess.run([sys.executable, loader_path, aborted / "1.tif"],
                           capture_output=True, text=True)
    checks["run as a program on a cut image, it names it, status 1"] = (
        shown.returncode == 1 and shown.stdout == ""
        and shown.stderr.startswith(f"scan_outputs.py: {aborted / '1.tif'}: cut: "))

for what, ok in checks.items():
    print(("ok   " if ok else "FAIL ") + what)
failed = sum(not ok for ok in checks.values())
print(f"python-loader: {len(checks) - failed} passed, {failed} failed")
sys.exit(1 if failed else 0)
