#!/usr/bin/python3
"""The README's Python calls for reading the outputs, run on the sample scans'
outputs and on a table of 0 rows: each must give what the README says it
gives, and matplotlib must show the stored values with 0 white.

    reading_outputs.py README NORVANE TELMORA SAMPLE_SCANS
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import warnings
from pathlib import Path

import numpy as np

readme, norvane, telmora, scans = sys.argv[1:5]
section = Path(readme).read_text().split("## Reading the outputs", 1)[1].split("\n## ", 1)[0]
blocks = re.findall(r"```python\n(.*?)```", section, re.S)
assert len(blocks) == 1, f"one Python block expected, found {len(blocks)}"

os.environ["MPLBACKEND"] = "Agg"  # no window


def run_block(work):
    names = {}
    here = os.getcwd()
    os.chdir(work)
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # loadtxt's "input contained no data"
            exec(blocks[0], names)
    finally:
        os.chdir(here)
    return names


checks = {}
with tempfile.TemporaryDirectory() as work:
    work = Path(work)
    for name in ("scaninfo.dat", "0.bin"):
        shutil.copy(Path(scans) / name, work)
    for program in (norvane, telmora):
        subprocess.run([program, work], check=True)
    names = run_block(work)

    raw = Path(work, "0.tif").read_bytes()
    rows = int.from_bytes(raw[4:8], "little") - 24
    stored = np.frombuffer(raw[24:24 + rows], dtype=np.uint8).reshape(-1, 250)
    import matplotlib.pyplot as plt
    shown_image = names["plt"].gca().images[-1]
    checks.update({
        "tifffile gives the stored bytes": np.array_equal(names["stored"], stored),
        "Pillow gives 255 minus them": np.array_equal(names["shown"], 255 - stored),
        "so 255 - Pillow's gives them": np.array_equal(names["stored_by_pillow"], stored),
        "matplotlib's imread gives 255 minus them too": np.array_equal(plt.imread(work / "0.tif"), 255 - stored),
        "numpy's table is R x 249": names["table"].shape == (stored.shape[0], 249),
        "and holds pixels 1 to 249": np.array_equal(names["table"], stored[:, 1:]),
        "pandas' frame is the same": np.array_equal(names["frame"].to_numpy(), stored[:, 1:]),
        "with columns 1 to 249": list(names["frame"].columns) == list(range(1, 250)),
        "imshow shows 0 white and 255 black": (
            tuple(shown_image.to_rgba(np.uint8(0))) == (1.0, 1.0, 1.0, 1.0)
            and tuple(shown_image.to_rgba(np.uint8(255))) == (0.0, 0.0, 0.0, 1.0)),
        "imshow does not stretch the values: 128 is mid-grey": (
            abs(shown_image.to_rgba(np.uint8(128))[0] - (1 - 128 / 255)) < 0.01),
    })
    plt.close("all")

    # A table of 0 rows (scaninfo.dat's length 0) beside the same image.
    empty = work / "empty"
    empty.mkdir()
    (empty / "scaninfo.dat").write_bytes(bytes(36))
    (empty / "0.bin").write_bytes(b"")
    subprocess.run([telmora, empty], check=True)
    shutil.copy(work / "0.tif", empty)
    names = run_block(empty)
    checks.update({
        "0 rows: numpy's table is 0 x 249": names["table"].shape == (0, 249),
        "0 rows: pandas' frame is 0 x 249": names["frame"].shape == (0, 249),
    })
    plt.close("all")

for what, ok in checks.items():
    print(("ok   " if ok else "FAIL ") + what)
failed = sum(not ok for ok in checks.values())
print(f"reading-outputs: {len(checks) - failed} passed, {failed} failed")
sys.exit(1 if failed else 0)
