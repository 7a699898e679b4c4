#!/bin/sh
# check_side_by_side.sh DEB...: library packages of several architectures can be installed
# together (Multi-Arch: same): the same name and version, different architectures, and every
# file that two of them hold alike (all but those in /usr/lib/<triplet>/) the same byte for byte.
set -eu
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "check_side_by_side: $*" >&2; exit 1; }

first=$1
name=$(dpkg-deb -f "$first" Package) version=$(dpkg-deb -f "$first" Version)
n=0
for deb in "$@"; do
    n=$((n + 1))
    [ "$(dpkg-deb -f "$deb" Package)" = "$name" ] || fail "$deb is no $name"
    [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "$deb is not version $version"
    [ "$(dpkg-deb -f "$deb" Multi-Arch)" = same ] || fail "$deb is not Multi-Arch: same"
    dpkg-deb -f "$deb" Architecture >>"$tmp/archs"
    dpkg-deb -x "$deb" "$tmp/$n"
    (cd "$tmp/$n" && find . -type f ! -path './usr/lib/*-linux-gnu*/*' | sort) >"$tmp/$n.shared"
done
[ "$(sort -u "$tmp/archs" | wc -l)" -eq "$n" ] || fail "two packages of one architecture"
i=1
while [ $i -lt $n ]; do
    i=$((i + 1))
    diff -u "$tmp/1.shared" "$tmp/$i.shared" >&2 || fail "the shared files of $first and the package $i differ"
    while read -r f; do
        cmp "$tmp/1/$f" "$tmp/$i/$f" || fail "$f differs between the packages"
    done <"$tmp/1.shared"
done
echo "check_side_by_side: $n packages of $name $version ($(tr '\n' ' ' <"$tmp/archs")): shared files identical"
