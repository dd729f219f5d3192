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
    mandoc -T lint -W warning "$prefix/$mandir/man1/glitchvid.1" "$prefix/$mandir/man1/glitchvid-damage.1"
fi

# The installed glitchvid-damage runs the glitchvid beside it, not one
# found first on PATH.
mkdir "$prefix/decoy" "$prefix/work"
printf '#!/bin/sh\necho decoy\n' > "$prefix/decoy/glitchvid"
chmod +x "$prefix/decoy/glitchvid"
ffmpeg -nostdin -v error -f lavfi -i testsrc=size=64x48:rate=1 -frames:v 1 "$prefix/work/photo.jpeg"
if ! measured=$(cd "$prefix/work" && env -u GLITCHVID PATH="$prefix/decoy:$PATH" \
        "$prefix/bin/glitchvid-damage" -n 2 -s '1 0' photo.jpeg 2>&1); then
    echo "installed glitchvid-damage failed: $measured"
    exit 1
fi
picture=$(ffprobe -v error -show_entries stream=width,height -of csv=s=x:p=0 "$prefix/work/photo-damage.png")
if [ "$picture" != 924x138 ]; then
    echo "installed glitchvid-damage drew a picture of $picture, not one row of 924x134 and a border"
    exit 1
fi
echo "installed glitchvid, glitchvid-damage and their manual pages work"
