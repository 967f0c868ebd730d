#!/usr/bin/env bash
# The Debian package: sound metadata, the documentation folder, and the
# installed programs convert the sample scans exactly as the programs of the
# build tree do.
#   package_test.sh BUILD_DIR SAMPLE_SCANS
set -euo pipefail
build=$1 scans=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

(cd "$build" && cpack -G DEB -B "$work/package" >/dev/null)
deb=$(ls "$work"/package/*.deb)
info=$(dpkg-deb -I "$deb")
for field in "Package: scan-converters" "Maintainer: .* <[^ ]*@[^ ]*>" "Depends: .*libc6" "Description: ."; do
    grep -Eq "^ $field" <<<"$info" || { echo "control lacks '$field':"; echo "$info"; exit 1; }
done
dpkg-deb -x "$deb" "$work/root"

# The documentation, as Debian packages ship it.
doc=usr/share/doc/scan-converters
listing=$(dpkg-deb -c "$deb")
for entry in "$doc/README.md" "$doc/copyright" "$doc/changelog.gz" "$doc/docs/files-and-safety.md" \
             "$doc/examples/python/scan_outputs.py" "$doc/examples/slurm/convert-archive.sbatch" \
             "$doc/samples/scaninfo.dat" "$doc/samples/0.bin"; do
    grep -q " \./$entry\$" <<<"$listing" || { echo "the package lacks /$entry:"; echo "$listing"; exit 1; }
done
diff -r "$scans" "$work/root/$doc/samples"
gzip -t "$work/root/$doc/changelog.gz"

for program in norvane telmora; do
    for tree in installed built; do
        cp -r "$scans" "$work/$tree-$program"
    done
    (cd "$work/installed-$program" && printf '1\n9\n' | "$work/root/usr/bin/$program" >../installed-$program.out)
    (cd "$work/built-$program" && printf '1\n9\n' | "$build/$program/$program" >../built-$program.out)
    cmp "$work/installed-$program.out" "$work/built-$program.out"
    diff -r "$work/installed-$program" "$work/built-$program"
    ls "$work/installed-$program"/2.* >/dev/null  # it did convert

    page=$work/root/usr/share/man/man1/$program.1.gz
    warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
    [ -z "$warnings" ] || { echo "$page: $warnings"; exit 1; }
    MANWIDTH=80 man -l "$page" 2>/dev/null | grep -q "^NAME"
done
echo "package ok: $(basename "$deb")"
