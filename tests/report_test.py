#!/usr/bin/python3
"""The report (--report=FILE) of both programs over a planted archive: a
run, -u and -n, with one and with several workers. Every line must be valid
against docs/report.schema.json, each planted defect must be in it with its
reason, its folders must be the log's, in the log's order, and a report
killed (SIGKILL at a chosen write) holds whole lines but possibly the last.

The Slurm example's report job reads such reports of tasks that spell the
archive differently: each folder once, by its real path, a mended folder
mended, and a warning where tasks saw the archive at different paths.

    report_test.py SCHEMA NORVANE TELMORA SAMPLE_SCANS REPORT_JOB
"""
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time

import jsonschema

schema_path, norvane, telmora, scans, report_script = sys.argv[1:6]
schema = json.loads(pathlib.Path(schema_path).read_text())
jsonschema.Draft202012Validator.check_schema(schema)
validator = jsonschema.Draft202012Validator(schema)
root = os.geteuid() == 0
failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAIL:", what)


def plant(top):
    """The archive: each folder a defect (and one without)."""
    samples = pathlib.Path(scans)

    def folder(name, numbers, *, cut=None):
        path = top / name
        path.mkdir(parents=True)
        shutil.copy(samples / "scaninfo.dat", path)
        for n in numbers:
            shutil.copy(samples / f"{n % 3}.bin", path / f"{n}.bin")
        if cut is not None:
            os.truncate(path / f"{cut}.bin", 242 * 7 + 100)  # inside row 7
        return path

    folder("ok", [0, 1, 2])
    folder("gap", [0, 2, 3])  # 1.bin missing: 2 and 3 not converted
    folder("cut", [0, 1], cut=1)
    folder("stale", [0, 1, 2])
    orphan = folder("orphan", [0, 1])
    leftover = folder("leftover", [0])
    folder("odd " + "\"q\\" + "\n", [0])  # quotes, a backslash, a newline
    folder(os.fsdecode(b"bytes\xff\xfe"), [0])  # no UTF-8
    folder(os.fsdecode(b"mix\xc3\xa9\xe2\x82x"), [0])  # UTF-8 and a cut character
    unreadable = folder("unreadable", [0])
    unreadable.chmod(0)
    (top / "loop").symlink_to("loop")  # an operand that cannot be opened
    return orphan, leftover


def read_report(path):
    lines = pathlib.Path(path).read_bytes().split(b"\n")
    check(lines[-1] == b"", f"{path}: the last line is whole")
    objects = []
    for line in lines[:-1]:
        obj = json.loads(line)
        errors = sorted(validator.iter_errors(obj), key=str)
        check(not errors, f"{path}: {line[:200]!r} valid: {[e.message for e in errors][:3]}")
        objects.append(obj)
    return objects


def run(program, work, report, *arguments, expect=None):
    log = work / "log"
    if log.exists():
        log.unlink()
    command = [program, "--no-progress", f"--report={report}"] + list(arguments)
    if "-n" not in arguments:
        command.append(f"--log={log}")
    result = subprocess.run(command, cwd=work, capture_output=True)
    if expect is not None:
        check(result.returncode == expect, f"{command}: status {result.returncode}, "
              f"expected {expect}: {result.stderr.decode(errors='replace')}")
    return result, log


def by_given(objects, kind):
    return {o["given"] if kind == "folder" else (o["folder_given"], o["n"]): o
            for o in objects if o["type"] == kind}


def check_structure(objects, log, what):
    """Run first, summary last; each scan file before its folder; the
    folders the log's, in its order, with its counts."""
    check(objects[0]["type"] == "run", f"{what}: starts with the run")
    check(objects[-1]["type"] == "summary", f"{what}: ends with the summary")
    folders = [o for o in objects if o["type"] == "folder"]
    seen = set()
    for o in objects:
        if o["type"] == "folder":
            seen.add(o["given"])
        if o["type"] == "scan":
            check(o["folder_given"] not in seen, f"{what}: {o} before its folder")
    summary = objects[-1]
    check(summary["folders"] == len(folders), f"{what}: the summary counts the folders")
    check(summary["folders_failed"] == sum(f["state"] == "failed" for f in folders),
          f"{what}: the summary counts the failed folders")
    check(summary["converted"] == sum(f["converted"] for f in folders),
          f"{what}: the summary counts the converted files")
    check(summary["warnings"] == sum(len(f["warnings"]) for f in folders),
          f"{what}: the summary counts the warnings")
    for f in folders:
        scans_of = [o for o in objects if o["type"] == "scan" and o["folder_given"] == f["given"]]
        check(sum(o["state"] == "converted" for o in scans_of) == f["converted"],
              f"{what}: {f['given']!r}: a scan line per converted file")
        check(sum(o["state"] == "up_to_date" for o in scans_of) == f["up_to_date"],
              f"{what}: {f['given']!r}: a scan line per file up to date")
        check(all(o["folder"] == f["path"] for o in scans_of),
              f"{what}: {f['given']!r}: its scan lines name it by its real path")
    if log is not None:
        logged = []
        for line in log.read_bytes().split(b"\n")[:-1]:
            state, converted, up_to_date, _ = line.split(b"\t", 3)
            logged.append((state.decode(), int(converted), int(up_to_date)))
        reported = [(f["state"], f["converted"], f["up_to_date"]) for f in folders]
        check(logged == reported, f"{what}: the folders are the log's, in its order: "
              f"{logged} against {reported}")


def check_defects(objects, work, mode, what):
    folders = by_given(objects, "folder")
    scan_files = by_given(objects, "scan")
    a = "archive/"
    ok = folders.get(a + "ok")
    check(ok is not None and ok["state"] == "ok" and ok["path"] == str(work / "archive/ok"),
          f"{what}: ok by its real path")
    gap = folders[a + "gap"]
    check(gap["state"] == "warning" and gap["not_converted"] == 2 and
          any("1.bin is missing" in w for w in gap["warnings"]), f"{what}: the gap warned")
    for n in (2, 3):
        s = scan_files.get((a + "gap", n))
        check(s is not None and s["state"] == "not_converted" and s["reason"] == "1.bin is missing",
              f"{what}: gap/{n}.bin not converted, with its reason")
    cut = folders[a + "cut"]
    check(cut["state"] == "failed" and cut["failure"]["kind"] == "scan_file_short" and
          "1.bin ends inside row 7" in cut["failure"]["reason"], f"{what}: the cut file: {cut}")
    check(cut["leftover_temporaries"] == [a + "cut/.0.tif.BBBBBBBBBB.tmp"] and
          any(".0.tif.BBBBBBBBBB.tmp" in w for w in cut["warnings"]),
          f"{what}: the leftover temporary of a failing folder named: {cut}")
    s = scan_files.get((a + "cut", 1))
    check(s is not None and s["state"] == "failed" and "ends inside row 7" in s["reason"],
          f"{what}: cut/1.bin failed with its reason")
    leftover = folders[a + "leftover"]
    tmp = a + "leftover/.0.tif.AAAAAAAAAA.tmp"
    check(leftover["state"] == "warning" and leftover["leftover_temporaries"] == [tmp] and
          any(".0.tif.AAAAAAAAAA.tmp" in w for w in leftover["warnings"]),
          f"{what}: the leftover temporary named: {leftover}")
    loop = folders["archive/loop"]
    check(loop["state"] == "failed" and loop["failure"]["kind"] == "folder_not_opened" and
          loop["failure"]["reason"] == "Too many levels of symbolic links" and loop["path"] is None,
          f"{what}: the folder that cannot be opened: {loop}")
    unreadable = folders[a + "unreadable"]
    if not root:
        check(unreadable["state"] == "failed" and
              "Permission denied" in unreadable["failure"]["reason"],
              f"{what}: the unreadable folder: {unreadable}")
    odd = a + "odd \"q\\\n"
    check(odd in folders, f"{what}: quotes, backslash and newline escaped")
    raw = a + os.fsdecode(b"bytes\xff\xfe")
    check(raw in folders and os.fsencode(folders[raw]["given"]) == b"archive/bytes\xff\xfe",
          f"{what}: bytes of no UTF-8 read back as they are")
    mixed = a + os.fsdecode(b"mix\xc3\xa9\xe2\x82x")
    check(mixed in folders and folders[mixed]["given"] == a + "mix\u00e9\udce2\udc82x",
          f"{what}: UTF-8 kept, the bytes of a cut character escaped each")
    stale = folders[a + "stale"]
    orphan = folders[a + "orphan"]
    if mode == "run":
        check(stale["converted"] == 3, f"{what}: stale converted")
    if mode == "-u":
        check(stale["converted"] == 1 and stale["up_to_date"] == 2 and
              scan_files[(a + "stale", 1)]["state"] == "converted" and
              scan_files[(a + "stale", 0)]["state"] == "up_to_date",
              f"{what}: the stale output converted again, the others up to date")
        check(ok["up_to_date"] == 3 and ok["converted"] == 0, f"{what}: ok up to date")
    if mode == "-n":
        check(orphan["state"] == "warning" and
              orphan["outputs_without_scan_file"] == [a + "orphan/5.tif"] and
              any("has no scan file 5.bin" in w for w in orphan["warnings"]),
              f"{what}: the output without a scan file: {orphan}")


for program, ext in ((norvane, "tif"), (telmora, "txt")):
    name = pathlib.Path(program).name
    with tempfile.TemporaryDirectory() as temporary:
        work = pathlib.Path(temporary)
        orphan, leftover = plant(work / "archive")
        old = 1_000_000_000  # long before this run: a killed run's
        (leftover / f".0.{ext}.AAAAAAAAAA.tmp").write_bytes(b"cut")
        os.utime(leftover / f".0.{ext}.AAAAAAAAAA.tmp", (old, old))
        cut_leftover = work / "archive/cut" / f".0.{ext}.BBBBBBBBBB.tmp"  # in a folder that fails
        cut_leftover.write_bytes(b"cut")
        os.utime(cut_leftover, (old, old))
        operands = ["-r", "archive", "archive/loop"]

        def fix(objects):
            """The leftover's name with this program's extension as tif."""
            for o in objects:
                if o["type"] == "folder":
                    o["leftover_temporaries"] = [t.replace(f".0.{ext}.", ".0.tif.")
                                                 for t in o["leftover_temporaries"]]
                    o["warnings"] = [w.replace(f".0.{ext}.", ".0.tif.") for w in o["warnings"]]
            return objects

        # A run, with one and with four workers: the same lines.
        reports = {}
        for jobs in ("1", "4"):
            for folder in ("ok", "gap", "cut", "stale", "orphan", "leftover"):
                for output in (work / "archive" / folder).glob(f"*.{ext}"):
                    output.unlink()
            report = work / f"run-{jobs}.jsonl"
            _, log = run(program, work, report, "-j", jobs, *operands, expect=1)
            objects = fix(read_report(report))
            check_structure(objects, log, f"{name} run -j {jobs}")
            check_defects(objects, work, "run", f"{name} run -j {jobs}")
            check(objects[0]["jobs"] == int(jobs) and objects[0]["mode"] == "convert" and
                  objects[0]["program"] == name and
                  objects[0]["operands"][0] == {"path": "archive",
                                                "real_path": str(work / "archive")},
                  f"{name}: the run object: {objects[0]}")
            reports[jobs] = objects[1:]
        check(reports["1"] == reports["4"], f"{name}: -j 4 reports as -j 1 does")

        # -u after a scan file changed, and an output left without its scan file.
        os.utime(work / "archive/stale/1.bin")
        shutil.copy(work / f"archive/orphan/0.{ext}", work / f"archive/orphan/5.{ext}")
        os.utime(work / f"archive/orphan/5.{ext}")
        report = work / "update.jsonl"
        _, log = run(program, work, report, "-u", *operands, expect=1)
        objects = fix(read_report(report))
        check_structure(objects, log, f"{name} -u")
        check_defects(objects, work, "-u", f"{name} -u")
        check(objects[0]["mode"] == "update", f"{name} -u: its mode")

        # -n: names the outputs without a scan file.
        report = work / "dry.jsonl"
        run(program, work, report, "-n", *operands, expect=1)
        text = fix(read_report(report))
        for o in text:
            if o["type"] == "folder":
                o["outputs_without_scan_file"] = [p.replace(f".{ext}", ".tif")
                                                  for p in o["outputs_without_scan_file"]]
                o["warnings"] = [w.replace(f"5.{ext}", "5.tif") for w in o["warnings"]]
        check_structure(text, None, f"{name} -n")
        check_defects(text, work, "-n", f"{name} -n")

        # A folder renamed since: an update knows it by its new real path,
        # its outputs, moved with it, up to date.
        (work / "archive/ok").rename(work / "archive/ok-renamed")
        report = work / "renamed.jsonl"
        run(program, work, report, "-u", *operands, expect=1)
        folders = {o["given"]: o for o in read_report(report) if o["type"] == "folder"}
        renamed = folders.get("archive/ok-renamed")
        check(renamed is not None and "archive/ok" not in folders and
              renamed["path"] == str(work / "archive/ok-renamed") and
              renamed["up_to_date"] == 3 and renamed["converted"] == 0,
              f"{name}: a renamed folder by its new real path, up to date: {renamed}")
        (work / "archive/ok-renamed").rename(work / "archive/ok")

        # An unreadable folder, for a user: root reads any, so as root a dry
        # run (which writes nothing but its report) as nobody.
        if root:
            shared = work / "shared"
            shared.mkdir(mode=0o1777)
            shared.chmod(0o1777)
            work.chmod(0o755)
            report = shared / "nobody.jsonl"
            result = subprocess.run(
                ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", program,
                 "--no-progress", "-n", f"--report={report}", "-r", "archive"],
                cwd=work, capture_output=True)
            objects = read_report(report)
            unreadable = by_given(objects, "folder").get("archive/unreadable")
            check(result.returncode == 1 and unreadable is not None and
                  unreadable["state"] == "failed" and
                  unreadable["failure"]["reason"] == "Permission denied",
                  f"{name}: the unreadable folder, as nobody: {unreadable}")

        # Standard output: the report alone there; with lines of its own there, refused.
        result = subprocess.run([program, "--no-progress", "--report=-", "archive/ok"], cwd=work,
                                capture_output=True)
        lines = result.stdout.decode().splitlines()
        check(result.returncode == 0 and [json.loads(x)["type"] for x in lines] ==
              ["run", "scan", "scan", "scan", "folder", "summary"],
              f"{name}: --report=- writes the report on standard output: {lines}")
        for option in ("-v", "-n", "--verbose", "--dry-run"):
            result = subprocess.run([program, "--report=-", option, "archive/ok"], cwd=work,
                                    capture_output=True)
            check(result.returncode == 2 and b"use '--report=FILE'" in result.stderr,
                  f"{name}: --report=- with {option} is a usage error: {result.stderr}")

        # --re begins both --recursive and --report, as the manual says.
        result = subprocess.run([program, "--re", "archive/ok"], cwd=work, capture_output=True)
        check(result.returncode == 2 and b"'--re' is ambiguous; possibilities: '--recursive' "
              b"'--report'" in result.stderr, f"{name}: --re is ambiguous: {result.stderr}")

        # The report is a file of the run: never an input, the log or the list.
        (work / "hard").write_bytes(b"")
        os.link(work / "hard", work / "hard2")
        (work / "list").write_text("archive/ok\n")
        refusals = [
            (["--report=archive/ok/0.bin"], b"a report cannot be written into an input"),
            (["--report=archive/ok/scaninfo.dat"], b"a report cannot be written into an input"),
            (["--report=hard"], b"a report must have one"),
            (["--report=list", "--files-from=list"], b"a report cannot be the list"),
            (["--report=same", "--log=same"], b"a report cannot be the log"),
        ]
        for arguments, message in refusals:
            before = (work / "archive/ok/0.bin").read_bytes()
            result = subprocess.run([program] + arguments + ["archive/ok"], cwd=work,
                                    capture_output=True)
            check(result.returncode == 1 and message in result.stderr and
                  (work / "archive/ok/0.bin").read_bytes() == before,
                  f"{name}: {arguments} refused: {result.stderr}")

        # An output that leads to the report fails its folder, the report not replaced.
        result = subprocess.run([program, f"--report=archive/ok/0.{ext}", "archive/ok"], cwd=work,
                                capture_output=True)
        check(result.returncode == 1 and f"archive/ok/0.{ext}: is the report of this run, never "
              "replaced by an output".encode() in result.stderr and
              (work / f"archive/ok/0.{ext}").read_bytes().endswith(b"}\n"),
              f"{name}: an output onto the report: {result.stderr}")

        # Killed at a chosen write: every line whole but possibly the last.
        big = work / "big"
        for k in range(30):
            folder = big / f"f{k:02}"
            folder.mkdir(parents=True)
            shutil.copy(pathlib.Path(scans) / "scaninfo.dat", folder)
            for n in range(4):
                shutil.copy(pathlib.Path(scans) / f"{n % 3}.bin", folder / f"{n}.bin")
        for when in (3, 41, 101, 151):
            shutil.rmtree(big)
            shutil.copytree(work / "archive/ok", big / "f00")  # a start
            for k in range(1, 30):
                shutil.copytree(big / "f00", big / f"f{k:02}")
            report = work / f"killed-{when}.jsonl"
            result = subprocess.run(
                ["strace", "-f", "-o", "/dev/null", "-e", "trace=write,pwrite64,writev",
                 "-e", f"inject=write,pwrite64,writev:signal=SIGKILL:when={when}", program,
                 "--no-progress", "-j", "1", f"--report={report}", "-r", "big"],
                cwd=work, capture_output=True)
            lines = report.read_bytes().split(b"\n") if report.exists() else [b""]
            whole = lines[:-1]
            for line in whole:
                try:
                    check(not list(validator.iter_errors(json.loads(line))),
                          f"{name}: killed at write {when}: {line[:100]!r} valid")
                except json.JSONDecodeError:
                    check(False, f"{name}: killed at write {when}: a whole line cut: {line[:100]!r}")
            kinds = [json.loads(line)["type"] for line in whole]
            check(result.returncode == -9 and "summary" not in kinds,
                  f"{name}: killed at write {when}: no summary "
                  f"(status {result.returncode}, {len(whole)} lines)")
            check(kinds[:1] == ["run"], f"{name}: killed at write {when}: the run's line first")
            print(f"{name}: killed at write {when}: {len(whole)} whole lines, "
                  f"{len(lines[-1])} bytes after them")
        (work / "archive/unreadable").chmod(0o755)  # for the cleanup

# A watch: the folders as -u reports them, then each scan file as it comes.
with tempfile.TemporaryDirectory() as temporary:
    work = pathlib.Path(temporary)
    samples = pathlib.Path(scans)
    (work / "w").mkdir()
    shutil.copy(samples / "scaninfo.dat", work / "w")
    shutil.copy(samples / "0.bin", work / "w")
    watch = subprocess.Popen([norvane, "--no-progress", "--watch", "--idle=1.5",
                              "--report=watch.jsonl", "w"], cwd=work)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline and not (work / "w/0.tif").exists():
        time.sleep(0.05)
    shutil.copy(samples / "1.bin", work / "w")
    status = watch.wait(timeout=30)
    objects = read_report(work / "watch.jsonl")
    converted = [o["n"] for o in objects if o["type"] == "scan" and o["state"] == "converted"]
    check(status == 0 and objects[0]["mode"] == "watch" and converted == [0, 1] and
          objects[-1]["type"] == "summary" and objects[-1]["converted"] == 2,
          f"a watch's report: {status} {objects}")

# The report job over tasks that spell the archive differently.
with tempfile.TemporaryDirectory() as temporary:
    work = pathlib.Path(temporary)
    samples = pathlib.Path(scans)
    for name in ("a", "b", "c", "d"):
        folder = work / "arc" / name
        folder.mkdir(parents=True)
        shutil.copy(samples / "scaninfo.dat", folder)
        for n in range(3):
            shutil.copy(samples / f"{n}.bin", folder / f"{n}.bin")
    os.truncate(work / "arc/c/1.bin", 500)
    (work / "link").symlink_to("arc")
    (work / "logs").mkdir()
    real = os.path.realpath(work / "arc")

    def task(k, spelt):
        return subprocess.run([norvane, "--no-progress", "-r", "-u", f"--shard={k}/2",
                               f"--report=logs/task-{k}.jsonl", spelt], cwd=work,
                              capture_output=True).returncode

    def report_job(*names):
        result = subprocess.run(["sh", report_script] + list(names), cwd=work, capture_output=True)
        return result.returncode, result.stdout.decode().splitlines()

    statuses = {task(1, "arc"), task(2, str(work / "arc") + "/")}
    status, lines = report_job("logs")
    check(statuses == {0, 1} and status == 1 and
          lines == ["4 folders, 10 files (10 converted, 0 up to date), 0 with warnings, 1 failed now",
                    f"failed now: {real}/c"], f"report job after the tasks: {status} {lines}")
    failed_task = 1 if "arc/c" in (work / "logs/task-1.jsonl").read_text() else 2
    shutil.copy(samples / "1.bin", work / "arc/c/1.bin")
    check(task(failed_task, "link") == 0, "the task again, through a link")
    status, lines = report_job("logs")
    check(status == 0 and len(lines) == 1 and
          lines[0].startswith("4 folders, 12 files (") and lines[0].endswith(" 0 failed now"),
          f"report job after the mended folder's task again: {status} {lines}")
    # A task that saw the archive mounted elsewhere: its folders cannot be matched.
    moved = (work / "logs/task-1.jsonl").read_text().replace(real, "/mnt/elsewhere/arc")
    (work / "logs/task-3.jsonl").write_text(moved)
    status, lines = report_job("logs")
    check(lines[:1] == ["warning: the tasks saw the archive at different paths, whose folders "
                        f"cannot be matched: {real} (logs/task-1.jsonl) and /mnt/elsewhere/arc "
                        "(logs/task-3.jsonl)"], f"report job warns of the other path: {lines}")
    # A killed task's cut last line is skipped.
    (work / "logs/task-3.jsonl").write_text(moved + '{"type":"folder","pa')
    status, _ = report_job("logs")
    check(status == 0, "report job skips a cut last line")

if failures:
    print(f"{len(failures)} failures")
    sys.exit(1)
print("every report valid, every defect reported with its reason")
