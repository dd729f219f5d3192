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
# least 25 % of its frames and destroyed at most 15 %, in PHOTO's own table
# (a changed copy's follows the photo's).
suggestion_holds() {
    setting=$(sed -n "s/^suggested: glitchvid $1 //p" out)
    [ -n "$setting" ] || fail "no suggestion for $1: $(cat out)"
    case $1 in *-plain.jpg) copy=1 ;; *) copy=0 ;; esac
    awk -v setting="$setting" -v copy="$copy" '
        /^[^ ].*: [0-9]+x[0-9]+, / { in_copy = 0 } /^  measured again as a copy/ { in_copy = 1 }
        in_copy == copy && $1 " " $2 " " $3 == setting { found = 1; if ($6 < 25 || $8 > 15) exit 1 }
        END { if (!found) exit 1 }' out || fail "the suggestion $setting for $1 does not hold: $(cat out)"
}

# verdict_followed NAME: NAME.jpeg's changed copy (by jpegtran, or by
# ffmpeg where jpegtran is missing) was judged, better or no better, and
# the suggestion is for the one judged better. The copy
# usually measures better, but 40 frames of one run leave room for chance
# either way.
verdict_followed() {
    grep -q "^  the changed copy measured \(better: [0-9]* % glitched against [0-9]* %; make it first: .*'$1-plain.jpg'.*\|no better: [0-9]* % glitched against [0-9]* %\.\)$" out ||
        fail "no verdict on the changed copy of $1.jpeg: $(cat out)"
    if grep -q "measured better" out; then
        suggestion_holds "$1-plain.jpg"
    else
        suggestion_holds "$1.jpeg"
    fi
}

# The guide's settings work on the test pattern, which needs no change.
report pattern.jpeg
suggestion_holds pattern.jpeg
! grep -q "changed copy\|restart\|metadata" out || fail "a change proposed for the test pattern: $(cat out)"
grep -q "step 2 of at most 3 (around the best so far)" err || fail "no refinement announced: $(cat err)"

# A tiny photo is said to be one; a plain one glitches nowhere.
report tiny.jpeg grey.jpeg
awk '/^tiny.jpeg: / { open = 1 } /^suggested/ { open = 0 } open && /^  a very small file \([0-9]+ bytes\)/ { found = 1 }
     END { exit !found }' out || fail "the tiny photo not named small: $(cat out)"
grep -qx "suggested: none, as no setting glitched 25 % of the frames with at most 15 % destroyed (the best, .*)\." out ||
    fail "no 'suggested: none' for the grey photo: $(cat out)"

# Mostly metadata: its share is named, and the copy without it measured.
report metadata.jpeg
grep -q "^  9[0-9] % of the file is metadata, where a write glitches nothing\.$" out || fail "the metadata not named: $(cat out)"
verdict_followed metadata

# The most glitched setting that destroys at most 15 %, the first of
# equals: a stand-in glitchvid makes 2 glitched frames of 5 for damage
# under 2000 bytes a write, and 3 glitched and 2 destroyed above.
mkdir frames
ffmpeg -nostdin -v error -i pattern.jpeg -vf "drawbox=x=0:y=0:w=iw:h=ih/5:color=black:t=fill" frames/glitched.jpeg
ffmpeg -nostdin -v error -f lavfi -i color=gray:size=640x360 -frames:v 1 frames/destroyed.jpeg
cat > glitchvid <<EOF
#!/bin/sh
[ \$# -eq 4 ] || { echo "Usage: glitchvid <source-file> <number-of-copies> <shit-size> <iterations>"; exit 0; }
mkdir output
if [ "\$3" -lt 2000 ]; then
    set -- "\$1" "\$1" "\$1" glitched glitched
else
    set -- "\$1" "\$1" glitched glitched glitched destroyed destroyed
    shift 2
fi
i=0
for frame in "\$@"; do
    [ "\$frame" = "\${frame%.jpeg}" ] && frame=$scratch/frames/\$frame.jpeg
    cp "\$frame" output/img_glitched_\$i.jpeg
    i=\$((i + 1))
done
ffmpeg -y -framerate 30 -i ./output/img_glitched_%d.jpeg -vcodec libx264 output.mp4 > /dev/null 2>&1 || echo "cannot run ffmpeg command!"
rm -r output
EOF
chmod +x glitchvid
GLITCHVID=$scratch/glitchvid report -n 5 pattern.jpeg
grep -qx "suggested: glitchvid pattern.jpeg 5 1 1" out || fail "not the lightest setting that destroys little: $(cat out)"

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
verdict_followed restart
# A progressive scan is named, and the plain copy measured.
jpegtran -progressive -outfile progressive.jpeg pattern.jpeg
report progressive.jpeg
grep -qx "  a progressive scan: a glitch tends to spread thinly over the whole picture." out ||
    fail "the progressive scan not named: $(cat out)"
grep -q "^  the changed copy measured \(better\|no better\)" out || fail "no verdict on the plain copy: $(cat out)"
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
