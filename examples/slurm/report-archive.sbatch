#!/bin/sh
# One summary for all the tasks of a conversion of an archive
# (convert-archive.sbatch), submitted with the id JOB of that job array to
# run once every task has ended, whatever their status:
#
#   sbatch --dependency=afterany:JOB report-archive.sbatch LOGDIR
#
# it reads every LOGDIR/*.jsonl report (--report; or, where a folder holds
# none, every LOGDIR/*.log) and prints, to its output file (slurm-JOBID.out
# by default):
#
#   65 folders, 230 files (12 converted, 218 up to date), 0 with warnings, 1 failed now
#   failed now: /data/scans/east/day-07
#
# Each folder counts once, by its latest line: a folder that failed and was
# mended since counts as it is now. From the reports, a folder is its real
# path, however a task spelt the archive (scans, $PWD/scans, a link to it),
# and the summary warns, naming both, when tasks saw the archive at
# different real paths (another mount): their folders cannot be matched. The
# reports are read with python3. "warning" lines (a folder converted with
# a warning) are listed as "warning: FOLDER". The job ends with status 1
# when a folder failed now, 0 otherwise.
#
# The folders to look at again, one a line, are also a command of their own,
# over any logs (files, or folders of *.log), here or on another machine:
#
#   sh report-archive.sbatch -l LOGDIR other.log | norvane -r -u --files-from=-
#
# lists each folder whose latest line is "failed" or "warning", in the order
# the logs first name them. Logs copied from Windows (CR LF line ends) read
# the same.
#
#SBATCH --job-name=report-archive
#SBATCH --ntasks=1
#SBATCH --cpus-per-task=1

usage() {
    echo "usage: sbatch $0 LOGDIR...  or  sh $0 -l LOG..." >&2
    exit 2
}

list=false
if [ "${1-}" = -l ]; then
    list=true
    shift
fi
[ $# -ge 1 ] || usage
# The log files named: a folder stands for its *.jsonl reports, or its
# *.log where it has none (-l reads the logs).
reports=false
for log in "$@"; do
    shift
    if [ -d "$log" ]; then
        found=false
        if ! $list; then
            for file in "$log"/*.jsonl; do
                [ -e "$file" ] && set -- "$@" "$file" && found=true && reports=true
            done
        fi
        if ! $found; then
            for file in "$log"/*.log; do
                [ -e "$file" ] && set -- "$@" "$file"
            done
        fi
    elif [ -e "$log" ]; then
        set -- "$@" "$log"
        case $log in *.jsonl) reports=true ;; esac
    else
        echo "$0: $log: No such file or directory" >&2
        exit 1
    fi
done
[ $# -ge 1 ] || { echo "$0: no logs (*.log) found" >&2; exit 1; }

if $reports; then
    # Each folder by its real path (as given where it has none), by its
    # latest line; a cut last line of a killed task is skipped.
    exec python3 - "$@" <<'EOF'
import json
import sys

state, counts, order, archives = {}, {}, [], {}
for name in sys.argv[1:]:
    if not name.endswith(".jsonl"):
        continue  # a log beside reports: they say the same
    with open(name, "rb") as report:
        for line in report:
            if not line.endswith(b"\n"):
                break  # cut by a kill or a crash: never written whole
            o = json.loads(line)
            if o["type"] == "run":
                for operand in o["operands"]:
                    seen = operand["real_path"] or operand["path"]
                    archives.setdefault(seen, name)
            if o["type"] != "folder":
                continue
            folder = o["path"] or o["given"]
            if folder not in state:
                order.append(folder)
            state[folder] = o["state"]
            counts[folder] = (o["converted"], o["up_to_date"])
if len(archives) > 1:
    seen = [f"{path} ({name})" for path, name in archives.items()]
    print("warning: the tasks saw the archive at different paths, whose folders cannot be "
          "matched: " + " and ".join(seen))
files = sum(sum(counts[f]) for f in order)
new = sum(counts[f][0] for f in order)
warnings = sum(state[f] == "warning" for f in order)
failed = sum(state[f] == "failed" for f in order)
plural = lambda n: "" if n == 1 else "s"
print(f"{len(order)} folder{plural(len(order))}, {files} file{plural(files)} ({new} converted, "
      f"{files - new} up to date), {warnings} with warnings, {failed} failed now")
for f in order:
    if state[f] != "ok":
        print(("failed now: " if state[f] == "failed" else "warning: ") + f)
sys.exit(1 if failed else 0)
EOF
fi

# The latest line of each folder ($4), in the order folders first appear.
exec awk -F'\t' -v list="$list" '
    { sub(/\r$/, "") }
    NF < 4 { next }
    !($4 in state) { order[++folders] = $4 }
    { state[$4] = $1; converted[$4] = $2; up_to_date[$4] = $3 }
    END {
        for (i = 1; i <= folders; ++i) {
            f = order[i]
            again = state[f] == "failed" || state[f] == "warning"
            if (list == "true") {
                if (again) print f
                continue
            }
            done_files += converted[f] + up_to_date[f]
            new_files += converted[f]
            warnings += state[f] == "warning"
            failed += state[f] == "failed"
        }
        if (list == "true") exit 0
        printf "%d folder%s, %d file%s (%d converted, %d up to date), %d with warnings, %d failed now\n",
               folders, folders == 1 ? "" : "s", done_files, done_files == 1 ? "" : "s",
               new_files, done_files - new_files, warnings, failed
        for (i = 1; i <= folders; ++i) {
            f = order[i]
            if (state[f] == "failed") print "failed now: " f
            else if (state[f] == "warning") print "warning: " f
        }
        exit (failed > 0)
    }' "$@"
