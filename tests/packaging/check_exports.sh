#!/bin/sh
# check_exports.sh JAVAC JAVA_SOURCE_ROOT LIBRARY
# The library's dynamic symbol table defines the natives that the Java classes declare, as
# functions, and nothing else. The names come from javac's own JNI headers of the classes.
set -eu
javac=$1 sources=$2 library=$3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

find "$sources" -name '*.java' >"$tmp/sources"
"$javac" -h "$tmp/headers" -d "$tmp/classes" @"$tmp/sources"
cat "$tmp"/headers/*.h | grep -o 'JNICALL Java_[A-Za-z0-9_]*' | sed 's/^JNICALL //' |
    sort -u >"$tmp/declared"
nm -D --defined-only --format=posix "$library" | awk '{print $1, $2}' | sort >"$tmp/defined"
awk '{print $1}' "$tmp/defined" >"$tmp/exported"

status=0
if ! diff -u "$tmp/declared" "$tmp/exported" >"$tmp/diff"; then
    echo "check_exports: the exports of $library differ from the natives of $sources" \
         "(- declared only, + exported only):" >&2
    cat "$tmp/diff" >&2
    status=1
fi
if awk '$2 != "T" { bad = 1; print "check_exports: not a function: " $0 } END { exit bad }' \
       "$tmp/defined" >&2; then :; else status=1; fi
[ "$status" -eq 0 ] &&
    echo "check_exports: $(wc -l <"$tmp/exported") functions exported, each a declared native"
exit "$status"
