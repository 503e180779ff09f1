#!/bin/sh
# Makes scratched-disc.dr2 and its map scratched-disc.svg: a CD image of 400 files made by xorriso, tested by
# dravik through the test filesystem faultfs, which fails reads in a band near the rim (a scratch)
# and once near the hub, and slows every read to a drive's pace; a checksum list on the disc has
# one wrong digest.
#
#   examples/scratched-disc.sh BUILD-FOLDER [OUT-FOLDER]    (default: the current folder)
#
# Needs xorriso and FUSE 3 (/dev/fuse).
set -eu
build=$(cd "$1" && pwd)
out=$(cd "${2:-.}" && pwd)
work=$(mktemp -d)
mnt=$work/mnt
faultfs_pid=
cleanup() {
    [ -n "$faultfs_pid" ] && kill "$faultfs_pid" 2>/dev/null && wait "$faultfs_pid" || true
    rm -rf "$work"
}
trap cleanup EXIT

# 400 files of 4 KB to 600 KB in 8 folders, each of bytes of its own.
mkdir -p "$work/tree" "$mnt"
i=0
while [ $i -lt 400 ]; do
    folder=$work/tree/PART$((i / 50))
    mkdir -p "$folder"
    size=$(((i * 7919 % 149) * 4000 + 4096))
    head -c "$size" /dev/zero | tr '\0' "$(printf '\\%03o' $((i % 200 + 33)))" >"$folder/F$i.DAT"
    printf 'file %d\n' "$i" >>"$folder/F$i.DAT"
    i=$((i + 1))
done
# A checksum list with one wrong digest: its first line's first digit changed.
(cd "$work/tree" && md5sum PART3/*.DAT) |
    awk 'NR == 1 { c = substr($0, 1, 1); $0 = (c == "0" ? "1" : "0") substr($0, 2) } { print }' \
        >"$work/tree/MD5SUMS"
xorriso -as mkisofs -quiet -V SCRATCHED_DISC -p "DRAVIK EXAMPLES" -o "$work/disc.iso" \
    "$work/tree" 2>/dev/null

# The scratch: reads fail at a few places in the outer tenth of the image and once near the hub.
size=$(stat -c %s "$work/disc.iso")
{
    echo "slow /disc.iso 20"
    for permille in 912 931 944 958 973; do
        echo "eio /disc.iso $((size / 1000 * permille)) 1"
    done
    echo "eio /disc.iso $((size / 1000 * 120)) 1"
} >"$work/rules"
"$build/tests/faultfs/faultfs" "$work/disc.iso" "$mnt" "$work/rules" &
faultfs_pid=$!
tries=0
until [ -e "$mnt/disc.iso" ] || [ $tries -ge 50 ]; do
    sleep 0.1
    tries=$((tries + 1))
done

rm -f "$out/scratched-disc.dr2"
"$build/tester/dravik" -q --map "$out/scratched-disc.svg" "$mnt/disc.iso" \
    "$out/scratched-disc.dr2" >/dev/null || true
