#!/bin/sh
# Installs into a scratch prefix and runs what was installed.
set -eu
cmake=$1
build=$2
mandir=$3
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

"$cmake" --install "$build" --prefix "$prefix" >/dev/null
test -f "$prefix/$mandir/man1/glitchvid.1"
usage=$(cd "$prefix" && "$prefix/bin/glitchvid")
expected="Usage: glitchvid <source-file> <number-of-copies> <shit-size> <iterations>"
if [ "$usage" != "$expected" ]; then
    echo "installed glitchvid printed: $usage"
    exit 1
fi
if command -v mandoc >/dev/null 2>&1; then
    mandoc -T lint -W warning "$prefix/$mandir/man1/glitchvid.1"
fi
echo "installed glitchvid and its manual page work"
