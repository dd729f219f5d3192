#!/bin/sh
# glitchvid-damage on the project's test pattern, with the built tool and
# the real ffmpeg: what it measures, the picture it draws, what it says
# while it runs, what it leaves behind, and how it turns down what it
# cannot measure.
set -eu
helper=$1
GLITCHVID=$2
export GLITCHVID
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "$*"; exit 1; }

mkdir "$scratch/work" "$scratch/tmp" "$scratch/work/sub"
TMPDIR=$scratch/tmp
export TMPDIR
cd "$scratch/work"
ffmpeg -nostdin -v error -f lavfi -i testsrc=size=321x201:rate=1 -frames:v 1 sample.jpeg
ffmpeg -nostdin -v error -f lavfi -i testsrc=size=96x64:rate=1 -frames:v 1 drawing.png
echo "shopping list" > notes.jpg
cp sample.jpeg sub/sample.jpeg
ls -A > "$scratch/before"

# nothing_left: the working directory and TMPDIR hold what they held.
nothing_left() {
    ls -A | cmp -s - "$scratch/before" || fail "$1 left in the working directory: $(ls -A)"
    [ -z "$(ls -A "$TMPDIR")" ] || fail "$1 left in TMPDIR: $(ls -A "$TMPDIR")"
}

# No damage must measure none; a single write of 100 zero bytes glitched
# every one of 40 runs of 16 frames on this pattern, by 23 % at the least.
sh "$helper" -n 16 -j 1 -s '1 0' -s '100 1' sample.jpeg > "$scratch/out" 2> "$scratch/err" ||
    fail "the measurement failed: $(cat "$scratch/out" "$scratch/err")"
share() {
    awk -v setting="$1" '$1 " " $2 " " $3 == setting { print $4; found = 1 } END { if (!found) print "none" }' "$scratch/out"
}
[ "$(share '16 1 0')" = 0 ] || fail "no damage measured $(share '16 1 0') % glitched: $(cat "$scratch/out")"
glitched=$(share '16 100 1')
[ "$glitched" != none ] && [ "$glitched" -gt 0 ] || fail "100 1 measured $glitched % glitched: $(cat "$scratch/out")"
grep -q "^sample.jpeg: 321x201, [0-9.]* KB, clean frames at [0-9.]* dB$" "$scratch/out" ||
    fail "no line on the photo: $(cat "$scratch/out")"
# The video of an odd-sized photo is a pixel smaller, as its clean run's is.
! grep -q "came out" "$scratch/out" || fail "a note on the video's size: $(cat "$scratch/out")"

# The picture: a PNG, one row of 134 pixels per setting under 4 of border.
[ "$(tail -n 1 "$scratch/out")" = "wrote ./sample-damage.png" ] || fail "it did not say it wrote the picture: $(cat "$scratch/out")"
[ "$(od -An -tx1 -N8 sample-damage.png | tr -d ' \n')" = 89504e470d0a1a0a ] || fail "sample-damage.png is not a PNG"
size=$(ffprobe -v error -show_entries stream=width,height -of csv=s=x:p=0 sample-damage.png)
[ "$size" = 924x272 ] || fail "sample-damage.png is $size, not two rows of 924x134 and a border"
rm sample-damage.png
nothing_left "a measurement"

# Each run is announced, with how many there are and, after the first,
# the time left (one run at a time, so that one has ended).
for line in "[1/3] sample.jpeg, clean frames (16 1 0); time left known once every photo's clean run has ended" \
    "[2/3] sample.jpeg, 16 1 0, run 1 of 1; about " "[3/3] sample.jpeg, 16 100 1, run 1 of 1; about "; do
    grep -qF "glitchvid-damage: $line" "$scratch/err" || fail "no progress line '$line': $(cat "$scratch/err")"
done

# Stopped midway, it still takes its runs away, and draws nothing.
sh "$helper" -n 40 -j 1 sample.jpeg > "$scratch/out" 2>&1 &
measuring=$!
while [ -z "$(ls -A "$TMPDIR")" ]; do sleep 0.1; done
kill -TERM "$measuring"
status=0
wait "$measuring" || status=$?
[ "$status" -ne 0 ] || fail "a stopped measurement: exit status 0: $(cat "$scratch/out")"
nothing_left "a stopped measurement"

# What it cannot measure: one sentence on standard error, a non-zero exit,
# no run and nothing left.
while IFS='|' read -r arguments said; do
    status=0
    eval "sh \"\$helper\" $arguments" > "$scratch/out" 2> "$scratch/err" || status=$?
    [ "$status" -ne 0 ] || fail "$arguments: exit status 0"
    [ "$(cat "$scratch/err")" = "glitchvid-damage: $said" ] ||
        fail "$arguments: said '$(cat "$scratch/err")', not '$said'"
    [ ! -s "$scratch/out" ] || fail "$arguments: printed $(cat "$scratch/out")"
    nothing_left "$arguments"
done <<'CASES'
missing.jpeg|no photo at missing.jpeg.
sample.jpeg missing.jpeg|no photo at missing.jpeg.
drawing.png|drawing.png is not a JPEG; convert it first, for example: ffmpeg -i 'drawing.png' photo.jpeg
notes.jpg|notes.jpg is not a JPEG; convert it first, for example: ffmpeg -i 'notes.jpg' photo.jpeg
sub|sub is not a file that can be read.
sample.jpeg sub/sample.jpeg|two photos are named sample, whose pictures would share the name sample-damage.png; measure them in separate runs.
-s '0 1' sample.jpeg|-s takes a shit-size from 1 to 1000000 and iterations from -128 to 127, such as '2000 8', not '0 1'.
-s '2000' sample.jpeg|-s takes a shit-size from 1 to 1000000 and iterations from -128 to 127, such as '2000 8', not '2000'.
-n 0 sample.jpeg|-n takes the number of frames a run makes, 1 or more, not '0'.
-o no-such-directory sample.jpeg|cannot write the pictures into no-such-directory.
CASES
echo "glitchvid-damage measured, drew, announced its runs, left nothing behind and turned down what it cannot measure"
