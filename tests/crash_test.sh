#!/usr/bin/env bash
# Crashes: the file system of the outputs is shut down without flushing
# anything (FS_IOC_SHUTDOWN, FS_SHUTDOWN_FLAGS_NOLOGFLUSH) while norvane and
# telmora run, a while after they ended, and right after another program's
# fsync. Mounted again, every output name holds its earlier content, nothing,
# or the complete output of a clean run, never an empty, cut or zero-filled
# file, and every output the runs reported converted (its -v line, or its
# folder's line in the --log) is the complete output: a report comes only
# once its output and its name are on disk. Then a -u run leaves every
# output complete. On ext4, ext4 mounted with
# noauto_da_alloc (no flush when a file is renamed over another) and XFS, each
# on a loop device.
#   crash_test.sh NORVANE TELMORA MAKE_SCANS [FILE_SYSTEM...]
# FILE_SYSTEM: ext4, ext4-noauto_da_alloc or xfs, each by default.
# Needs root, e2fsprogs, xfsprogs and python3; skipped where loop devices or
# mounting are not available.
set -euo pipefail
declare -A program_path=([norvane]=$1 [telmora]=$2)
declare -A extension=([norvane]=tif [telmora]=txt)
make_scans=$3
python=/usr/bin/python3
skip_code=77

# Enough files for several commits of a folder (256 outputs at most, every
# half second at least), so that a run is still writing when its first
# outputs get their names.
files=300 rows=120

filesystems=(ext4 ext4-noauto_da_alloc xfs)
(($# <= 3)) || filesystems=("${@:4}")
declare -A make_fs=([ext4]="mkfs.ext4 -q -F" [ext4-noauto_da_alloc]="mkfs.ext4 -q -F"
                    [xfs]="mkfs.xfs -q -f")
declare -A mount_options=([ext4]=defaults [ext4-noauto_da_alloc]=noauto_da_alloc [xfs]=defaults)
for fs in "${filesystems[@]}"; do
    [[ -v make_fs[$fs] ]] || { echo "crash_test.sh: no file system $fs (ext4, ext4-noauto_da_alloc, xfs)"; exit 2; }
done

# during: once the first outputs of a fresh folder are committed, while its
#   run writes the next ones (the other runs anywhere in theirs).
# after: the journal committed, as ext4's 5 s commit does, and no dirty page
#   written: the shutdown flushes the log alone (no waiting for the commit).
# after-fsync: another program's fsync commits the journal, then at once.
moments=(during after after-fsync)

skip() {
    echo "skipped: $*"
    exit $skip_code
}
fail() {
    echo "FAILED: $*"
    exit 1
}
[[ $(id -u) -eq 0 ]] || skip "needs root to attach loop devices and mount"
[[ -e /dev/loop-control ]] || skip "no /dev/loop-control: no loop devices here"
# The mounts in a mount namespace of our own: a namespace that another
# program makes meanwhile (unshare -m, as other tests do) would hold a copy of
# each, and after our umount the loop device stayed busy there ("apparently
# in use by the system" at the next mkfs).
if [[ -z ${CRASH_TEST_OWN_MOUNTS:-} ]]; then
    unshare -m --propagation private true 2>/dev/null || skip "cannot make a mount namespace (unshare -m)"
    CRASH_TEST_OWN_MOUNTS=1 exec unshare -m --propagation private "$0" "$@"
fi
for tool in losetup mount umount mountpoint mkfs.ext4 mkfs.xfs "$python"; do
    command -v "$tool" >/dev/null || fail "$tool is missing (util-linux, e2fsprogs, xfsprogs, python3)"
done

work=$(mktemp -d)
mnt=$work/mnt
loop=
runs=() watcher=  # the programs running in the background
cleanup() {
    for pid in "${runs[@]}" $watcher; do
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
# Sparse: only what is written takes space. 512 MiB gets ext4's usual 4 KiB
# blocks (smaller ones get 1 KiB) and is above XFS's least, 300 MiB.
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

# Shuts the file system mounted at MOUNT down as a crash does: nothing more
# reaches its disk; with --log-flush, once its journal (log) is written. First,
# with --fsync FILE, another program writes and
# fsyncs FILE; with --when NAME..., it says "watching", waits until one of the
# NAMEs exists, and then until its folder has a new temporary file: the
# outputs named are committed and the run goes on. Right before the
# shutdown, each file named in $reports is copied to FILE.before: what the
# runs had said by then (a file system shut down may still answer a flush of
# a change it dropped with success, so what is said after that is no proof).
#   shut_down MOUNT [--fsync FILE | --when NAME... | --log-flush]
shut_down() {
    "$python" - "$@" <<'END'
import fcntl, os, struct, sys, time
FS_IOC_SHUTDOWN = 0x8004587D  # _IOR('X', 125, __u32)
FS_SHUTDOWN_FLAGS_LOGFLUSH, FS_SHUTDOWN_FLAGS_NOLOGFLUSH = 1, 2
mount, option, names = sys.argv[1], sys.argv[2:3], sys.argv[3:]
if option == ["--fsync"]:
    other = os.open(names[0], os.O_CREAT | os.O_WRONLY, 0o644)
    os.write(other, b"x")
    os.fsync(other)
folder = os.open(mount, os.O_RDONLY)
if option == ["--when"]:
    print("watching", flush=True)
    deadline = time.monotonic() + 120
    while not (named := [name for name in names if os.path.lexists(name)]):
        if time.monotonic() > deadline:
            sys.exit(f"none of {names} appeared")
        time.sleep(0.001)
    folder_named = os.path.dirname(named[0])
    temporaries = lambda: {name for name in os.listdir(folder_named) if name.endswith(".tmp")}
    waiting = temporaries()
    deadline = time.monotonic() + 5  # or the run ended with that commit
    while temporaries() <= waiting and time.monotonic() < deadline:
        time.sleep(0.001)
flags = FS_SHUTDOWN_FLAGS_LOGFLUSH if option == ["--log-flush"] else FS_SHUTDOWN_FLAGS_NOLOGFLUSH
for said in os.environ.get("reports", "").split():
    try:
        with open(said, "rb") as source:
            content = source.read()
    except FileNotFoundError:
        content = b""
    with open(said + ".before", "wb") as copy:
        copy.write(content)
fcntl.ioctl(folder, FS_IOC_SHUTDOWN, struct.pack("I", flags))
END
}
expect_shut_down() {
    if touch "$mnt/written-after-shutdown" 2>/dev/null; then
        fail "the file system at $mnt still takes writes after its shutdown"
    fi
}

# Every name of each FOLDER against the reference folders: the scans
# unchanged; each output N.EXT the new output or, after a crash only, the
# earlier one, or missing where there was none, but never so when its path
# is a line of the file REPORTED. Temporary files are counted.
# An EXT of the form EXT:outputs is a folder of outputs alone (-o).
#   check crash|final REPORTED FOLDER EXT NEW_REFERENCE EARLIER_REFERENCE|- ...
check() {
    "$python" - "$files" "$@" <<'END'
import os, re, sys
files, stage, reported_list, args = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4:]
with open(reported_list) as f:
    reported = set(f.read().splitlines())
def content(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None
def describe(data):
    if data is None:
        return "missing"
    if not data:
        return "empty"
    return f"{len(data)} bytes" + (", all zero" if data.count(0) == len(data) else "")
wrong = 0
for at in range(0, len(args), 4):
    folder, ext, new_ref, earlier_ref = args[at:at + 4]
    ext, _, outputs_alone = ext.partition(":")
    files = sum(1 for name in os.listdir(new_ref) if name.endswith(".bin"))
    counts = {"new": 0, "earlier": 0, "missing": 0, "reported": 0}
    problems = []
    inputs = [] if outputs_alone else ["scaninfo.dat"] + [f"{n}.bin" for n in range(files)]
    for name in inputs:
        if content(os.path.join(folder, name)) != content(os.path.join(new_ref, name)):
            problems.append(f"{name}: the scan changed")
    outputs = [f"{n}.{ext}" for n in range(files)]
    for name in outputs:
        path = os.path.join(folder, name)
        data = content(path)
        new = content(os.path.join(new_ref, name))
        earlier = content(os.path.join(earlier_ref, name)) if earlier_ref != "-" else None
        counts["reported"] += path in reported
        if data == new:
            counts["new"] += 1
        elif path in reported:
            problems.append(f"{name}: {describe(data)}" +
                            (", the earlier output" if data == earlier and data is not None else "") +
                            f", though reported converted ({len(new)} bytes)")
        elif stage == "crash" and data == earlier:
            counts["earlier" if earlier is not None else "missing"] += 1
        else:
            allowed = ("the new output" if stage == "final" else
                       "the new output or the earlier one" if earlier is not None else
                       "the new output or nothing")
            problems.append(f"{name}: {describe(data)}, not {allowed} ({len(new)} bytes)")
    # An output folder the search had yet to reach at the crash is not there.
    names = set(os.listdir(folder)) if os.path.isdir(folder) or not outputs_alone else set()
    temporary = re.compile(r"\.\d+\." + ext + r"\..+\.tmp")
    leftovers = {name for name in names if temporary.fullmatch(name)}
    problems += [f"{name}: unexpected" for name in sorted(names - set(inputs) - set(outputs) - leftovers)]
    print(f"  {stage}: {os.path.relpath(folder, os.path.dirname(args[0]))}: " +
          ", ".join(f"{count} {kind}" for kind, count in counts.items() if count) +
          (f"; {len(leftovers)} temporary files left" if leftovers else "") +
          ("" if not problems else f"; {len(problems)} WRONG:"))
    for problem in problems[:10]:
        print(f"    {problem}")
    if len(problems) > 10:
        print(f"    ... {len(problems) - 10} more")
    wrong += bool(problems)
sys.exit(1 if wrong else 0)
END
}

# The scans, and other scans of the same sizes for the earlier outputs: the
# generator's next ones.
"$make_scans" "$work/scans" $files $rows
"$make_scans" "$work/more-scans" $((2 * files)) $rows
"$python" - "$work/more-scans" "$work/earlier-scans" $files <<'END'
import os, sys
more, earlier, files = sys.argv[1], sys.argv[2], int(sys.argv[3])
os.mkdir(earlier)
os.rename(os.path.join(more, "scaninfo.dat"), os.path.join(earlier, "scaninfo.dat"))
for n in range(files):
    os.rename(os.path.join(more, f"{files + n}.bin"), os.path.join(earlier, f"{n}.bin"))
END
rm -rf "$work/more-scans"

# A tree of three scan folders, for -r and -o runs whose batches span folders.
"$make_scans" "$work/few-scans" $((files / 6)) $rows

# What clean runs write.
for program in norvane telmora; do
    for scans in scans earlier-scans few-scans; do
        cp -r "$work/$scans" "$work/reference-$program-$scans"
        "${program_path[$program]}" "$work/reference-$program-$scans" >/dev/null
    done
done

failures=0
for fs in "${filesystems[@]}"; do
    for moment in "${moments[@]}"; do
        echo "$fs, shut down $moment the runs:"
        make_fs "$fs"
        mount_fs "$fs"
        # Fresh folders, and folders whose earlier outputs are complete and on
        # disk before their scans are replaced.
        folders=() checks=()
        for program in norvane telmora; do
            cp -r "$work/scans" "$mnt/$program-fresh"
            cp -r "$work/earlier-scans" "$mnt/$program-replacing"
            "${program_path[$program]}" "$mnt/$program-replacing" >/dev/null
            cp "$work/scans"/* "$mnt/$program-replacing/"
            folders+=("$program-fresh" "$program-replacing" "$program-tree" "$program-out")
            reference=$work/reference-$program
            checks+=("$mnt/$program-fresh" "${extension[$program]}" "$reference-scans" -
                     "$mnt/$program-replacing" "${extension[$program]}" "$reference-scans"
                     "$reference-earlier-scans")
            mkdir "$mnt/$program-tree" "$mnt/$program-out"
            for sub in x1 x2 x3; do
                cp -r "$work/few-scans" "$mnt/$program-tree/$sub"
                checks+=("$mnt/$program-tree/$sub" "${extension[$program]}" "$reference-few-scans" -
                         "$mnt/$program-out/$sub" "${extension[$program]}:outputs"
                         "$reference-few-scans" -)
            done
        done
        # A folder's run: the folder alone, or a tree searched (-r) by 4
        # workers, or a tree searched into an output folder (-o) by one.
        arguments_of() {
            case $1 in
                *-tree) echo "-j 4 -r $mnt/$1" ;;
                *-out) echo "-j 1 -r -o $mnt/$1 $mnt/${1%-out}-tree" ;;
                *) echo "$mnt/$1" ;;
            esac
        }
        # What the runs reported converted before the shutdown, an output
        # path a line, from their -v lines and their logs (a folder's line
        # there stands for each of its outputs, in its output folder).
        reported_by_runs() {
            for folder in "${folders[@]}"; do
                sed -n 's/^.* -> \(.*\): [0-9]* rows$/\1/p' "$work/$folder.log.before"
                program=${folder%%-*}
                while IFS=$'\t' read -r state _ _ scans; do
                    [[ $state == ok ]] || continue
                    outputs=$scans
                    if [[ $folder == *-out ]]; then
                        outputs=$mnt/$folder/${scans#"$mnt/${folder%-out}-tree/"}
                    fi
                    for bin in "$scans"/*.bin; do
                        bin=${bin##*/}
                        echo "$outputs/${bin%.bin}.${extension[$program]}"
                    done
                done <"$work/$folder.runs.before"
            done
        }
        sync -f "$mnt"
        # What the runs say, for the shutdown to keep as it was then: nothing
        # yet, also for a run that starts after it.
        reports=
        for folder in "${folders[@]}"; do
            rm -f "$work/$folder.log" "$work/$folder.runs"
            reports+=" $work/$folder.log $work/$folder.runs"
        done
        export reports

        if [[ $moment == during ]]; then
            # Watching before the runs start: they may be quick.
            exec {watching}< <(shut_down "$mnt" --when "$mnt/norvane-fresh/0.tif" "$mnt/telmora-fresh/0.txt")
            watcher=$!
            read -r -u "$watching" _ || fail "no watcher for the outputs"
        fi
        runs=()
        for folder in "${folders[@]}"; do
            program=${folder%%-*}
            # shellcheck disable=SC2046 # no spaces in these paths
            "${program_path[$program]}" -v --log="$work/$folder.runs" $(arguments_of "$folder") \
                >"$work/$folder.log" 2>&1 &
            runs+=($!)
        done
        if [[ $moment == during ]]; then
            wait "$watcher" || fail "the shutdown during the runs failed"
            watcher=
            exec {watching}<&-
        fi
        statuses=()
        for pid in "${runs[@]}"; do
            status=0
            wait "$pid" || status=$?
            statuses+=("$status")
        done
        runs=()
        if [[ $moment == during ]]; then
            echo "  runs ended with ${statuses[*]} (1: cut short by the shutdown)"
        else
            for i in "${!folders[@]}"; do
                if [[ ${statuses[i]} -ne 0 ]]; then
                    cat "$work/${folders[i]}.log"
                    fail "${folders[i]}: the run ended with ${statuses[i]}"
                fi
            done
            if [[ $moment == after ]]; then
                shut_down "$mnt" --log-flush
            else
                shut_down "$mnt" --fsync "$mnt/other"
            fi
        fi
        expect_shut_down
        umount "$mnt"
        mount_fs "$fs"

        reported_by_runs >"$work/reported"
        check crash "$work/reported" "${checks[@]}" || failures=$((failures + 1))
        for folder in "${folders[@]}"; do
            program=${folder%%-*}
            # shellcheck disable=SC2046
            if ! "${program_path[$program]}" -u $(arguments_of "$folder") >"$work/$folder.log" 2>&1; then
                cat "$work/$folder.log"
                echo "  the -u run in $folder failed"
                failures=$((failures + 1))
            fi
        done
        check final "$work/reported" "${checks[@]}" || failures=$((failures + 1))
        umount "$mnt"
    done
done
[[ $failures -eq 0 ]] || fail "$failures crashes left wrong outputs"
echo "every output name right after every crash"
