#!/usr/bin/env bash
# Names that ignore letter case: on a FAT file system (a camera card), mounted
# through FUSE, 1.BIN, SCANINFO.DAT and 0.Bin are the card's 1.bin,
# scaninfo.dat and 0.bin. An output name that is a link to such a name is
# refused as a link to the input itself is: status 1, one message, the
# card's files and the link as they were, nothing else left in the folder.
# Both programs, the command line and the menu.
#   case_folding_test.sh NORVANE TELMORA MAKE_SCANS
# Needs fusefat, mkfs.fat (dosfstools) and /dev/fuse; skipped
# (status 77) where FUSE cannot mount.
set -euo pipefail
declare -A program_path=([norvane]=$1 [telmora]=$2)
declare -A extension=([norvane]=tif [telmora]=txt)
make_scans=$3
skip_code=77
PATH=$PATH:/usr/sbin:/sbin  # mkfs.fat, where PATH lacks it

skip() {
    echo "skipped: $*"
    exit $skip_code
}
failures=0
fail() {
    echo "FAILED: $*"
    failures=$((failures + 1))
}
for tool in fusefat mkfs.fat; do
    command -v "$tool" >/dev/null || skip "$tool is missing (fusefat, dosfstools)"
done
fusermount=$(command -v fusermount || command -v fusermount3) || skip "no fusermount"
[[ -r /dev/fuse && -w /dev/fuse ]] || skip "no usable /dev/fuse"

work=$(mktemp -d)
card=$work/card
cleanup() {
    if mountpoint -q "$card" 2>/dev/null; then
        "$fusermount" -u "$card" || "$fusermount" -uz "$card" || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

truncate -s 16M "$work/card.img"
mkfs.fat "$work/card.img" >/dev/null
mkdir "$card"
error=$(fusefat -o rw+ "$work/card.img" "$card" 2>&1) || skip "cannot mount FAT through FUSE: $error"
# fusefat returns before the mount is there.
for _ in $(seq 50); do
    mountpoint -q "$card" && break
    sleep 0.1
done
mountpoint -q "$card" || skip "fusefat did not mount: $error"

# The card's inputs: two scans of other content than the folder's own.
"$make_scans" "$work/inputs" 2 10 >/dev/null
mkdir -p "$card/S"
card_files=(scaninfo.dat 0.bin 1.bin)
fresh_card() {
    rm -f "$card/S/"*  # fusefat cannot cut a file: new files each time
    for f in "${card_files[@]}"; do
        cp "$work/inputs/$f" "$card/S/$f"
    done
}
"$make_scans" "$work/scans" 1 10 >/dev/null

# The link's target on the card, and whether a file answers to it there.
links=("1.BIN" "SCANINFO.DAT" "0.Bin" "Scaninfo.Dat" "7.BIN")
declare -A exists=([1.BIN]=1 [SCANINFO.DAT]=1 [0.Bin]=1 [Scaninfo.Dat]=1 [7.BIN]=0)

check_card() {
    local what=$1
    for f in "${card_files[@]}"; do
        cmp -s "$work/inputs/$f" "$card/S/$f" || fail "$what: the card's $f was changed"
    done
    local left
    left=$(cd "$card/S" && ls -A | LC_ALL=C sort | tr '\n' ' ')
    [[ $left == "0.bin 1.bin scaninfo.dat " ]] || fail "$what: the card holds $left"
}

for program in norvane telmora; do
    ext=${extension[$program]}
    for link in "${links[@]}"; do
        for front in "command line" menu; do
            what="$program, $front, 0.$ext -> card/S/$link"
            fresh_card
            run=$work/run
            rm -rf "$run"
            mkdir -p "$run/s"
            cp "$work/scans/"* "$run/s/"
            ln -s "$card/S/$link" "$run/s/0.$ext"
            if [[ ${exists[$link]} == 1 ]]; then
                words="is the same file as"
            else
                words="would write into the scan file"
            fi
            status=0
            if [[ $front == menu ]]; then
                out=$(cd "$run/s" && printf '1\n9\n' | "${program_path[$program]}" 2>&1) || status=$?
                # The menu's own words: the output could not be opened.
                [[ $status == 0 ]] || fail "$what: menu ended with status $status"
                grep -qx "Could not open 0\.$ext" <<<"$out" || fail "$what: menu said: $out"
                ! grep -q "Writing" <<<"$out" || fail "$what: menu wrote: $out"
            else
                out=$(cd "$run" && "${program_path[$program]}" s 2>&1) || status=$?
                expected="$program: s/0.$ext: $words $card/S/$link"
                [[ $status == 1 ]] || fail "$what: status $status, expected 1"
                [[ $out == "$expected"* ]] || fail "$what: said '$out', expected '$expected'"
            fi
            check_card "$what"
            [[ -L $run/s/0.$ext && $(readlink "$run/s/0.$ext") == "$card/S/$link" ]] ||
                fail "$what: the link was replaced"
            left=$(cd "$run/s" && ls -A | LC_ALL=C sort | tr '\n' ' ')
            [[ $left == "0.bin 0.$ext scaninfo.dat " ]] || fail "$what: the folder holds $left"
        done
    done
done

((failures == 0)) || exit 1
echo "every link through a name that ignores case was refused"
