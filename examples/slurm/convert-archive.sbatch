#!/bin/sh
# Converts a scan archive on a Slurm cluster as a job array of N tasks: each
# task converts its share of the folders at or below ARCHIVE that hold
# scaninfo.dat, updating only what is missing or stale:
#
#   sbatch --array=1-N convert-archive.sbatch ARCHIVE LOGDIR N [OUTDIR]
#
#   norvane -r -u --shard=K/N -j CPUS --log=LOGDIR/task-K.log \
#           --report=LOGDIR/task-K.jsonl [-o OUTDIR] ARCHIVE
#
# is what task K runs. Without OUTDIR the outputs go beside the scans; with
# it, into the same subfolders of OUTDIR (made if missing). ARCHIVE, LOGDIR
# and OUTDIR must be on storage that every node sees; relative paths are
# taken from the folder sbatch was run in. Every task must be given the same
# ARCHIVE, mounted at the same path on every node: a folder's shard follows
# from the real path of ARCHIVE (however it is spelt) and the folder's path
# below it.
#
# LOGDIR/task-K.log gets one line per folder as it ends, tab separated:
# "ok" or "failed", files converted, files up to date, the folder; and
# LOGDIR/task-K.jsonl the task's report (docs/report.md): each folder by its
# real path, each scan file, every warning and failure with its reason. A task
# whose folders all converted exits 0, one with a failed folder 1 (its
# output file, slurm-JOBID_K.out by default, has the errors). Mend the folder
# and run only that task again, with the same N:
#
#   grep -h '^failed' LOGDIR/task-*.log
#   sbatch --array=K convert-archive.sbatch ARCHIVE LOGDIR N [OUTDIR]
#
# N is given on the command line because a task submitted alone sees
# SLURM_ARRAY_TASK_COUNT=1. Rerunning the whole array converts only what is
# new or changed, so it is also the nightly job. Add your site's --time,
# --partition or --account options to sbatch's command line.
#
# SCAN_CONVERTER names the program (default norvane; telmora writes tables),
# a path or a name on PATH; sbatch passes it on from your environment:
#
#   SCAN_CONVERTER=telmora sbatch --array=1-8 convert-archive.sbatch /data/scans logs 8 /data/tables
#
# Each task converts with the processors Slurm gives it (-j follows
# SLURM_CPUS_PER_TASK): sbatch --cpus-per-task=8 ... gives each task 8.
#SBATCH --job-name=convert-archive
#SBATCH --ntasks=1
#SBATCH --cpus-per-task=1

usage() {
    echo "usage: sbatch --array=1-N $0 ARCHIVE LOGDIR N [OUTDIR]" >&2
    exit 2
}

[ $# -eq 3 ] || [ $# -eq 4 ] || usage
archive=$1 logdir=$2 shards=$3 outdir=${4-}
case $shards in
    '' | *[!0-9]* | 0*) echo "$0: N must be a positive number, not '$shards'" >&2; usage ;;
esac
task=${SLURM_ARRAY_TASK_ID-}
if [ -z "$task" ]; then
    echo "$0: not a task of a job array (no SLURM_ARRAY_TASK_ID): submit it with sbatch --array=1-$shards" >&2
    exit 2
fi
if [ "$task" -lt 1 ] || [ "$task" -gt "$shards" ]; then
    echo "$0: array task $task is not within 1-$shards: submit with --array=1-$shards or a part of it" >&2
    exit 2
fi
[ -n "$archive" ] || { echo "$0: ARCHIVE is empty" >&2; usage; }

mkdir -p -- "$logdir" || exit 1
# The task's processors convert its folders side by side (-j).
set -- -r -u --shard="$task/$shards" -j "${SLURM_CPUS_PER_TASK:-1}" --log="$logdir/task-$task.log" \
    --report="$logdir/task-$task.jsonl"
if [ -n "$outdir" ]; then
    mkdir -p -- "$outdir" || exit 1
    set -- "$@" -o "$outdir"
fi
exec "${SCAN_CONVERTER:-norvane}" "$@" -- "$archive"
