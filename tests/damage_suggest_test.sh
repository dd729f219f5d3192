#!/bin/sh
# glitchvid-damage's suggestion, with the built tool and the real ffmpeg,
# on small photos made here: the test pattern, on which the guide's
# settings work; the same with restart markers; one that is mostly
# metadata; a tiny one; and a plain grey one, on which nothing glitches.
set -eu
helper=$1
GLITCHVID=$2
export GLITCHVID
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "$*"; exit 1; }
cd "$scratch"

ffmpeg -nostdin -v error -f lavfi -i testsrc=size=640x360:rate=1 -frames:v 1 pattern.jpeg
ffmpeg -nostdin -v error -f lavfi -i testsrc=size=48x32:rate=1 -frames:v 1 tiny.jpeg
ffmpeg -nostdin -v error -f lavfi -i color=gray:size=64x64 -frames:v 1 grey.jpeg
# Three APP1 segments of zeros before the picture's own: 95 % metadata.
{
    printf '\377\330'
    for segment in 1 2 3; do
        printf '\377\341\377\377'
        head -c 65533 /dev/zero
    done
    tail -c +3 pattern.jpeg
} > metadata.jpeg

# report PHOTO...: the helper's report, which must end each photo's block
# with its suggestion.
report() {
    sh "$helper" "$@" > out 2> err || fail "$*: the search failed: $(cat out err)"
    awk '/^[^ ].*: [0-9]+x[0-9]+, / { if (open) exit 1; open = 1 } /^suggested: / { open = 0 }
         END { exit open }' out || fail "$*: a photo's report does not end with its suggestion: $(cat out)"
}

# suggestion_holds PHOTO: the setting suggested for PHOTO glitched at
# least 25 % of its frames and destroyed at most 15 %.
suggestion_holds() {
    set -- $(grep "^suggested: glitchvid $1 " out) ""
    [ "$2" = glitchvid ] || fail "no suggestion for $1: $(cat out)"
    awk -v setting="$4 $5 $6" '$1 " " $2 " " $3 == setting { found = 1; if ($6 < 25 || $8 > 15) exit 1 }
        END { if (!found) exit 1 }' out || fail "the suggestion $4 $5 $6 for $1 does not hold: $(cat out)"
}

# The guide's settings work on the test pattern, which needs no change.
report pattern.jpeg
suggestion_holds pattern.jpeg
! grep -q "changed copy\|restart\|metadata" out || fail "a change proposed for the test pattern: $(cat out)"
grep -q "step 2 of at most 3 (around the best so far)" err || fail "no refinement announced: $(cat err)"

# A tiny photo is said to be one; a plain one glitches nowhere.
report tiny.jpeg grey.jpeg
grep -q "^  a very small file (.* bytes)" out || fail "the tiny photo not named small: $(cat out)"
grep -qx "suggested: none, as no setting glitched 25 % of the frames with at most 15 % destroyed (the best, .*)\." out ||
    fail "no 'suggested: none' for the grey photo: $(cat out)"

# Mostly metadata: its share is named, and the copy without it measured.
report metadata.jpeg
grep -q "^  9[0-9] % of the file is metadata, where a write glitches nothing\.$" out || fail "the metadata not named: $(cat out)"
grep -q "^  the changed copy measured \(better\|no better\)" out || fail "no verdict on the changed copy: $(cat out)"

# Restart markers, one per row of 80 blocks (the pattern is not subsampled), need libjpeg-turbo's jpegtran
# to be written; the copy without them is made by jpegtran where it is
# there, else re-encoded by ffmpeg.
if ! command -v jpegtran > /dev/null 2>&1; then
    echo "skipped restart markers: no jpegtran (Debian: libjpeg-turbo-progs) to write them"
    exit 0
fi
jpegtran -restart 1 -outfile restart.jpeg pattern.jpeg
report restart.jpeg
grep -qx "  restart markers every 80 blocks, one per row of blocks: a glitch stays a thin stripe across the picture." out ||
    fail "the restart markers not named: $(cat out)"
grep -qx "    jpegtran -copy none -outfile 'restart-plain.jpg' 'restart.jpeg'" out || fail "no lossless change: $(cat out)"
grep -q "^  the changed copy measured \(better: [0-9]* % glitched against [0-9]* %; make it first: jpegtran\|no better: [0-9]* % glitched against [0-9]* %\.$\)" out ||
    fail "no verdict on the copy without restart markers: $(cat out)"
if grep -q "measured better" out; then
    suggestion_holds restart-plain.jpg
else
    suggestion_holds restart.jpeg
fi
# Without jpegtran, ffmpeg's re-encode, and where to get jpegtran.
mkdir bin
for dir in $(echo "$PATH" | tr ':' ' '); do
    for program in "$dir"/*; do
        name=${program##*/}
        [ "$name" = jpegtran ] || [ -e "bin/$name" ] || ln -s "$program" "bin/$name" 2>/dev/null || :
    done
done
PATH=$scratch/bin report restart.jpeg
grep -qx "    ffmpeg -i 'restart.jpeg' -q:v 2 'restart-plain.jpg'" out || fail "no re-encode without jpegtran: $(cat out)"
grep -q "apt-get install libjpeg-turbo-progs" out || fail "not said where jpegtran comes from: $(cat out)"
echo "glitchvid-damage suggested what holds, named what stands in the way, measured the changed copy and said none where nothing works"
