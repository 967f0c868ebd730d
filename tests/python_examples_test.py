#!/usr/bin/python3
"""Every block of examples/python/README.md, run as written from a folder that
holds what the page speaks of: scans (twelve scan files, converted by both
programs), archive (a tree of folders of tables), aborted (a scan file cut
after 60 of its 120 rows, converted by the menus) and sample-run. Each
printed line that a comment shows must be printed, each block must give what
its text says, and the globs must give the order the page says they give.

    python_examples_test.py README LOADER NORVANE TELMORA SAMPLE_SCANS
"""
import contextlib
import glob
import io
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile

import numpy as np

readme, loader_path, norvane, telmora, scans = (
    str(pathlib.Path(arg).absolute()) for arg in sys.argv[1:6])
text = pathlib.Path(readme).read_text()
blocks = re.findall(r"```python\n(.*?)```", text, re.S)
os.environ["MPLBACKEND"] = "Agg"  # no window
sys.path.insert(0, str(pathlib.Path(loader_path).parent))
import scan_outputs  # noqa: E402  (the loader the blocks import)

checks = {}


def decoded(folder):
    """The scans of a folder as images, as the loader's own test decodes them."""
    info = (pathlib.Path(folder) / "scaninfo.dat").read_bytes()
    rows = 10 * int.from_bytes(info[4:6], "big", signed=True)
    images = []
    n = 0
    while (pathlib.Path(folder) / f"{n}.bin").exists():
        data = (pathlib.Path(folder) / f"{n}.bin").read_bytes()
        image = np.zeros((rows, 250), dtype=np.uint8)
        for y in range(min(rows, len(data) // 242)):
            record = data[242 * y:242 * (y + 1)]
            z_elev = int.from_bytes(record[0:2], "big")
            for k in range(13, 120):
                image[y, z_elev + k] = record[2 * k + 1]
        images.append(image)
        n += 1
    return np.stack(images)


def folder_of(folder, samples, programs, menu=False):
    """Scan files 0.bin, 1.bin, ... copied from the samples `samples`, and
    converted by `programs`."""
    folder.mkdir(parents=True)
    shutil.copy(pathlib.Path(scans) / "scaninfo.dat", folder)
    for n, sample in enumerate(samples):
        shutil.copy(pathlib.Path(scans) / f"{sample}.bin", folder / f"{n}.bin")
    if menu:
        return
    for program in programs:
        subprocess.run([program, folder], capture_output=True, check=True)


def run(block, work):
    """Runs a block from `work`; its names and what it printed."""
    names = {}
    printed = io.StringIO()
    here = os.getcwd()
    os.chdir(work)
    try:
        with contextlib.redirect_stdout(printed):
            exec(block, names)
    finally:
        os.chdir(here)
    return names, printed.getvalue().splitlines()


def shown_by_comments(block, printed):
    """Each `print(...)  # TEXT` must print a line TEXT (a line that starts
    with it where TEXT ends in "(...)")."""
    for line in block.splitlines():
        match = re.match(r"\s*(?:for .*:\s*)?print\(.*\)\s+# (.*)", line)
        if match:
            shown = match.group(1).removesuffix("(...)")
            if not any(p == shown or (shown != match.group(1) and p.startswith(shown)) for p in printed):
                return f"no line {shown!r} in {printed[:3]}..."
    return ""


with tempfile.TemporaryDirectory() as work:
    work = pathlib.Path(work)
    twelve = [n % 3 for n in range(12)]
    folder_of(work / "scans", twelve, (norvane, telmora))
    tree = {"archive/day1/run2": [0, 1], "archive/day1/run10": [2], "archive/day2": [1, 2, 0]}
    for name, samples in tree.items():
        folder_of(work / name, samples, ())
    subprocess.run([telmora, "-r", work / "archive"], capture_output=True, check=True)
    folder_of(work / "aborted", [0, 1, 2], (), menu=True)
    with open(work / "aborted" / "1.bin", "r+b") as scan:
        scan.truncate(60 * 242)
    for program in (norvane, telmora):
        subprocess.run([program], cwd=work / "aborted", input=b"1\n9\n", capture_output=True,
                       check=True)
    folder_of(work / "sample-run", [0, 1, 2], (norvane, telmora))
    (work / "examples" / "python").mkdir(parents=True)
    shutil.copy(loader_path, work / "examples" / "python")

    images = decoded(work / "scans")
    results = []
    for n, block in enumerate(blocks):
        try:
            names, printed = run(block, work)
        except Exception as error:  # a block that fails as written
            names, printed = {}, [f"{type(error).__name__}: {error}"]
        checks[f"block {n + 1} runs as written"] = "__builtins__" in names
        wrong = shown_by_comments(block, printed)
        checks[f"block {n + 1} prints what its comments show {wrong}"] = wrong == ""
        results.append((names, printed))
    assert len(blocks) == 5, f"five Python blocks expected, found {len(blocks)}"

    (one, _), (by_name, printed_by_name), (errors, _), (globbed, _), (shown, _) = results
    checks["block 1: one image and one table, then each folder as a stack"] = (
        one.get("image") is not None and np.array_equal(one["image"], images[0])
        and np.array_equal(one["table"], images[0, :, 1:])
        and np.array_equal(one["images"], images) and np.array_equal(one["tables"], images[:, :, 1:]))
    try:
        scan_outputs.load_folder(work / "scans")
        checks["a folder of both: load_folder asks which, as the page quotes it"] = False
    except ValueError as error:
        checks["a folder of both: load_folder asks which, as the page quotes it"] = (
            f"`ValueError: {str(error).replace(str(work / 'scans'), 'scans')}`"
            in text.replace("\n", " "))
    expected_rows = {("archive/day1/run2", 0): 120, ("archive/day1/run2", 1): 120,
                     ("archive/day1/run10", 0): 120, ("archive/day2", 0): 120,
                     ("archive/day2", 1): 120, ("archive/day2", 2): 120}
    checks["block 2: every output of the tree, folders by name with numbers as numbers"] = (
        list(by_name.get("rows", {}).items()) == list(expected_rows.items()))
    checks["block 2: 0.tif to 11.tif in the order of the numbers"] = (
        [line.split()[0] for line in printed_by_name] == [f"{n}.tif" for n in range(12)])
    checks["block 3: the partial outputs are refused, 0.tif kept"] = (
        [out.name for out in errors.get("whole", [])] == ["0.tif"])
    checks["block 4: the glob sorted by number, and TiffSequence, give stack[n] = n.tif"] = (
        [pathlib.Path(p).name for p in globbed.get("paths", [])] == [f"{n}.tif" for n in range(12)]
        and np.array_equal(globbed["stack"], images))
    titles = [ax.get_title() for ax in shown["axes"][0]] if "axes" in shown else []
    checks["block 5: one picture per image, titled in the order of the numbers"] = (
        titles == [f"{n}.tif" for n in range(12)]
        and all(np.array_equal(ax.images[0].get_array(), images[n])
                for n, ax in enumerate(shown["axes"][0])))

    # What the page says of globs, on these twelve images.
    text_order = [f"scans/{n}.tif" for n in sorted(range(12), key=str)]  # 0, 1, 10, 11, 2, ...
    listed = [f"scans/{name}" for name in os.listdir(work / "scans") if name.endswith(".tif")]
    shell = subprocess.run(["sh", "-c", "printf '%s\\n' scans/*.tif"], cwd=work,
                           capture_output=True, text=True, check=True).stdout.split()
    checks["the shell's scans/*.tif: 10.tif and 11.tif before 2.tif"] = shell == text_order
    os.chdir(work)
    checks["sorted(glob.glob(...)): the same"] = sorted(glob.glob("scans/*.tif")) == text_order
    checks["glob.glob: the order the folder is listed in"] = glob.glob("scans/*.tif") == listed
    import tifffile
    by_text = np.stack([images[int(pathlib.Path(p).stem)] for p in text_order])
    by_listing = np.stack([images[int(pathlib.Path(p).stem)] for p in listed])
    checks["tifffile's imread('scans/*.tif'): the order the folder is listed in"] = np.array_equal(
        tifffile.imread("scans/*.tif"), by_listing)
    checks["tifffile's TiffSequence: numbers as numbers"] = np.array_equal(
        tifffile.TiffSequence("scans/*.tif").asarray(), images)
    try:
        import dask.array.image
        checks["dask's imread('scans/*.tif'): 10.tif and 11.tif before 2.tif"] = np.array_equal(
            dask.array.image.imread("scans/*.tif", imread=tifffile.imread).compute(), by_text)
    except ImportError:
        print("skip: dask is not installed (Debian's python3-dask), its order is not checked")

    # The command-line block: the command as written, from the folder above
    # sample-run, and what it prints.
    command, *expected = re.search(r"```\n\$ (.*?)\n(.*?)```", text, re.S).group(1, 2)
    expected = expected[0].splitlines()
    assert command.startswith("python3 ")
    shown = subprocess.run([sys.executable, *command.split()[1:]], cwd=work, capture_output=True,
                           text=True)
    os.chdir("/")
    checks["the command-line block prints what the page shows"] = (
        shown.returncode == 0 and shown.stdout.splitlines() == expected)

for what, ok in checks.items():
    print(("ok   " if ok else "FAIL ") + what)
failed = sum(not ok for ok in checks.values())
print(f"python-examples: {len(checks) - failed} passed, {failed} failed")
sys.exit(1 if failed else 0)
