#!/usr/bin/env bash
# The job array of examples/slurm/convert-archive.sbatch on a one-node Slurm
# cluster that this test starts and stops itself: munged, slurmctld and slurmd
# as root, on the loopback only, every file of theirs in a temporary folder
# (no systemd, no accounting, nothing of /etc/slurm or /etc/munge used).
#
# An archive of 65 scan folders, nested and of different sizes, one of them
# with a cut scan file, is converted by an array of 4 tasks:
#   - the outputs are byte for byte those of one plain "norvane -r" run over a
#     copy of the archive;
#   - the --log lines of the tasks name every folder exactly once; only the
#     task with the broken folder fails (status 1, its line "failed" and that
#     folder, its output file the error and the summary);
#   - with the folder mended, that task alone submitted again (same N)
#     converts just the files missing there;
#   - the whole array again rewrites nothing (inodes and times unchanged);
#   - with OUTDIR, the tasks write the mirrored tree that "norvane -r -o" does;
#   - the report job of examples/slurm, submitted with the array to run after
#     it (afterany), prints one summary of all the tasks' reports (each
#     folder by its real path): the folders,
#     the files, the folder that failed now (status 1), and once it is mended
#     none (status 0); its list of folders to look at again reads every log
#     given, a copy with Windows line ends too, by each folder's latest line.
# The daemons are stopped by their process ids at the end, also when a check
# fails, and nothing the cluster started is left running.
#
#   slurm_test.sh NORVANE MAKE_SCANS ARRAY_SCRIPT
# Needs root and Debian's slurmctld, slurmd, slurm-client and munge; skipped
# (status 77) without them.
set -euo pipefail
skip_code=77
shards=4
PATH=$PATH:/usr/sbin:/sbin  # the daemons, where PATH lacks them

skip() {
    echo "skipped: $*"
    exit $skip_code
}
fail() {
    echo "FAILED: $*"
    exit 1
}

[[ $# -eq 3 ]] || { echo "usage: $0 NORVANE MAKE_SCANS ARRAY_SCRIPT" >&2; exit 2; }
[[ $(id -u) -eq 0 ]] || skip "needs root to run the Slurm and munge daemons"
missing=()
for tool in munged munge slurmctld slurmd sbatch squeue sinfo scontrol scancel; do
    command -v "$tool" >/dev/null || missing+=("$tool")
done
((${#missing[@]} == 0)) ||
    skip "no ${missing[*]}: needs the Debian packages slurmctld slurmd slurm-client munge"
# Each daemon in a namespace of its own whose host name is localhost: Slurm
# 24.11 (Debian 13) binds its listening socket to the address its host name
# resolves to, and the machine's name may resolve to a network address, or to
# none.
as_localhost=(unshare --uts sh -c 'echo localhost >/proc/sys/kernel/hostname && exec "$@"' sh)
if ! error=$("${as_localhost[@]}" true 2>&1); then
    # Where no namespace can be made, the host name must do.
    host=$(uname -n)
    getent ahostsv4 "$host" | awk 'NR == 1 { loopback = $1 ~ /^127\./ } END { exit !loopback }' ||
        skip "cannot give the daemons the host name localhost ($error), and $host does not resolve to a loopback address"
    as_localhost=()
fi
norvane=$(realpath "$1")
make_scans=$(realpath "$2")
script=$(realpath "$3")
report_script=$(dirname "$script")/report-archive.sbatch
[[ -f $report_script ]] || fail "no $report_script beside $script"

work=$(mktemp -d)
chmod 0755 "$work"  # the munge socket's folder and those above it: open to all
cluster=$work/cluster
conf=$cluster/slurm.conf
munged_pid='' slurmctld_pid='' slurmd_pid=''
jobs=()  # submitted, to cancel if the test ends early

slurm() { SLURM_CONF=$conf "$@"; }  # a Slurm command of this cluster

# stop PID NAME: a daemon that this shell started, if it still runs:
# SIGTERM, then SIGKILL after 15 s; reaped.
stop() {
    local pid=$1 waited=0 state
    # Still this shell's child (not a process that got the number since).
    [[ $(awk '{ print $4 }' "/proc/$pid/stat" 2>/dev/null) == "$$" ]] || { wait "$pid" 2>/dev/null || true; return 0; }
    kill -TERM "$pid" 2>/dev/null || return 0
    while state=$(awk '{ print $3 }' "/proc/$pid/stat" 2>/dev/null) && [[ $state != Z ]]; do
        if ((waited == 150)); then
            echo "$2 ($pid) ignored SIGTERM for 15 s: killed"
            kill -KILL "$pid" 2>/dev/null || true
        fi
        sleep 0.1
        waited=$((waited + 1))
    done
    wait "$pid" 2>/dev/null || true
}
# The processes that the cluster started and that outlived it: slurmd's
# slurmstepd and the jobs, which carry this cluster's SLURM_CONF.
leftovers() {
    grep -lxzF "SLURM_CONF=$conf" /proc/[0-9]*/environ 2>/dev/null | sed 's|^/proc/\([0-9]*\)/environ$|\1|' || true
}
cleanup() {
    local status=$? pids
    set +e
    trap - EXIT INT TERM HUP
    if [[ -n $slurmctld_pid ]] && ((${#jobs[@]} > 0)); then
        slurm scancel "${jobs[@]}" 2>/dev/null
    fi
    [[ -z $slurmd_pid ]] || stop "$slurmd_pid" slurmd
    [[ -z $slurmctld_pid ]] || stop "$slurmctld_pid" slurmctld
    [[ -z $munged_pid ]] || stop "$munged_pid" munged
    pids=$(leftovers)
    if [[ -n $pids ]]; then
        echo "left running by the cluster, killed:" $pids
        kill -KILL $pids 2>/dev/null
        status=1
    fi
    rm -rf "$work"
    exit "$status"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

# Shows the end of the daemons' logs, then fails.
fail_cluster() {
    local log
    for log in "$cluster"/*.log "$cluster"/*.out; do
        [[ -s $log ]] || continue
        echo "--- last lines of $log"
        tail -n 15 "$log"
    done
    fail "$@"
}

now() { echo "$EPOCHREALTIME"; }
seconds_since() { awk -v start="$1" -v end="$EPOCHREALTIME" 'BEGIN { printf "%.1f", end - start }'; }

# Two TCP ports that nothing here uses (those of /proc/net/tcp, tcp6 taken).
free_ports() {
    local used port line
    used=$(cat /proc/net/tcp /proc/net/tcp6 2>/dev/null | while read -r _ line _; do
               if [[ $line == *:* ]]; then echo $((16#${line##*:})); fi
           done | sort -u)
    port=$((20000 + RANDOM % 20000))
    while grep -qx -e "$port" -e "$((port + 1))" <<<"$used"; do
        port=$((port + 2))
    done
    echo "$port $((port + 1))"
}

# The cluster.
started=$(now)
mkdir -p "$cluster"/{state,spool} "$work/job-output"
mkdir -m 0755 "$cluster/munge"  # munged checks its socket's folder
socket=$cluster/munge/socket
(umask 077 && head -c 1024 /dev/urandom >"$cluster/munge.key")
munged -F --key-file="$cluster/munge.key" --socket="$socket" --pid-file="$cluster/munged.pid" \
       --seed-file="$cluster/munged.seed" --log-file="$cluster/munged.log" \
       </dev/null >"$cluster/munged.out" 2>&1 &
munged_pid=$!
deadline=$((SECONDS + 30))
until munge -n -S "$socket" >/dev/null 2>&1; do
    kill -0 "$munged_pid" 2>/dev/null || fail_cluster "munged ended at its start"
    ((SECONDS < deadline)) || fail_cluster "munged did not answer within 30 s"
    sleep 0.1
done

read -r ctld_port slurmd_port < <(free_ports)
# Only the settings this needs; the rest are Slurm's defaults. Array tasks
# are started as soon as a CPU is free (batch_sched_delay=0; by default
# pending batch jobs wait for a scheduling pass every 3 s).
cat >"$conf" <<END
ClusterName=convert
SlurmctldHost=localhost(127.0.0.1)
SlurmctldPort=$ctld_port
SlurmdPort=$slurmd_port
CommunicationParameters=NoCtldInAddrAny,NoInAddrAny
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$socket
SlurmUser=root
SlurmdUser=root
StateSaveLocation=$cluster/state
SlurmdSpoolDir=$cluster/spool
SlurmctldPidFile=$cluster/slurmctld.pid
SlurmdPidFile=$cluster/slurmd.pid
SlurmctldLogFile=$cluster/slurmctld.log
SlurmdLogFile=$cluster/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
SchedulerParameters=batch_sched_delay=0
ReturnToService=2
MinJobAge=3600
NodeName=node1 NodeHostname=localhost NodeAddr=127.0.0.1 CPUs=$(nproc) State=UNKNOWN
PartitionName=convert Nodes=node1 Default=YES MaxTime=INFINITE State=UP
END
# No cgroups: nothing to set up or leave behind in /sys/fs/cgroup, with or
# without systemd. Slurm 23.11 and later (Debian 13) have this setting; the
# slurmd of 22.05 (Debian 12) uses no cgroups with these plugins, and would
# refuse the value.
version=$(slurm sinfo -V | sed -n 's/^slurm[^ ]* \([0-9]*\)\.\([0-9]*\).*/\1 \2/p')
read -r major minor <<<"${version:-0 0}"
if ((major > 23 || (major == 23 && minor >= 11))); then
    echo "CgroupPlugin=disabled" >"$cluster/cgroup.conf"
fi
SLURM_CONF=$conf "${as_localhost[@]}" slurmctld -D -f "$conf" </dev/null >"$cluster/slurmctld.out" 2>&1 &
slurmctld_pid=$!
SLURM_CONF=$conf "${as_localhost[@]}" slurmd -D -N node1 -f "$conf" </dev/null >"$cluster/slurmd.out" 2>&1 &
slurmd_pid=$!
deadline=$((SECONDS + 60))
until [[ $(slurm sinfo -h -N -n node1 -o %T 2>/dev/null) == idle ]]; do
    kill -0 "$slurmctld_pid" 2>/dev/null || fail_cluster "slurmctld ended at its start"
    kill -0 "$slurmd_pid" 2>/dev/null || fail_cluster "slurmd ended at its start"
    ((SECONDS < deadline)) || fail_cluster "node1 was not idle within 60 s: $(slurm sinfo -h -N -o '%T %E' 2>&1)"
    sleep 0.2
done
start_seconds=$(seconds_since "$started")
echo "cluster up in $start_seconds s: $(slurm sinfo -V), node1 with $(nproc) CPUs, ports $ctld_port and $slurmd_port"

# The archive: 65 folders of 2 to 5 scan files of 20 to 84 rows, one below
# another scan folder, and a space in its name.
cd "$work"
archive="scan archive"
declare -A scan_count
folder_number=0
add_folder() {
    local files=$((2 + folder_number % 4)) rows=$((20 + folder_number))
    "$make_scans" "$1" "$files" "$rows"
    scan_count[$1]=$files
    folder_number=$((folder_number + 1))
}
for site in north south east west; do
    for day in $(seq -w 1 16); do
        add_folder "$archive/$site/day-$day"
    done
done
add_folder "$archive/north/day-01/retake"
broken="$archive/east/day-07"
cp "$broken/1.bin" "$work/1.bin.good"
truncate -s 100 "$broken/1.bin"
expected_folders=$(printf '%s\n' "${!scan_count[@]}" | sort)
for folder in "${!scan_count[@]}"; do printf '%s\t%s\n' "$folder" "${scan_count[$folder]}"; done >scan-counts
folder_total=${#scan_count[@]}

cp -a "$archive" reference
reference_status=0
"$norvane" -r reference >reference.out 2>&1 || reference_status=$?
[[ $reference_status -eq 1 ]] || { cat reference.out; fail "the plain -r run ended with $reference_status, not 1"; }

# submit ARRAY [OUTDIR]: submits the array script as a user does, and waits
# until squeue no longer lists the job. Sets job, and seconds to how long it took.
# With report set, the report job is submitted too, to run after the array,
# and waited for; report_job is its id.
report=false report_job=''
submit() {
    local submitted left deadline
    submitted=$(now)
    job=$(SCAN_CONVERTER=$norvane slurm sbatch --parsable --array="$1" --chdir="$work" \
              --output="$work/job-output/%A_%a.out" "$script" "$archive" logs "$shards" ${2:+"$2"}) ||
        fail_cluster "sbatch --array=$1 failed"
    job=${job%%;*}
    jobs+=("$job")
    report_job=''
    if $report; then
        report_job=$(slurm sbatch --parsable --dependency="afterany:$job" --chdir="$work" \
                         --output="$work/job-output/report-%j.out" "$report_script" logs) ||
            fail_cluster "sbatch of the report job failed"
        report_job=${report_job%%;*}
        jobs+=("$report_job")
    fi
    deadline=$((SECONDS + 90))
    while left=$(slurm squeue -h -j "$job${report_job:+,$report_job}" -o '%i %T %r' 2>&1) && [[ -n $left ]]; do
        ((SECONDS < deadline)) || fail_cluster "job $job not done within 90 s: $left"
        sleep 0.2
    done
    [[ -z $left ]] || fail_cluster "squeue -j $job: $left"
    seconds=$(seconds_since "$submitted")
}
# The exit status of each task of the last job, "TASK STATUS" a line, from
# the job records that slurmctld keeps (MinJobAge) without accounting. A
# task killed by a signal shows as status 128 + the signal.
statuses() {
    slurm scontrol show job -o "$job" |
        sed -n 's/.* ArrayTaskId=\([0-9]*\) .* ExitCode=\([0-9]*\):\([0-9]*\).*/\1 \2 \3/p' |
        awk '{ print $1, $3 ? 128 + $3 : $2 }' | sort -n
}
expect_statuses() {  # expect_statuses "TASK STATUS" ...
    local got expected
    got=$(statuses)
    expected=$(printf '%s\n' "$@")
    [[ $got == "$expected" ]] || fail "job $job: tasks ended with (task status)"$'\n'"$got"$'\n'"not"$'\n'"$expected"
}
# check_report STATUS SUMMARY [LINE...]: the report job's status and its
# whole output.
check_report() {
    local status=$1 expected got
    shift
    got=$(slurm scontrol show job -o "$report_job" | sed -n 's/.* ExitCode=\([0-9]*\):\([0-9]*\).*/\1 \2/p')
    [[ $got == "$status 0" ]] || fail "the report job ended with '$got', not status $status"
    expected=$(printf '%s\n' "$@")
    got=$(cat "job-output/report-$report_job.out")
    [[ $got == "$expected" ]] || fail "the report job printed"$'\n'"$got"$'\n'"not"$'\n'"$expected"
}
# The lines that each task's log got since the last call, into new-TASK.log.
declare -A lines_read
new_log_lines() {
    local task all
    for task in $(seq "$shards"); do
        all=0
        [[ ! -e logs/task-$task.log ]] || all=$(wc -l <"logs/task-$task.log")
        tail -n +$((${lines_read[$task]:-0} + 1)) "logs/task-$task.log" 2>/dev/null >"new-$task.log" || : >"new-$task.log"
        lines_read[$task]=$all
    done
}
# check_log_lines AWK_CONDITION: each of the tasks' new lines meets it, with
# $1 ok|failed, $2 files converted, $3 up to date, $4 the folder, files the
# folder's scan files, task the task.
check_log_lines() {
    local task
    for task in $(seq "$shards"); do
        awk -F'\t' -v task="$task" -v broken="$broken" '
            NR == FNR { count[$1] = $2; next }
            NF != 4 || !($4 in count) { print "task " task ": not a log line of a folder: " $0; bad = 1; next }
            { files = count[$4] }
            !('"$1"') { print "task " task ": not as expected: " $0; bad = 1 }
            END { exit bad }' scan-counts "new-$task.log" || fail "log lines of the tasks not as expected"
    done
}
each_folder_once() {  # in the tasks' new lines
    local folders
    folders=$(cut -f 4 new-*.log | sort)
    [[ $folders == "$expected_folders" ]] ||
        fail "the tasks' log lines do not name each of the $folder_total folders once:"$'\n'"$(diff <(echo "$expected_folders") <(echo "$folders"))"
}
# Inode, modification and change time of every output.
outputs_state() { find "$archive" -name '*.tif' -printf '%i %T@ %C@ %p\n' | sort -k 4; }

# 1. The whole array, with the broken folder, and the report after it.
report=true
submit "1-$shards"
report=false
first_run=$seconds
new_log_lines
failed_task=$(grep -lF "$(printf 'failed\t')" new-*.log | sed 's/^new-\([0-9]*\)\.log$/\1/' || true)
[[ $(wc -w <<<"$failed_task") -eq 1 ]] || fail "not exactly one task logged a failed folder: '${failed_task//$'\n'/ }'"
expected=()
for task in $(seq "$shards"); do
    expected+=("$task $( ((task == failed_task)) && echo 1 || echo 0)")
done
expect_statuses "${expected[@]}"
check_log_lines '($1 == "ok" && $2 == files && $3 == 0) || ($1 == "failed" && $4 == broken && task == '"$failed_task"')'
each_folder_once
for task in $(seq "$shards"); do
    [[ -s new-$task.log ]] || fail "task $task converted no folder: the shards of $folder_total folders are uneven"
    cp "new-$task.log" "first-$task.log"
done
failed_output=job-output/${job}_$failed_task.out
grep -qF "$broken/1.bin" "$failed_output" || { cat "$failed_output"; fail "task $failed_task's output does not name $broken/1.bin"; }
tail -n 1 "$failed_output" | grep -qE '^converted [0-9]+ files? in [0-9]+ folders?, [0-9]+ up to date, 1 folders? failed$' ||
    { cat "$failed_output"; fail "task $failed_task's output does not end with the summary"; }
diff -r "$archive" reference || fail "the array's outputs differ from those of one -r run"
echo "array 1-$shards: $folder_total folders in $first_run s; only task $failed_task failed, on $broken; outputs as one -r run's"
# The broken folder's 0.bin converted before its 1.bin failed.
files=$(awk -F'\t' -v broken="$broken" '$1 != broken { n += $2 } END { print n + 1 }' scan-counts)
check_report 1 "$folder_total folders, $files files ($files converted, 0 up to date), 0 with warnings, 1 failed now" \
             "failed now: $(realpath "$broken")"
# The list to look at again, over all the logs and a copy of one with CR LF
# line ends: the broken folder, once.
sed 's/$/\r/' "logs/task-$failed_task.log" >windows.log
got=$(sh "$report_script" -l logs windows.log) || fail "the report's list failed"
[[ $got == "$broken" ]] || fail "the report's list is '$got', not '$broken'"
echo "the report after the array: one summary of $folder_total folders, $broken failed now"

# 2. The folder mended, its task alone again: the outputs missing there.
cp "$work/1.bin.good" "$broken/1.bin"
cp "$work/1.bin.good" "reference/${broken#"$archive"/}/1.bin"
report=true
submit "$failed_task"
report=false
resubmitted=$seconds
new_log_lines
expect_statuses "$failed_task 0"
# Only that task's folders, the same as the first time: the mended one with
# the outputs missing after 0.tif, the others up to date.
check_log_lines 'task == '"$failed_task"' && $1 == "ok" && ($4 == broken ? $2 == files - 1 && $3 == 1 : $2 == 0 && $3 == files)'
[[ $(cut -f 4 "new-$failed_task.log") == "$(cut -f 4 "first-$failed_task.log")" ]] ||
    fail "task $failed_task again did not take the folders it took the first time"
"$norvane" -r -u reference >reference.out 2>&1 || { cat reference.out; fail "the mended reference did not convert"; }
diff -r "$archive" reference || fail "after task $failed_task again, the outputs differ from those of -r runs"
echo "task $failed_task again, the folder mended: $broken converted, in $resubmitted s"
# Each folder by its latest line: the mended folder counts as it is now, and
# nothing is listed to look at again, the Windows copy's old line notwithstanding.
# Its task's other folders are up to date now, the rest as the first time.
read -r total up_to_date < <(awk -F'\t' -v broken="$broken" '
    NR == FNR { again[$4] = 1; next }
    { n += $2 } $1 in again { u += $1 == broken ? 1 : $2 } END { print n, u }' "new-$failed_task.log" scan-counts)
check_report 0 "$folder_total folders, $total files ($((total - up_to_date)) converted, $up_to_date up to date), 0 with warnings, 0 failed now"
got=$(sh "$report_script" -l windows.log logs) || fail "the report's list failed"
[[ -z $got ]] || fail "the report's list after mending is '$got', not empty"

# 3. The whole array again: nothing to convert, nothing rewritten.
before=$(outputs_state)
submit "1-$shards"
rerun=$seconds
new_log_lines
expected=()
for task in $(seq "$shards"); do expected+=("$task 0"); done
expect_statuses "${expected[@]}"
check_log_lines '$1 == "ok" && $2 == 0 && $3 == files'
each_folder_once
[[ $(outputs_state) == "$before" ]] ||
    fail "the rerun rewrote outputs:"$'\n'"$(diff <(echo "$before") <(outputs_state) | head -n 20)"
echo "array 1-$shards again: all up to date, no output rewritten, in $rerun s"

# 4. Into OUTDIR: the tree mirrored, as one -r -o run writes it.
mkdir reference-out
"$norvane" -r -o reference-out "$archive" >reference.out 2>&1 || { cat reference.out; fail "-r -o failed"; }
submit "1-$shards" "converted scans"
into_outdir=$seconds
new_log_lines
expect_statuses "${expected[@]}"
check_log_lines '$1 == "ok" && $2 == files && $3 == 0'
each_folder_once
diff -r "converted scans" reference-out || fail "the array's outputs in OUTDIR differ from those of one -r -o run"
echo "array 1-$shards into OUTDIR: the mirrored tree of -r -o, in $into_outdir s"

# The cluster stopped by its process ids.
stopping=$(now)
stop "$slurmd_pid" slurmd
slurmd_pid=''
stop "$slurmctld_pid" slurmctld
slurmctld_pid=''
stop "$munged_pid" munged
munged_pid=''
deadline=$((SECONDS + 10))  # a slurmstepd may still be ending
while left=$(leftovers) && [[ -n $left ]] && ((SECONDS < deadline)); do
    sleep 0.1
done
[[ -z $left ]] || fail "still running after the cluster stopped: $(for pid in $left; do
                                  echo "$pid $(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null)"; done)"
echo "cluster stopped in $(seconds_since "$stopping") s, nothing left running"
echo "seconds: start $start_seconds, array $first_run, one task $resubmitted, rerun $rerun, OUTDIR $into_outdir"
