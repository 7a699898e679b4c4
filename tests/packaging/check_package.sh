#!/bin/sh
# check_package.sh BUILD_DIR PACKAGE_FILE LIBDIR UDEV_RULES_DIR FAMILY_VENDOR_ID CHECK_EXPORTS...
# The Debian package of the build: its files, its control data, lintian's verdict and the
# library's exports. The package that ./run package left in BUILD_DIR is checked when it is
# newer than the binaries; otherwise cpack makes one from this build tree into a temporary
# directory (nothing is compiled).
#   LIBDIR, UDEV_RULES_DIR: the install directories of this tree (relative ones under /usr)
#   CHECK_EXPORTS...: the exports check and its arguments after the library's path
set -eu
build=$1 file=$2 libdir=$3 rulesdir=$4 family=$5
shift 5
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "check_package: $*" >&2; exit 1; }

for tool in dpkg-deb lintian cpack nm; do
    command -v "$tool" >/dev/null 2>&1 || fail "$tool is missing (./run installs it)"
done

# A package older than anything it carries is not this build's.
fresh() {
    [ -f "$1" ] || return 1
    for input in lib/libNorvek.so bin/ShutdownOrvo bin/norvek-check packaging/70-norvek.rules \
                 packaging/debian/postinst tools/shutdown/ShutdownOrvo.1.gz \
                 tools/check/norvek-check.1.gz; do
        [ "$1" -nt "$build/$input" ] || return 1
    done
}

deb=$build/$file
if fresh "$deb"; then
    echo "check_package: checking $deb"
else
    (cd "$tmp" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/out" >"$tmp/cpack.log" 2>&1) ||
        { cat "$tmp/cpack.log" >&2; fail "cpack failed"; }
    deb=$tmp/out/$file
    [ -f "$deb" ] || fail "cpack made no $file"
    echo "check_package: checking a package made from $build"
fi

under_usr() { case $1 in /*) echo ".$1" ;; *) echo "./usr/$1" ;; esac; }
rules=$(under_usr "$rulesdir")/70-norvek.rules
library=$(under_usr "$libdir")/jni/libNorvek.so
sort >"$tmp/expected" <<LIST
./usr/bin/ShutdownOrvo
./usr/bin/norvek-check
$library
$rules
./usr/share/doc/norvek/changelog.gz
./usr/share/doc/norvek/copyright
./usr/share/man/man1/ShutdownOrvo.1.gz
./usr/share/man/man1/norvek-check.1.gz
LIST
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $6 }' | sort >"$tmp/files"
diff -u "$tmp/expected" "$tmp/files" >&2 || fail "the package's files differ (- expected, + packaged)"

mkdir "$tmp/root"
dpkg-deb -x "$deb" "$tmp/root"
cmp "$tmp/root/$rules" "$build/packaging/70-norvek.rules" || fail "the packaged rules are not the build's"
vendor=$(printf '%04x' "$family")
grep -q "ATTR{idVendor}==\"$vendor\", TAG+=\"uaccess\"" "$tmp/root/$rules" ||
    fail "no uaccess rule for the family's vendor $vendor"

depends=$(dpkg-deb -f "$deb" Depends)
for needed in libc6 libusb-1.0-0 libstdc++6; do
    echo "$depends" | grep -q "$needed" || fail "Depends lacks $needed: $depends"
done
dpkg-deb -e "$deb" "$tmp/control"
grep -q "udevadm control --reload-rules" "$tmp/control/postinst" || fail "postinst reloads no rules"
grep -q "attr-match=idVendor=$vendor" "$tmp/control/postinst" || fail "postinst triggers no $vendor device"

lintian --tag-display-limit 0 "$deb" >"$tmp/lintian" 2>&1 || true
cat "$tmp/lintian"
errors=$(grep -c '^E:' "$tmp/lintian" || true)
[ "$errors" -eq 0 ] || fail "lintian reports $errors error(s)"

"$@" "$tmp/root/$library" || fail "the packaged library exports more or less than the natives"
echo "check_package: $(basename "$deb") is sound"
