#!/bin/sh
# One summary for all the tasks of a conversion of an archive
# (convert-archive.sbatch), submitted with the id JOB of that job array to
# run once every task has ended, whatever their status:
#
#   sbatch --dependency=afterany:JOB report-archive.sbatch LOGDIR
#
# it reads every LOGDIR/*.log and prints, to its output file
# (slurm-JOBID.out by default):
#
#   65 folders, 230 files (12 converted, 218 up to date), 0 with warnings, 1 failed now
#   failed now: /data/scans/east/day-07
#
# Each folder counts once, by its latest line: a folder that failed and was
# mended since counts as it is now. "warning" lines (a folder converted with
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
# The log files named: a folder stands for its *.log.
for log in "$@"; do
    shift
    if [ -d "$log" ]; then
        for file in "$log"/*.log; do
            [ -e "$file" ] && set -- "$@" "$file"
        done
    elif [ -e "$log" ]; then
        set -- "$@" "$log"
    else
        echo "$0: $log: No such file or directory" >&2
        exit 1
    fi
done
[ $# -ge 1 ] || { echo "$0: no logs (*.log) found" >&2; exit 1; }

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
