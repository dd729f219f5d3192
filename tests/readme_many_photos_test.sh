#!/bin/sh
# Runs the README's many-photos example, as written, on three small photos
# with the built tool and the real encoder.
set -eu
readme=$1
bindir=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

awk '/<!-- many-photos/ { found = 1; next }
     found && /^```sh/ { inside = 1; next }
     inside && /^```/ { exit }
     inside { print }' "$readme" > "$scratch/example.sh"
test -s "$scratch/example.sh"

cd "$scratch"
mkdir photos
for name in one two three; do
    ffmpeg -v error -f lavfi -i "testsrc=size=96x64" -frames:v 1 "photos/$name.jpg"
done
PATH="$bindir:$PATH" sh example.sh
for name in one two three; do
    test -s "videos/$name/output.mp4" || { echo "no video for $name"; exit 1; }
    test ! -e "videos/$name/output" || { echo "frames left for $name"; exit 1; }
    grep -q "GIF successfully created" "videos/$name/glitchvid.log"
done
echo "the many-photos example made a video per photo"
