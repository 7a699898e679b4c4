#!/bin/sh
# check_package.sh BUILD_DIR ARCH VERSION LIBDIR UDEV_RULES_DIR FAMILY_VENDOR_ID CHECK_EXPORTS...
# The Debian packages of the build, libnorvek-jni and norvek-tools: their files (each exactly
# what its install component installs), their control data, lintian's verdict and the library's
# exports. The packages that ./run package left in BUILD_DIR are checked when they are newer
# than the binaries; otherwise cpack makes them from this build tree into a temporary directory
# (nothing is compiled).
#   ARCH: the Debian architecture of the build's binaries
#   LIBDIR: the library folder of this tree; a tree whose folder is no multiarch one (configured
#     for another prefix than /usr) makes no packages, and the check is skipped (77)
#   UDEV_RULES_DIR: the rules' install directory of this tree (a relative one under /usr)
#   CHECK_EXPORTS...: the exports check and its arguments after the library's path
set -eu
build=$1 arch=$2 version=$3 libdir=$4 rulesdir=$5 family=$6
shift 6
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "check_package: $*" >&2; exit 1; }

case $libdir in
    lib/*-linux-gnu*) ;;
    *) echo "check_package: skipped: this tree installs the library to $libdir, no multiarch" \
            "folder; packages come from a tree configured for the prefix /usr (./run package)"
       exit 77 ;;
esac
for tool in dpkg-deb lintian cpack cmake nm; do
    command -v "$tool" >/dev/null 2>&1 || fail "$tool is missing (./run installs it)"
done

jni=libnorvek-jni_${version}_$arch.deb
tools=norvek-tools_${version}_$arch.deb

# A package older than anything it carries is not this build's.
fresh() {
    [ -f "$1" ] || return 1
    for input in lib/libNorvek.so bin/ShutdownOrvo bin/norvek-check packaging/70-norvek.rules \
                 packaging/debian/postinst tools/shutdown/ShutdownOrvo.1.gz \
                 tools/check/norvek-check.1.gz; do
        [ "$1" -nt "$build/$input" ] || return 1
    done
}

if fresh "$build/$jni" && fresh "$build/$tools"; then
    dir=$build
    echo "check_package: checking the packages in $build"
else
    (cd "$tmp" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/out" >"$tmp/cpack.log" 2>&1) ||
        { cat "$tmp/cpack.log" >&2; fail "cpack failed"; }
    dir=$tmp/out
    echo "check_package: checking packages made from $build"
fi
for deb in "$jni" "$tools"; do [ -f "$dir/$deb" ] || fail "no $deb"; done

# Each package holds exactly the files of its install component (installed for /usr) and,
# at the least, the ones named here.
files_of() { dpkg-deb -c "$1" | awk '$1 !~ /^d/ { print $6 }' | sort; }
component() {
    DESTDIR=$tmp/stage-$1 cmake --install "$build" --component "$1" --prefix /usr >/dev/null
    (cd "$tmp/stage-$1" && find . ! -type d | sort)
}
under_usr() { case $1 in /*) echo ".$1" ;; *) echo "./usr/$1" ;; esac; }
rules=$(under_usr "$rulesdir")/70-norvek.rules
check_files() {  # check_files DEB COMPONENT REQUIRED...
    deb=$1 comp=$2
    shift 2
    files_of "$dir/$deb" >"$tmp/files"
    component "$comp" >"$tmp/expected"
    diff -u "$tmp/expected" "$tmp/files" >&2 ||
        fail "$deb differs from the component $comp (- installed, + packaged)"
    for f in "$@"; do
        grep -qx "$f" "$tmp/files" || fail "$deb lacks $f"
    done
}
check_files "$jni" jni "$rules" ./usr/share/doc/libnorvek-jni/changelog.gz \
    ./usr/share/doc/libnorvek-jni/copyright
library=$(grep '/jni/libNorvek\.so$' "$tmp/files") || fail "$jni holds no jni/libNorvek.so"
case $library in
    ./usr/lib/*-*/jni/libNorvek.so) ;;
    *) fail "the library is not in a multiarch folder: $library" ;;
esac
check_files "$tools" tools ./usr/bin/ShutdownOrvo ./usr/share/man/man1/ShutdownOrvo.1.gz \
    ./usr/bin/norvek-check ./usr/share/man/man1/norvek-check.1.gz \
    ./usr/share/doc/norvek-tools/changelog.gz ./usr/share/doc/norvek-tools/copyright

mkdir "$tmp/root"
dpkg-deb -x "$dir/$jni" "$tmp/root"
cmp "$tmp/root/$rules" "$build/packaging/70-norvek.rules" || fail "the packaged rules are not the build's"
vendor=$(printf '%04x' "$family")
grep -q "ATTR{idVendor}==\"$vendor\", TAG+=\"uaccess\"" "$tmp/root/$rules" ||
    fail "no uaccess rule for the family's vendor $vendor"

field() { dpkg-deb -f "$dir/$1" "$2"; }
expect_field() {  # expect_field DEB FIELD VALUE
    [ "$(field "$1" "$2")" = "$3" ] || fail "$1: $2 is \"$(field "$1" "$2")\", not \"$3\""
}
for deb in "$jni" "$tools"; do
    expect_field "$deb" Architecture "$arch"
    expect_field "$deb" Version "$version"
    for relation in Breaks Replaces; do
        field "$deb" $relation | grep -q '^norvek (<= ' || fail "$deb: $relation names no norvek"
    done
done
expect_field "$jni" Multi-Arch same
expect_field "$tools" Multi-Arch foreign
for needed in libc6 libusb-1.0-0 libstdc++6 libxcb1 libxcb-randr0 libwayland-client0; do
    field "$jni" Depends | grep -q "$needed" || fail "$jni: Depends lacks $needed"
done
# norvek-check is made of the library's code; ShutdownOrvo links nothing of it.
for needed in libc6 libstdc++6 libusb-1.0-0 libacl1; do
    field "$tools" Depends | grep -q "$needed" || fail "$tools: Depends lacks $needed"
done
mkdir "$tmp/tools-root"
dpkg-deb -x "$dir/$tools" "$tmp/tools-root"
readelf -d "$tmp/tools-root/usr/bin/ShutdownOrvo" | grep NEEDED | grep -Eq 'libusb|libxcb|libwayland' &&
    fail "ShutdownOrvo links libusb, XCB or libwayland"
dpkg-deb -e "$dir/$jni" "$tmp/control"
grep -q "udevadm control --reload-rules" "$tmp/control/postinst" || fail "postinst reloads no rules"
grep -q "attr-match=idVendor=$vendor" "$tmp/control/postinst" || fail "postinst triggers no $vendor device"

for deb in "$jni" "$tools"; do
    lintian --tag-display-limit 0 "$dir/$deb" >"$tmp/lintian" 2>&1 || true
    grep -v 'running with root privileges' "$tmp/lintian" || true
    errors=$(grep -c '^E:' "$tmp/lintian" || true)
    [ "$errors" -eq 0 ] || fail "lintian reports $errors error(s) on $deb"
done

"$@" "$tmp/root/$library" || fail "the packaged library exports more or less than the natives"
echo "check_package: $jni and $tools are sound"
