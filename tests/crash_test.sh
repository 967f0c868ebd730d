#!/usr/bin/env bash
# Crashes: the file system of the outputs is shut down without flushing
# anything (FS_IOC_SHUTDOWN, FS_SHUTDOWN_FLAGS_NOLOGFLUSH) while norvane and
# telmora run, a while after they ended, and right after another program's
# fsync. Mounted again, every output name holds its earlier content, nothing,
# or the complete output of a clean run, never an empty, cut or zero-filled
# file; then a -u run leaves every output complete. On ext4, ext4 mounted with
# noauto_da_alloc (no flush when a file is renamed over another) and XFS, each
# on a loop device.
#   crash_test.sh NORVANE TELMORA MAKE_SCANS
# Needs root, e2fsprogs, xfsprogs and python3; skipped where loop devices or
# mounting are not available.
set -euo pipefail
declare -A program_path=([norvane]=$1 [telmora]=$2)
declare -A extension=([norvane]=tif [telmora]=txt)
make_scans=$3
python=/usr/bin/python3
skip_code=77

# Enough files for three commits of a folder (256 outputs each at most), so
# that a run is still writing when its first outputs get their names.
files=600 rows=40

# name: mkfs command, mount options
filesystems=(ext4 ext4-noauto_da_alloc xfs)
declare -A make_fs=([ext4]="mkfs.ext4 -q -F" [ext4-noauto_da_alloc]="mkfs.ext4 -q -F"
                    [xfs]="mkfs.xfs -q -f")
declare -A mount_options=([ext4]=defaults [ext4-noauto_da_alloc]=noauto_da_alloc [xfs]=defaults)

# during: when the first output of a fresh folder has its name.
# after: past ext4's 5 s journal commit, well before dirty pages are 30 s old.
# after-fsync: another program's fsync commits the journal, then at once.
moments=(during after after-fsync)

skip() {
    echo "skipped: $*"
    exit $skip_code
}
[[ $(id -u) -eq 0 ]] || skip "needs root to attach loop devices and mount"
[[ -e /dev/loop-control ]] || skip "no /dev/loop-control: no loop devices here"
for tool in losetup mount umount mountpoint mkfs.ext4 mkfs.xfs "$python"; do
    command -v "$tool" >/dev/null || { echo "$tool is missing (util-linux, e2fsprogs, xfsprogs, python3)"; exit 1; }
done

work=$(mktemp -d)
mnt=$work/mnt
loop=
runs=()  # the programs running in the background
cleanup() {
    for pid in "${runs[@]}"; do
        kill -KILL "$pid" 2>/dev/null || true
    done
    wait
    if mountpoint -q "$mnt"; then
        umount "$mnt" || umount -l "$mnt" || true
    fi
    if [[ -n $loop ]]; then
        losetup -d "$loop" || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

mkdir "$mnt"
# Sparse: only what is written takes space. 512 MiB: ext4's usual 4 KiB
# blocks (smaller ones get 1 KiB), and XFS's 300 MiB least.
truncate -s 512M "$work/image"
if ! attached=$(losetup --find --show "$work/image" 2>&1); then
    skip "cannot attach a loop device: $attached"
fi
loop=$attached

make_fs() { ${make_fs[$1]} "$loop" >/dev/null; }
mount_fs() { mount -o "${mount_options[$1]}" "$loop" "$mnt"; }

for fs in "${filesystems[@]}"; do
    make_fs "$fs"
    error=$(mount_fs "$fs" 2>&1) || skip "cannot mount $fs on a loop device: $error"
    umount "$mnt"
done

fail() {
    echo "FAILED: $*"
    exit 1
}

# Shuts the file system of PATH down as a crash does: nothing more reaches the
# disk. With FSYNC_FILE, first writes and fsyncs it, as another program would.
shutdown_fs() {
    "$python" - "$@" <<'EOF'
import fcntl, os, struct, sys
FS_IOC_SHUTDOWN = 0x8004587D  # _IOR('X', 125, __u32)
FS_SHUTDOWN_FLAGS_NOLOGFLUSH = 2
if len(sys.argv) > 2:
    other = os.open(sys.argv[2], os.O_CREAT | os.O_WRONLY, 0o644)
    os.write(other, b"x")
    os.fsync(other)
folder = os.open(sys.argv[1], os.O_RDONLY)
fcntl.ioctl(folder, FS_IOC_SHUTDOWN, struct.pack("I", FS_SHUTDOWN_FLAGS_NOLOGFLUSH))
EOF
    if touch "$1/written-after-shutdown" 2>/dev/null; then
        fail "the file system at $1 still takes writes after its shutdown"
    fi
}

# Every name of FOLDER against the reference folders: the scans unchanged,
# each output N.EXT the new output, or (after a crash only) its earlier
# content, or missing where there was none; temporary files only counted.
#   check FOLDER EXT NEW_REFERENCE EARLIER_REFERENCE|- crash|final
check() {
    "$python" - "$files" "$@" <<'EOF'
import os, re, sys
files, folder, ext, new_ref, earlier_ref, stage = sys.argv[1:]
files = int(files)
def content(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None
def describe(data):
    if not data:
        return "empty"
    zeros = " all zero" if data.count(0) == len(data) else ""
    return f"{len(data)} bytes{zeros}"
temporary = re.compile(r"\.\d+\." + ext + r"\..+\.tmp")
counts = {"new": 0, "earlier": 0, "missing": 0}
problems = []
names = set(os.listdir(folder))
inputs = ["scaninfo.dat"] + [f"{n}.bin" for n in range(files)]
for name in inputs:
    if content(os.path.join(folder, name)) != content(os.path.join(new_ref, name)):
        problems.append(f"{name}: the scan changed")
outputs = [f"{n}.{ext}" for n in range(files)]
for name in outputs:
    data = content(os.path.join(folder, name))
    new = content(os.path.join(new_ref, name))
    earlier = content(os.path.join(earlier_ref, name)) if earlier_ref != "-" else None
    if data == new:
        counts["new"] += 1
    elif stage == "crash" and earlier is not None and data == earlier:
        counts["earlier"] += 1
    elif stage == "crash" and earlier is None and data is None:
        counts["missing"] += 1
    else:
        expected = "the new output" if stage == "final" else "the new output, or the earlier one" if earlier else "the new output, or nothing"
        problems.append(f"{name}: {'missing' if data is None else describe(data)}, not {expected} ({len(new)} bytes)")
leftovers = sorted(n for n in names if temporary.fullmatch(n))
strays = sorted(names - set(inputs) - set(outputs) - set(leftovers))
problems += [f"{name}: unexpected" for name in strays]
print(f"  {stage}: {folder}: " + ", ".join(f"{v} {k}" for k, v in counts.items() if v) +
      (f"; {len(leftovers)} temporary files left" if leftovers else ""))
for problem in problems[:20]:
    print(f"    {problem}")
if len(problems) > 20:
    print(f"    ... {len(problems) - 20} more")
sys.exit(1 if problems else 0)
EOF
}

# The scans, and other scans of the same size for the earlier outputs: a
# second half from the same generator.
"$make_scans" "$work/scans" $files $rows
"$make_scans" "$work/all-scans" $((2 * files)) $rows
mkdir "$work/earlier-scans"
cp "$work/all-scans/scaninfo.dat" "$work/earlier-scans/"
for ((n = 0; n < files; n++)); do
    mv "$work/all-scans/$((files + n)).bin" "$work/earlier-scans/$n.bin"
done
rm -rf "$work/all-scans"

# What clean runs write.
for program in norvane telmora; do
    for scans in scans earlier-scans; do
        cp -r "$work/$scans" "$work/reference-$program-$scans"
        "${program_path[$program]}" "$work/reference-$program-$scans" >/dev/null
    done
done

# Waits for the background runs, their exit statuses into `statuses`.
wait_runs() {
    for pid in "${runs[@]}"; do
        status=0
        wait "$pid" || status=$?
        statuses+=("$status")
    done
    runs=()
}
running_runs() {
    local count=0 pid
    for pid in "${runs[@]}"; do
        if kill -0 "$pid" 2>/dev/null; then count=$((count + 1)); fi
    done
    echo $count
}

failures=0
for fs in "${filesystems[@]}"; do
    for moment in "${moments[@]}"; do
        echo "$fs, shut down $moment the runs:"
        make_fs "$fs"
        mount_fs "$fs"
        # Fresh folders, and folders whose earlier outputs are complete and on
        # disk before their scans are replaced.
        folders=()
        for program in norvane telmora; do
            cp -r "$work/scans" "$mnt/$program-fresh"
            cp -r "$work/earlier-scans" "$mnt/$program-replacing"
            "${program_path[$program]}" "$mnt/$program-replacing" >/dev/null
            cp "$work/scans"/* "$mnt/$program-replacing/"
            folders+=("$program-fresh" "$program-replacing")
        done
        sync -f "$mnt"

        runs=()
        for folder in "${folders[@]}"; do
            program=${folder%%-*}
            "${program_path[$program]}" "$mnt/$folder" >"$work/$folder.log" 2>&1 &
            runs+=($!)
        done
        statuses=()
        case $moment in
            during)
                until [[ -e $mnt/norvane-fresh/0.tif || -e $mnt/telmora-fresh/0.txt ]]; do
                    [[ $(running_runs) -gt 0 ]] || fail "the runs ended without an output"
                    sleep 0.005
                done
                running=$(running_runs)
                shutdown_fs "$mnt"
                wait_runs
                echo "  shut down with $running of ${#folders[@]} runs still converting; exit statuses ${statuses[*]}"
                ;;
            after | after-fsync)
                wait_runs
                for i in "${!folders[@]}"; do
                    if [[ ${statuses[i]} -ne 0 ]]; then
                        cat "$work/${folders[i]}.log"
                        fail "${folders[i]}: the run ended with status ${statuses[i]}"
                    fi
                done
                if [[ $moment == after ]]; then
                    sleep 6
                    shutdown_fs "$mnt"
                else
                    shutdown_fs "$mnt" "$mnt/other"
                fi
                ;;
        esac
        umount "$mnt"
        mount_fs "$fs"

        for folder in "${folders[@]}"; do
            program=${folder%%-*}
            earlier=-
            [[ $folder == *-replacing ]] && earlier=$work/reference-$program-earlier-scans
            check "$mnt/$folder" "${extension[$program]}" "$work/reference-$program-scans" "$earlier" crash ||
                failures=$((failures + 1))
            if ! "${program_path[$program]}" -u "$mnt/$folder" >"$work/$folder.log" 2>&1; then
                cat "$work/$folder.log"
                echo "    the -u run failed"
                failures=$((failures + 1))
            fi
            check "$mnt/$folder" "${extension[$program]}" "$work/reference-$program-scans" - final ||
                failures=$((failures + 1))
        done
        umount "$mnt"
    done
done
[[ $failures -eq 0 ]] || fail "$failures wrong folders"
echo "every output name right after every crash"
