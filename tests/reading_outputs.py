#!/usr/bin/python3
"""The README's Python calls for reading the outputs, run on the sample scans'
outputs: each must give what the README says it gives.

    reading_outputs.py README NORVANE TELMORA SAMPLE_SCANS
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np

readme, norvane, telmora, scans = sys.argv[1:5]
section = Path(readme).read_text().split("## Reading the outputs", 1)[1].split("\n## ", 1)[0]
blocks = re.findall(r"```python\n(.*?)```", section, re.S)
assert len(blocks) == 1, f"one Python block expected, found {len(blocks)}"

with tempfile.TemporaryDirectory() as work:
    for name in ("scaninfo.dat", "0.bin"):
        shutil.copy(Path(scans) / name, work)
    for program in (norvane, telmora):
        subprocess.run([program, work], check=True)
    names = {}

    os.chdir(work)
    exec(blocks[0], names)

    raw = Path(work, "0.tif").read_bytes()
    rows = int.from_bytes(raw[4:8], "little") - 24
    stored = np.frombuffer(raw[24:24 + rows], dtype=np.uint8).reshape(-1, 250)
    checks = {
        "tifffile gives the stored bytes": np.array_equal(names["stored"], stored),
        "Pillow gives 255 minus them": np.array_equal(names["shown"], 255 - stored),
        "so 255 - Pillow's gives them": np.array_equal(names["stored_by_pillow"], stored),
        "numpy's table is R x 249": names["table"].shape == (stored.shape[0], 249),
        "and holds pixels 1 to 249": np.array_equal(names["table"], stored[:, 1:]),
        "pandas' frame is the same": np.array_equal(names["frame"].to_numpy(), stored[:, 1:]),
    }
    for what, ok in checks.items():
        print(("ok   " if ok else "FAIL ") + what)
    failed = sum(not ok for ok in checks.values())
    print(f"reading-outputs: {len(checks) - failed} passed, {failed} failed")
    sys.exit(1 if failed else 0)
