#!/usr/bin/env bash
# The Snakemake example (examples/snakemake/Snakefile) over a small archive:
# a report a folder, a failed folder failing its job and leaving no report,
# and a rerun after the folder is mended converting that folder alone.
#   snakemake_test.sh NORVANE MAKE_SCANS SNAKEFILE
set -euo pipefail
norvane=$1 make_scans=$2 snakefile=$3
command -v snakemake >/dev/null || { echo "skipped: no snakemake (Debian's package snakemake)"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
"$make_scans" archive/day1 2 30 >/dev/null
"$make_scans" archive/day2/run 3 30 >/dev/null
cp archive/day2/run/2.bin whole-2.bin
truncate -s 1000 archive/day2/run/2.bin  # cut inside row 4
run() {
    snakemake --cores 2 --snakefile "$snakefile" --directory "$work" --keep-going \
        --config archive=archive reports=reports program="$norvane" >snakemake.log 2>&1
}
fail() { echo "FAIL: $*"; sed 's/^/  /' snakemake.log | tail -20; exit 1; }

run && fail "a failed folder did not fail the workflow"
[ -s reports/day1.jsonl ] || fail "no report of day1"
[ ! -e reports/day2/run.jsonl ] || fail "a report of the failed folder"
python3 - reports/day1.jsonl <<'PY' || fail "day1's report"
import json, sys
lines = [json.loads(line) for line in open(sys.argv[1])]
assert [l["type"] for l in lines] == ["run", "scan", "scan", "folder", "summary"], lines
assert lines[3]["state"] == "ok", lines[3]
PY
for n in 0 1; do [ -s "archive/day1/$n.tif" ] || fail "no day1/$n.tif"; done

cp whole-2.bin archive/day2/run/2.bin  # mended
run || fail "the rerun failed"
[ -s reports/day2/run.jsonl ] || fail "no report of the mended folder"
grep -q '"state": *"ok"' reports/day2/run.jsonl || fail "the mended folder not ok"
grep -c '"type": *"run"' reports/day1.jsonl | grep -qx 1 || fail "day1 converted again"
echo "the Snakemake example: a report a folder, the failed one run again once mended"
