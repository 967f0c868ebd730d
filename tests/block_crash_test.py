#!/usr/bin/env python3
"""Crashes at the block level: a power cut on a disk that loses its write cache.

The file system under test lives on loop devices over the files of
logged_disk, a FUSE file system that logs every write and every flush the
loop devices send it, in order, with the time each came. While the disk is
logged, scan folders are put on it (half of them with earlier outputs of
other scans, all flushed), and then norvane converts the tree (-v -r --log
into the same file system), and then its menu, on a terminal, converts a
folder whose every output it replaces (its "Writing TIFF file N" lines are
what it says). Afterwards the images a power cut could have
left are built from the log: just before each flush, every device holds each
write made before its own last flush, and of the writes since none, the
older half, the newer half or a random half (a bounded number of such
moments, spread over the run; four images each at most). Each image is
attached, mounted (the journal or log replayed, as the file system does at
its mount) and checked against what the run had said before that moment:
  - every output whose -v line came before it is complete and right;
  - every output name holds its earlier content, nothing (where there was
    none) or the complete new output, never a cut, empty or zero-filled file;
  - the scans are unchanged and nothing else is in the tree but the
    program's temporary files;
  - the log holds whole lines only, each as the run wrote it.
Then the control, a program that renames its outputs into place without
flushing them and then flushes the folder, is run the same way on a fresh
disk: its images must show the fault, or a pass would mean nothing.

  block_crash_test.py NORVANE MAKE_SCANS LOGGED_DISK CONTROL CASE [--only norvane|control]

CASE: ext4, ext4-external-journal, ext4-async-commit, ext4-data-journal,
ext4-fast-commit, xfs, xfs-external-log, btrfs. Root only; exits 77 (skipped)
where FUSE, loop devices or the file system cannot be had. The log's faults fail the test only
with --strict-log (the log is made durable with each batch; with journal_async_commit a
power cut in its own flush may still leave NUL bytes at its end). KEEP_LOG=DIR
keeps each run's log of writes and flushes there, as CASE-PROGRAM.log.
"""
import fcntl
import os
import pty
import random
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time

SKIP = 77
DISK_BYTES = 128 << 20  # small, for speed; XFS is let below its usual least
JOURNAL_BYTES = 16 << 20
FOLDERS, FILES, ROWS, EARLIER_ROWS = 12, 4, 60, 47
MENU_FILES = 8  # in one folder, converted by the menu on a terminal
MOMENTS = 40  # moments of a crash per run at most; four images each at most

# What each case makes and mounts, and whether it has an external journal.
# {journal} is the journal's loop device.
CASES = {
    "ext4": ("ext4", ["mkfs.ext4", "-q", "-F", "-E", "nodiscard"], "defaults", False),
    "ext4-external-journal":
        ("ext4", ["mkfs.ext4", "-q", "-F", "-b", "4096", "-E", "nodiscard", "-J", "device={journal}"],
         "journal_path={journal}", True),
    "ext4-async-commit": ("ext4", ["mkfs.ext4", "-q", "-F", "-E", "nodiscard"],
                          "data=writeback,journal_async_commit", False),
    "ext4-data-journal": ("ext4", ["mkfs.ext4", "-q", "-F", "-E", "nodiscard"], "data=journal", False),
    "ext4-fast-commit": ("ext4", ["mkfs.ext4", "-q", "-F", "-E", "nodiscard", "-O", "fast_commit"],
                         "defaults", False),
    "xfs": ("xfs", ["mkfs.xfs", "-q", "-f", "-K"], "defaults", False),
    "xfs-external-log": ("xfs", ["mkfs.xfs", "-q", "-f", "-K", "-l", "logdev={journal}"], "logdev={journal}",
                         True),
    "btrfs": ("btrfs", ["mkfs.btrfs", "-q", "-f", "-K"], "defaults", False),
}
# mkfs.xfs refuses less than 300 MiB unless told it makes a file system for
# tests, as the file systems' own test suite does.
XFS_TEST_ENVIRONMENT = {"TEST_DIR": "1", "TEST_DEV": "1", "QA_CHECK_FS": "1"}
# With data=journal a folder's flush commits its new files' data too, so the
# control that flushes its folders is right there: there it flushes nothing.
CONTROL_FLUSHES_NOTHING = {"ext4-data-journal"}

RECORD = struct.Struct("<BBHIQQ")  # kind, file, 0, length, offset, time: logged_disk.cpp


class Skip(Exception):
    pass


def run(*command, env=None, check=True):
    result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                            env=None if env is None else {**os.environ, **env})
    if check and result.returncode != 0:
        raise RuntimeError(f"{' '.join(command)}: {result.stdout.strip()}")
    return result


BLKFLSBUF = 0x1261  # _IO(0x12, 97)


def attach(path):
    """A loop device of its own over the file, with nothing cached of what
    it showed before (another test's image, say)."""
    result = run("losetup", "--find", "--show", path, check=False)
    if result.returncode != 0:
        raise Skip(f"cannot attach a loop device: {result.stdout.strip()}")
    device = result.stdout.strip()
    handle = os.open(device, os.O_RDONLY)
    try:
        fcntl.ioctl(handle, BLKFLSBUF)
    finally:
        os.close(handle)
    return device


def detach(device):
    """Detaches the loop device and waits until it has let its file go: a
    program that still has it open (another test's probe of the devices)
    only defers that."""
    run("losetup", "-d", device)
    backing = f"/sys/block/{os.path.basename(device)}/loop/backing_file"
    began = time.monotonic()
    while os.path.exists(backing) and time.monotonic() < began + 10:
        time.sleep(0.01)
    if time.monotonic() > began + 1:
        print(f"  {device} took {time.monotonic() - began:.1f} s to let its file go")


class Resources:
    """What a case set up, undone in reverse order whatever happens."""

    def __init__(self):
        self.undo = []

    def add(self, action):
        self.undo.append(action)

    def release(self):
        while self.undo:
            action = self.undo.pop()
            try:
                action()
            except Exception as error:  # go on undoing the rest
                print(f"  cleanup: {error}")


def mount(device, folder, fstype, options, resources):
    run("mount", "-t", fstype, "-o", options, device, folder)
    resources.add(lambda: run("umount", folder))


# -- the logged disk ----------------------------------------------------------

def start_disk(logged_disk, work, files, resources):
    """Mounts logged_disk with the files {name: bytes}; their loop devices."""
    folder = os.path.join(work, "disk")
    os.mkdir(folder)
    log = os.path.join(work, "disk.log")
    daemon = subprocess.Popen([logged_disk, log, folder] + [f"{n}:{b}" for n, b in files.items()],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)

    def stop():
        # Ended whatever happens: its log is complete once it has ended.
        if os.path.ismount(folder) and run("umount", folder, check=False).returncode != 0:
            run("umount", "-l", folder, check=False)
        try:
            daemon.wait(timeout=30)
        except subprocess.TimeoutExpired:
            daemon.kill()
            daemon.wait()
            raise RuntimeError("the logged disk did not end when unmounted")
    resources.add(stop)
    deadline = time.monotonic() + 10
    while not os.path.ismount(folder):
        if daemon.poll() is not None or time.monotonic() > deadline:
            raise Skip(f"cannot mount the logged disk through FUSE: {daemon.stdout.read().strip()}")
        time.sleep(0.01)
    devices = {}
    for name in files:
        devices[name] = attach(os.path.join(folder, name))
        resources.add(lambda device=devices[name]: detach(device))
    return log, devices


def read_log(path):
    """The records: (kind, file, offset, length, time, where the data is)."""
    with open(path, "rb") as log:
        data = log.read()
    records, at = [], 0
    while at + RECORD.size <= len(data):
        kind, file, _, length, offset, when = RECORD.unpack_from(data, at)
        at += RECORD.size
        records.append((chr(kind), file, offset, length, when, at))
        if kind == ord("W"):
            at += length
    if at != len(data):
        raise RuntimeError("the disk's log ends in the middle of a record")
    return records, data


def copy_sparse(source, target):
    """Copies what the file holds, its holes left holes (on tmpfs)."""
    with open(source, "rb") as read, open(target, "wb") as write:
        size = os.fstat(read.fileno()).st_size
        os.ftruncate(write.fileno(), size)
        at = 0
        while at < size:
            try:
                start = os.lseek(read.fileno(), at, os.SEEK_DATA)
            except OSError:
                break  # a hole up to the end
            end = os.lseek(read.fileno(), start, os.SEEK_HOLE)
            os.lseek(read.fileno(), start, os.SEEK_SET)
            os.lseek(write.fileno(), start, os.SEEK_SET)
            left = end - start
            while left:
                copied = os.copy_file_range(read.fileno(), write.fileno(), left)
                if copied == 0:
                    raise RuntimeError(f"{source}: short copy")
                left -= copied
            at = end


def apply(handle, record, data):
    kind, _, offset, length, _, at = record
    os.pwrite(handle, data[at:at + length] if kind == "W" else bytes(length), offset)


def crash_images(records, data, names, started, folder, seed):
    """Yields (description, {name: image path}, said before) for each moment
    chosen: each device's writes up to its last flush and none or a random
    subset of the later ones; `said before` the time before which whatever
    the run said must be on that image (None: everything it said)."""
    prefixes = {}
    for index, name in enumerate(names):
        prefixes[index] = os.path.join(folder, f"prefix-{name}")
        with open(prefixes[index], "wb") as image:
            image.truncate(DISK_BYTES if name == "disk" else JOURNAL_BYTES)
    handles = {index: os.open(path, os.O_WRONLY) for index, path in prefixes.items()}
    # A moment is just before a flush (of any device) that came after the
    # run started, or the log's end.
    moments = [at for at, record in enumerate(records) if record[0] == "F" and record[4] > started]
    moments.append(len(records))
    if len(moments) > MOMENTS:
        step = (len(moments) - 1) / (MOMENTS - 1)
        moments = sorted({moments[round(i * step)] for i in range(MOMENTS)})
    chooser = random.Random(seed)
    pending = {index: [] for index in prefixes}
    done = made = 0
    try:
        for moment in moments:
            for record in records[done:moment]:
                if record[0] == "F":  # all before it reached the medium
                    for write in pending[record[1]]:
                        apply(handles[record[1]], write, data)
                    pending[record[1]] = []
                else:
                    pending[record[1]].append(record)
            done = moment
            said_before = records[moment][4] if moment < len(records) else None
            waiting = sum(len(writes) for writes in pending.values())
            # What of the cache reached the medium: none; the older half (a
            # disk that writes in order); the newer half (one that wrote the
            # last first, as a commit block after its data); a random half.
            kinds = [("cache lost", lambda place, count: False)]
            if waiting > 1:
                kinds += [("its older half written", lambda place, count: place < count // 2),
                          ("its newer half written", lambda place, count: place >= count // 2),
                          ("a random half written", lambda place, count: chooser.random() < 0.5)]
            elif waiting:
                kinds.append(("it written", lambda place, count: True))
            for kind, keep in kinds:
                images = {}
                made += 1
                for index, name in enumerate(names):
                    # A new file each time: a loop device whose detaching
                    # is deferred keeps the one it had.
                    images[name] = os.path.join(folder, f"image-{made}-{name}")
                    copy_sparse(prefixes[index], images[name])
                    with open(images[name], "r+b") as image:
                        for place, write in enumerate(pending[index]):
                            if keep(place, len(pending[index])):
                                apply(image.fileno(), write, data)
                yield (f"record {moment} of {len(records)}, {waiting} writes unflushed, {kind}",
                       images, said_before)
    finally:
        for handle in handles.values():
            os.close(handle)


# -- what is expected ----------------------------------------------------------

def content(path):
    try:
        with open(path, "rb") as file:
            return file.read()
    except (FileNotFoundError, NotADirectoryError):
        return None


def describe(data):
    if data is None:
        return "missing"
    if not data:
        return "empty"
    return f"{len(data)} bytes" + (", all zero" if data.count(0) == len(data) else "")


def check_image(mounted, trees, reports, said_before, final_log):
    """The problems of the trees in `mounted` [(name, reference, earlier)],
    checked against the reference folders (outputs new and earlier) and the
    runs' reports [(time, output path under `mounted`)]; and those of the
    log, against the log as the run ended it."""
    problems = []
    said = {path for when, path in reports if said_before is None or when < said_before}
    temporary = re.compile(r"\.\d+\.tif\..+\.tmp")
    for tree, reference, earlier in trees:
        for folder in sorted(os.listdir(reference)):
            where = os.path.join(tree, folder)
            for name in sorted(os.listdir(os.path.join(reference, folder))):
                data = content(os.path.join(mounted, where, name))
                new = content(os.path.join(reference, folder, name))
                if not name.endswith(".tif"):
                    if data != new:
                        problems.append(f"{where}/{name}: the scan changed ({describe(data)})")
                    continue
                before = content(os.path.join(earlier, folder, name))
                if data == new:
                    continue
                if f"{where}/{name}" in said:
                    problems.append(f"{where}/{name}: {describe(data)}" +
                                    (", the earlier output" if data == before and data is not None else "") +
                                    f", though reported converted ({len(new)} bytes)")
                elif data != before:
                    allowed = ("the new output or the earlier one" if before is not None
                               else "the new output or nothing")
                    problems.append(f"{where}/{name}: {describe(data)}, not {allowed} ({len(new)} bytes)")
            names = set(os.listdir(os.path.join(mounted, where)))
            for name in sorted(names - set(os.listdir(os.path.join(reference, folder)))):
                if not temporary.fullmatch(name):
                    problems.append(f"{where}/{name}: unexpected")
    log = content(os.path.join(mounted, "run.log")) or b""
    log_problems = []
    if log != final_log[:len(log)] or (log and not log.endswith(b"\n")):
        log_problems.append(f"run.log: {describe(log)}, not whole lines of the run's log: {log[-40:]!r}")
    return problems, log_problems


def make_tree(make_scans, norvane, work, name, folders, files, with_earlier):
    """The scans of a tree of `folders` folders to put on the disk, the
    outputs they make, and the earlier outputs (of other scans) that the
    folders `with_earlier` picks hold before the run."""
    scans, earlier_scans = os.path.join(work, f"{name}-scans"), os.path.join(work, f"{name}-earlier-scans")
    for folder in range(folders):
        run(make_scans, os.path.join(scans, f"f{folder:02}"), str(files), str(ROWS))
        if with_earlier(folder):
            run(make_scans, os.path.join(earlier_scans, f"f{folder:02}"), str(files), str(EARLIER_ROWS))
    reference, earlier = os.path.join(work, f"{name}-reference"), os.path.join(work, f"{name}-earlier")
    shutil.copytree(scans, reference)
    shutil.copytree(earlier_scans, earlier)
    run(norvane, "-r", reference)
    run(norvane, "-r", earlier)
    for folder in os.listdir(earlier):  # its outputs alone
        for file in os.listdir(os.path.join(earlier, folder)):
            if not file.endswith(".tif"):
                os.remove(os.path.join(earlier, folder, file))
    return scans, reference, earlier


def timed_lines(command):
    """Runs the command; its status and its output lines, each with the time
    it was read (after it was said)."""
    started = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    lines = []
    for line in started.stdout:
        lines.append((time.monotonic_ns(), line.decode(errors="replace").rstrip("\n")))
    return started.wait(), lines


def menu_lines(norvane, folder):
    """Runs norvane's menu in the folder on a terminal of its own, converting
    once and exiting; its status and its lines, each with the time it was
    read."""
    controller, terminal = pty.openpty()
    started = subprocess.Popen([norvane], cwd=folder, stdin=terminal, stdout=terminal,
                               stderr=terminal, close_fds=True, start_new_session=True)
    os.close(terminal)
    os.write(controller, b"1\n9\n")
    lines, partial = [], b""
    while True:
        try:
            chunk = os.read(controller, 4096)
        except OSError:  # EIO: the program has ended and closed the terminal
            chunk = b""
        if not chunk:
            break
        when = time.monotonic_ns()
        *whole, partial = (partial + chunk).split(b"\n")
        lines += [(when, line.decode(errors="replace").rstrip("\r")) for line in whole]
    os.close(controller)
    return started.wait(), lines


# -- one run on one file system ------------------------------------------------

def run_case(case, program, tools, work):
    """Runs `program` (norvane or the control) on a logged disk of the case,
    then mounts and checks its crash images: the problems found, an image's
    description a line, and the timings."""
    fstype, mkfs, options, external = CASES[case]
    norvane, make_scans, logged_disk, control = tools
    timings = {}
    clock = time.monotonic()
    outer = Resources()
    try:
        images = os.path.join(work, "images")  # the disk's log, the images
        os.mkdir(images)
        run("mount", "-t", "tmpfs", "-o", "size=2g", "tmpfs", images)
        outer.add(lambda: run("umount", images))
        mounted = os.path.join(work, "mnt")
        os.mkdir(mounted)
        # -r over small folders, half of them replacing earlier outputs; the
        # menu on a terminal replacing every output of its folder.
        trees = [("tree", *make_tree(make_scans, norvane, work, "tree", FOLDERS, FILES, lambda n: n % 2)),
                 ("menu", *make_tree(make_scans, norvane, work, "menu", 1, MENU_FILES, lambda n: True))]

        disk = Resources()
        try:
            files = {"disk": DISK_BYTES}
            if external:
                files["journal"] = JOURNAL_BYTES
            log_path, devices = start_disk(logged_disk, images, files, disk)
            journal = devices.get("journal", "")
            if external and fstype == "ext4":
                run("mkfs.ext4", "-q", "-F", "-O", "journal_dev", "-b", "4096", journal)
            run(*[part.format(journal=journal) for part in mkfs], devices["disk"],
                env=XFS_TEST_ENVIRONMENT if fstype == "xfs" else None)
            try:
                mount(devices["disk"], mounted, fstype, options.format(journal=journal), disk)
            except RuntimeError as error:
                raise Skip(f"cannot mount {case} on a loop device: {error}")
            for name, scans, _, earlier in trees:
                shutil.copytree(earlier, os.path.join(mounted, name))
            run("sync", "-f", mounted)
            for name, scans, _, _ in trees:
                shutil.copytree(scans, os.path.join(mounted, name), dirs_exist_ok=True)
            run("sync", "-f", mounted)
            timings["set up"] = time.monotonic() - clock
            clock = time.monotonic()

            started = time.monotonic_ns()
            run_log = os.path.join(mounted, "run.log")
            tree, menu_folder = os.path.join(mounted, "tree"), os.path.join(mounted, "menu", "f00")
            tree_reference, menu_reference = trees[0][2], trees[1][2]
            if program == "norvane":
                status, lines = timed_lines([norvane, "-v", "-r", f"--log={run_log}", tree])
                if status == 0:
                    status, menu = menu_lines(norvane, menu_folder)
                    lines += [(when, os.path.join(menu_folder, f"{said.group(1)}.bin -> "
                                                  f"{menu_folder}/{said.group(1)}.tif: 0 rows"))
                              for when, line in menu
                              if (said := re.fullmatch(r"Writing TIFF file (\d+)", line))]
            else:
                flushes = [] if case not in CONTROL_FLUSHES_NOTHING else ["--no-folder-flush"]
                status, lines = timed_lines([control] + flushes + [tree_reference, tree, run_log])
                if status == 0:
                    status, menu = timed_lines([control] + flushes + [menu_reference,
                                                                      os.path.dirname(menu_folder), os.devnull])
                    lines += menu
            if status != 0:
                raise RuntimeError(f"{program} ended with {status}: " + "\n".join(l for _, l in lines))
            reports = []
            for when, line in lines:
                said = re.fullmatch(r".* -> (.*): \d+ rows", line)
                if said:
                    reports.append((when, os.path.relpath(said.group(1), mounted)))
            if len(reports) != FOLDERS * FILES + MENU_FILES:
                raise RuntimeError(f"{program} reported {len(reports)} outputs, not "
                                   f"{FOLDERS * FILES + MENU_FILES}: " + "\n".join(l for _, l in lines))
            with open(run_log, "rb") as log:
                final_log = log.read()
        finally:
            disk.release()  # unmounted (flushed), detached, the log complete
            if os.environ.get("KEEP_LOG"):
                shutil.copy(log_path, os.path.join(os.environ["KEEP_LOG"], f"{case}-{program}.log"))
        timings["run"] = time.monotonic() - clock
        clock = time.monotonic()

        records, data = read_log(log_path)
        names = list(files)
        failed, log_failed, count = [], [], 0
        for description, image_files, said_before in crash_images(
                records, data, names, started, images, seed=f"{case} {program}"):
            count += 1
            attached = Resources()
            try:
                loops = {name: attach(path) for name, path in image_files.items()}
                for device in loops.values():
                    attached.add(lambda device=device: detach(device))
                try:
                    mount(loops["disk"], mounted, fstype, options.format(journal=loops.get("journal", "")),
                          attached)
                except RuntimeError as error:
                    failed.append((description, [f"does not mount: {error}"]))
                    continue
                try:
                    problems, log_problems = check_image(
                        mounted, [(name, reference, earlier) for name, _, reference, earlier in trees],
                        reports, said_before, final_log)
                except OSError as error:  # a file system that finds itself corrupt
                    problems, log_problems = [f"cannot be read: {error}"], []
                if problems:
                    failed.append((description, problems))
                if log_problems:
                    log_failed.append((description, log_problems))
            finally:
                attached.release()
                if fstype == "btrfs":  # its copies share one identity
                    run("btrfs", "device", "scan", "--forget", check=False)
                for path in image_files.values():
                    os.remove(path)
        timings["images"] = time.monotonic() - clock
        flushes = sum(1 for record in records if record[0] == "F" and record[4] > started)
        writes = sum(1 for record in records if record[0] != "F" and record[4] > started)
        return failed, log_failed, count, timings, f"{writes} writes and {flushes} flushes from the run's start"
    finally:
        outer.release()


def show(failed):
    for description, problems in failed[:4]:
        print(f"  {description}:")
        for problem in problems[:6]:
            print(f"    {problem}")
        if len(problems) > 6:
            print(f"    ... {len(problems) - 6} more")


def main():
    arguments = sys.argv[1:]
    only = None
    if "--only" in arguments:
        at = arguments.index("--only")
        only = arguments[at + 1]
        del arguments[at:at + 2]
    strict_log = "--strict-log" in arguments
    if strict_log:
        arguments.remove("--strict-log")
    if len(arguments) != 5 or arguments[4] not in CASES or only not in (None, "norvane", "control"):
        sys.exit(__doc__)
    *tools, case = arguments
    tools = [os.path.abspath(tool) for tool in tools]  # the menu runs in its folder
    if os.geteuid() != 0:
        print("skipped: needs root to attach loop devices and mount")
        return SKIP
    for needed, why in (("/dev/fuse", "no /dev/fuse: no FUSE here"),
                        ("/dev/loop-control", "no /dev/loop-control: no loop devices here")):
        if not os.path.exists(needed):
            print(f"skipped: {why}")
            return SKIP
    # The mounts in a mount namespace of our own: one that another program
    # makes meanwhile (unshare -m, as other tests do) would hold a copy of
    # each, and keep its file system and loop device alive after our umount.
    if not os.environ.get("BLOCK_CRASH_OWN_MOUNTS"):
        if subprocess.run(["unshare", "-m", "--propagation", "private", "true"],
                          stderr=subprocess.DEVNULL).returncode != 0:
            print("skipped: cannot make a mount namespace (unshare -m)")
            return SKIP
        os.environ["BLOCK_CRASH_OWN_MOUNTS"] = "1"
        os.execvp("unshare", ["unshare", "-m", "--propagation", "private", sys.executable,
                              os.path.abspath(__file__)] + sys.argv[1:])
    fstype = CASES[case][0]
    with open("/proc/filesystems") as known:
        if fstype not in known.read().split():
            print(f"skipped: this kernel has no {fstype}")
            return SKIP
    status = 0
    for program in ("norvane", "control"):
        if only not in (None, program):
            continue
        work = tempfile.mkdtemp(prefix="block-crash-")
        try:
            failed, log_failed, count, timings, traffic = run_case(case, program, tools, work)
        except Skip as reason:
            print(f"skipped: {reason}")
            return SKIP
        finally:
            shutil.rmtree(work, ignore_errors=True)
        print(f"{case}, {program}: {count} crash images, {len(failed)} with wrong outputs, "
              f"{len(log_failed)} with a wrong log; {traffic}; " +
              ", ".join(f"{what} {seconds:.2f} s" for what, seconds in timings.items()))
        show(failed)
        if program == "norvane" and failed:
            print(f"FAILED: {case}: outputs wrong in crash images of norvane's run")
            status = 1
        if program == "norvane" and log_failed:
            show(log_failed)
            if strict_log:
                print(f"FAILED: {case}: the log wrong in crash images of norvane's run")
                status = 1
            else:  # as the manual says of journal_async_commit
                print(f"KNOWN FAULT: {case}: the log wrong in crash images of norvane's run "
                      "(fails the test with --strict-log)")
        if program == "control" and not failed:
            print(f"FAILED: {case}: no crash image shows the control's outputs lost: "
                  "the test cannot see a fault")
            status = 1
    if status == 0:
        print(f"{case}: every output right in every crash image of norvane's run, and the control caught")
    return status


if __name__ == "__main__":
    sys.exit(main())
