#!/usr/bin/env bash
# Writes the seeds of fuzz_udf: small UDF images made by genisoimage (a bridge with folders and
# files), mkudffs (empty volumes: plain, sparable, virtual) and the test writer (files in every
# kind of partition, by make_udf_seeds of the fuzz build), each as the records fuzz_udf reads (a
# sector number and the sector) of its sectors that are not all zeros: fuzz/make_udf_seeds.sh
# FOLDER [MAKE_UDF_SEEDS] (run by hand; the seeds are kept in the tree).
set -euo pipefail
out="$1/fuzz_udf"
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The sectors of an image that are not all zeros, each after its number.
records() {
  python3 - "$1" "$2" <<'PY'
import struct, sys
data = open(sys.argv[1], 'rb').read()
with open(sys.argv[2], 'wb') as out:
    for lba in range(len(data) // 2048):
        sector = data[lba * 2048:(lba + 1) * 2048]
        # genisoimage repeats the anchor over its last 150 sectors: one at 256 serves.
        anchor = sector[0:2] == b'\x02\x00' and struct.unpack_from('<I', sector, 12)[0] == lba
        if sector != bytes(2048) and (lba == 256 or not anchor):
            out.write(struct.pack('<I', lba) + sector)
PY
}

tree="$work/tree"
mkdir -p "$tree/a/b" "$tree/Empty"
printf 'x' >"$tree/a/b/deep.txt"
printf 'y' >"$tree/Mixed Case name that is long.txt"
printf 'z' >"$tree/a/\xc3\xa9t\xc3\xa9"
genisoimage -quiet -input-charset utf-8 -udf -o "$work/g.iso" "$tree"
records "$work/g.iso" "$out/genisoimage_bridge.bin"
for media in hd:1.02 cdrw:1.50 dvdrw:2.01 cdr:1.50 bdr:2.50; do
  type=${media%%:*}
  rev=${media#*:}
  rm -f "$work/m.img"
  truncate -s 8M "$work/m.img"
  mkudffs --media-type="$type" --blocksize=2048 --udfrev="$rev" --lvid="Seed $type" \
    "$work/m.img" >/dev/null
  records "$work/m.img" "$out/mkudffs_${type}.bin"
done
maker="${2:-build-fuzz/fuzz/make_udf_seeds}"
if [ -x "$maker" ]; then
  "$maker" "$out"
fi
