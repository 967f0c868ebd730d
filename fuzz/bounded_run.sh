#!/bin/sh
# One bounded libFuzzer run for ctest, its progress kept in a log:
#   bounded_run.sh LOG FUZZER ARGUMENTS...
# prints the seed, the corpus and the closing numbers of a run that found
# nothing, or the end of the log (the report and the input written) of one
# that did.
log=$1
shift
status=0
"$@" >"$log" 2>&1 || status=$?
if [ "$status" -eq 0 ]; then
    grep -E '^(INFO: Seed:|INFO: seed corpus:|#[0-9]+[[:space:]]+DONE|Done [0-9]+ runs|stat::)' "$log"
else
    tail -n 80 "$log"
fi
echo "libFuzzer's whole output: $log"
exit "$status"
