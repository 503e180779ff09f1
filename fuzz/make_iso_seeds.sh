#!/usr/bin/env bash
# Writes the seeds of fuzz_iso: small images made by xorriso and genisoimage (Rock Ridge with a
# relocated deep folder, Joliet, names of every kind, zisofs files), each from its sector 16 on
# and without the zeros at its end: fuzz/make_iso_seeds.sh FOLDER (run by hand; the seeds are
# kept in the tree).
set -euo pipefail
out="$1/fuzz_iso"
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
tree="$work/tree"
mkdir -p "$tree/a/b/c/d/e/f/g/h/i" "$tree/Empty"
printf 'x' >"$tree/a/b/c/d/e/f/g/h/i/deep.txt"
printf 'y' >"$tree/Mixed Case name that is long.txt"
printf 'z' >"$tree/a/\xc3\xa9t\xc3\xa9"
ln -s ../Empty "$tree/a/link"

# From sector 16 to the last sector that is not all zeros.
trim() {
  python3 - "$1" "$2" <<'PY'
import sys
data = open(sys.argv[1], 'rb').read()[16 * 2048:]
end = len(data)
while end >= 2048 and data[end - 2048:end] == bytes(2048):
    end -= 2048
open(sys.argv[2], 'wb').write(data[:end])
PY
}

xorriso -outdev "$work/x.iso" -padding 0 -joliet on -compliance deep_paths_off \
  -map "$tree" / >/dev/null 2>&1
trim "$work/x.iso" "$out/xorriso_rock_joliet.bin"
# A file compressed by zisofs, in each version: four blocks, the last partial.
mkdir -p "$work/zf"
head -c 100000 <(yes "a line of text that compresses") >"$work/zf/text.txt"
xorriso -outdev "$work/z1.iso" -padding 0 -zisofs level=1 -map "$work/zf" / \
  -set_filter_r --zisofs / -- >/dev/null 2>&1
trim "$work/z1.iso" "$out/xorriso_zisofs.bin"
xorriso -outdev "$work/z2.iso" -padding 0 -zisofs level=1:version_2=on:block_size_v2=32k \
  -map "$work/zf" / -set_filter_r --zisofs / -- >/dev/null 2>&1
trim "$work/z2.iso" "$out/xorriso_zisofs2.bin"
if command -v genisoimage >/dev/null; then
  genisoimage -quiet -R -J -o "$work/g.iso" "$tree"
  trim "$work/g.iso" "$out/genisoimage_rock_joliet.bin"
  genisoimage -quiet -iso-level 4 -o "$work/e.iso" "$tree"
  trim "$work/e.iso" "$out/genisoimage_1999.bin"
fi
