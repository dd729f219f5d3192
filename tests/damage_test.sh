#!/bin/sh
# glitchvid-damage with the real ffmpeg: how it classifies frames (through
# a stand-in glitchvid that makes frames of known kinds), what it measures
# with the built tool on the project's test pattern, the picture it draws,
# what it says while it runs, what it leaves behind, how it ends when
# stopped, and how it turns down what it cannot measure.
set -eu
helper=$1
built=$2
GLITCHVID=$built
export GLITCHVID
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "$*"; exit 1; }

mkdir "$scratch/work" "$scratch/tmp" "$scratch/work/sub" "$scratch/frames"
TMPDIR=$scratch/tmp
export TMPDIR
cd "$scratch/work"
ffmpeg -nostdin -v error -f lavfi -i testsrc=size=321x201:rate=1 -frames:v 1 sample.jpeg
ffmpeg -nostdin -v error -f lavfi -i testsrc=size=96x64:rate=1 -frames:v 1 drawing.png
echo "shopping list" > notes.jpg
# Starts as a JPEG does, then only a comment: no picture.
printf '\377\330\377\376\000\010no photo\377\331' > empty.jpeg
cp sample.jpeg sub/sample.jpeg
: > a-file
ls -A > "$scratch/before"

# nothing_left: the working directory and TMPDIR hold what they held.
nothing_left() {
    ls -A | cmp -s - "$scratch/before" || fail "$1 left in the working directory: $(ls -A)"
    [ -z "$(ls -A "$TMPDIR")" ] || fail "$1 left in TMPDIR: $(ls -A "$TMPDIR")"
}

# shares SETTING: the clean, glitched, destroyed and lost shares of a row.
shares() {
    awk -v setting="$1" '$1 " " $2 " " $3 == setting { print $4, $6, $8, $10; found = 1 }
        END { if (!found) print "none" }' "$scratch/out"
}

# The classes, on frames made to be one kind each: the photo itself
# (clean); a black band over its top fifth (glitched: as the eye saw such
# frames, still the photo); flat grey, noise, and green over all but the
# top fifth (destroyed). A stand-in glitchvid puts them where the real one
# puts its frames and runs the encoder as it does.
cp sample.jpeg "$scratch/frames/1.jpeg"
ffmpeg -nostdin -v error -i sample.jpeg -vf "drawbox=x=0:y=0:w=iw:h=ih/5:color=black:t=fill" "$scratch/frames/2.jpeg"
ffmpeg -nostdin -v error -f lavfi -i color=gray:size=321x201 -frames:v 1 "$scratch/frames/3.jpeg"
ffmpeg -nostdin -v error -f lavfi -i "nullsrc=size=321x201,geq=lum='random(1)*255':cb=128:cr=128" -frames:v 1 "$scratch/frames/4.jpeg"
ffmpeg -nostdin -v error -i sample.jpeg -vf "drawbox=x=0:y=ih/5:w=iw:h=ih:color=green:t=fill" "$scratch/frames/5.jpeg"
cat > "$scratch/glitchvid" <<EOF
#!/bin/sh
[ \$# -eq 4 ] || { echo "Usage: glitchvid <source-file> <number-of-copies> <shit-size> <iterations>"; exit 0; }
mkdir output
i=0
for frame in "$scratch/frames"/*.jpeg; do cp "\$frame" output/img_glitched_\$i.jpeg; i=\$((i + 1)); done
ffmpeg -y -framerate 30 -i ./output/img_glitched_%d.jpeg -vf 'scale=trunc(iw/2)*2:trunc(ih/2)*2,setpts=PTS*2.0' \
    -vcodec libx264 -pix_fmt yuv420p -crf 23 -preset fast output.mp4 > /dev/null 2>&1 || echo "cannot run ffmpeg command!"
rm -r output
EOF
chmod +x "$scratch/glitchvid"
GLITCHVID=$scratch/glitchvid sh "$helper" -n 5 -s '1 1' sample.jpeg > "$scratch/out" 2> "$scratch/err" ||
    fail "the classification failed: $(cat "$scratch/out" "$scratch/err")"
[ "$(shares '5 1 1')" = "20 20 60 0" ] ||
    fail "one clean, one glitched and three destroyed frames measured $(shares '5 1 1'): $(cat "$scratch/out")"
rm sample-damage.png
# A frame that cannot be read at all is lost, not clean.
printf '\377\330\377\376\000\004no' > "$scratch/frames/6.jpeg"
GLITCHVID=$scratch/glitchvid sh "$helper" -n 6 -s '1 1' sample.jpeg > "$scratch/out" 2> "$scratch/err" ||
    fail "the classification failed: $(cat "$scratch/out" "$scratch/err")"
[ "$(shares '6 1 1')" = "17 17 50 17" ] ||
    fail "a frame that cannot be read measured $(shares '6 1 1'): $(cat "$scratch/out")"
rm sample-damage.png

# The built tool: no damage leaves every frame clean, a single write of
# 100 zero bytes glitched at least 3 of 16 frames in 40 runs on this
# pattern; settings given measure only those, with no suggestion.
sh "$helper" -n 16 -j 1 -s '1 0' -s '100 1' sample.jpeg > "$scratch/out" 2> "$scratch/err" ||
    fail "the measurement failed: $(cat "$scratch/out" "$scratch/err")"
[ "$(shares '16 1 0')" = "100 0 0 0" ] || fail "no damage measured $(shares '16 1 0'): $(cat "$scratch/out")"
set -- $(shares '16 100 1')
[ $# -eq 4 ] && [ "$2" -gt 0 ] || fail "100 1 measured $*: $(cat "$scratch/out")"
grep -q "^sample.jpeg: 321x201, [0-9.]* KB$" "$scratch/out" || fail "no line on the photo: $(cat "$scratch/out")"
! grep -q "^suggested" "$scratch/out" || fail "a suggestion for settings given: $(cat "$scratch/out")"

# The picture: a PNG, one row of 134 pixels per setting under 4 of border.
[ "$(tail -n 1 "$scratch/out")" = "wrote ./sample-damage.png" ] || fail "it did not say it wrote the picture: $(cat "$scratch/out")"
[ "$(od -An -tx1 -N8 sample-damage.png | tr -d ' \n')" = 89504e470d0a1a0a ] || fail "sample-damage.png is not a PNG"
size=$(ffprobe -v error -show_entries stream=width,height -of csv=s=x:p=0 sample-damage.png)
[ "$size" = 924x272 ] || fail "sample-damage.png is $size, not two rows of 924x134 and a border"
rm sample-damage.png
nothing_left "a measurement"

# Each run is announced, with how many there are in the step and, after
# the first, the time left, which ends as "finishing" and never "about 0 s".
for line in "[1/2] sample.jpeg, the settings given, 16 1 0; time left known once a run has ended" \
    "[2/2] sample.jpeg, the settings given, 16 100 1; finishing"; do
    grep -qF "glitchvid-damage: $line" "$scratch/err" || fail "no progress line '$line': $(cat "$scratch/err")"
done
! grep -q "about 0 s" "$scratch/err" || fail "it said 'about 0 s': $(cat "$scratch/err")"

# A measuring ffmpeg killed by SIGKILL, as the out-of-memory killer kills
# it, is named and its run made again alone. The stand-in kills itself on
# its first measuring run only.
mkdir "$scratch/killer"
cat > "$scratch/killer/ffmpeg" <<EOF
#!/bin/sh
case "\$*" in *-filter_complex*)
    if mkdir "$scratch/killed" 2>/dev/null; then kill -KILL \$\$; fi ;;
esac
exec '$(command -v ffmpeg)' "\$@"
EOF
chmod +x "$scratch/killer/ffmpeg"
# No damage in the run killed, so that the one made again has no frame
# that cannot be read.
PATH=$scratch/killer:$PATH sh "$helper" -n 4 -j 1 -s '1 0' -s '100 1' sample.jpeg > "$scratch/out" 2> "$scratch/err" ||
    fail "a killed run was not made again: $(cat "$scratch/out" "$scratch/err")"
grep -q "^glitchvid-damage: the run of 1 0 on sample.jpeg was killed (out of memory, as the tool's \"cannot run ffmpeg command!\" says); running it again alone\.$" "$scratch/err" ||
    fail "the killed run was not named: $(cat "$scratch/err")"
[ "$(shares '4 1 0')" = "100 0 0 0" ] || fail "the run made again lost frames: $(cat "$scratch/out")"
rm sample-damage.png

# Started by a relative name, as scripts/glitchvid-damage is, from
# another directory than its runs'.
mkdir "$scratch/relative"
cp "$helper" "$scratch/relative/glitchvid-damage"
(cd "$scratch" && sh relative/glitchvid-damage -n 2 -s '1 1' -o relative work/sample.jpeg) > "$scratch/out" 2> "$scratch/err" ||
    fail "started by a relative name: $(cat "$scratch/out" "$scratch/err")"
[ "$(shares '2 1 1' | cut -d' ' -f4)" = 0 ] || fail "started by a relative name, it lost frames: $(cat "$scratch/out")"

# -o makes the directory the pictures go into.
sh "$helper" -n 2 -s '1 0' -o "$scratch/new/pictures" sample.jpeg > "$scratch/out" 2> "$scratch/err" ||
    fail "-o a new directory failed: $(cat "$scratch/out" "$scratch/err")"
[ -f "$scratch/new/pictures/sample-damage.png" ] || fail "-o did not make its directory: $(cat "$scratch/out" "$scratch/err")"
rm -r "$scratch/new"

# Stopped midway by a signal, it takes its runs away, draws nothing and
# exits as the shell's convention has it. A shell starts a background job
# with SIGINT ignored; GNU env gives it back, and where there is none the
# SIGINT case is skipped.
stops="TERM:143 HUP:129"
if env --default-signal=INT true 2>/dev/null; then
    stops="$stops INT:130"
else
    echo "skipped SIGINT: no env --default-signal here to undo the shell's ignoring it"
fi
for stop in $stops; do
    start=env
    [ "${stop%:*}" != INT ] || start="env --default-signal=INT"
    $start sh "$helper" -n 40 -j 1 sample.jpeg > "$scratch/out" 2>&1 &
    measuring=$!
    tries=0
    while [ -z "$(ls -A "$TMPDIR")" ]; do
        kill -0 "$measuring" 2>/dev/null || fail "the helper ended before it made its scratch directory: $(cat "$scratch/out")"
        tries=$((tries + 1))
        [ "$tries" -lt 300 ] || fail "the helper made no scratch directory in 30 s: $(cat "$scratch/out")"
        sleep 0.1
    done
    sleep 0.5
    kill -"${stop%:*}" "$measuring"
    status=0
    wait "$measuring" || status=$?
    [ "$status" = "${stop#*:}" ] || fail "stopped by SIG${stop%:*}: exit status $status, not ${stop#*:}: $(cat "$scratch/out")"
    nothing_left "a measurement stopped by SIG${stop%:*}"
done

# What it cannot measure: one sentence on standard error (two for an
# unknown option: which, then the usage), a non-zero exit, no run and
# nothing left.
usage="Usage: glitchvid-damage [-n frames] [-r runs] [-j jobs] [-o directory] [-s 'shit-size iterations']... photo.jpeg..."
while IFS='|' read -r arguments said; do
    status=0
    eval "sh \"\$helper\" $arguments" > "$scratch/out" 2> "$scratch/err" || status=$?
    [ "$status" -eq 1 ] || fail "$arguments: exit status $status, not 1"
    expected=$(printf '%b' "$said" | sed "s/USAGE/$usage/")
    [ "$(cat "$scratch/err")" = "$expected" ] ||
        fail "$arguments: said '$(cat "$scratch/err")', not '$expected'"
    [ ! -s "$scratch/out" ] || fail "$arguments: printed $(cat "$scratch/out")"
    nothing_left "$arguments"
done <<'CASES'
missing.jpeg|glitchvid-damage: no photo at missing.jpeg.
sample.jpeg missing.jpeg|glitchvid-damage: no photo at missing.jpeg.
drawing.png|glitchvid-damage: drawing.png is not a JPEG; convert it first, for example: ffmpeg -i 'drawing.png' photo.jpeg
notes.jpg|glitchvid-damage: notes.jpg is not a JPEG; convert it first, for example: ffmpeg -i 'notes.jpg' photo.jpeg
empty.jpeg|glitchvid-damage: empty.jpeg starts like a JPEG but holds no picture.
sub|glitchvid-damage: sub is not a file that can be read.
sample.jpeg sub/sample.jpeg|glitchvid-damage: two photos are named sample, whose pictures would share the name sample-damage.png; measure them in separate runs.
-s '0 1' sample.jpeg|glitchvid-damage: -s takes a shit-size from 1 to 1000000 and iterations from -128 to 127, such as '2000 8', not '0 1'.
-s '2000' sample.jpeg|glitchvid-damage: -s takes a shit-size from 1 to 1000000 and iterations from -128 to 127, such as '2000 8', not '2000'.
-n 0 sample.jpeg|glitchvid-damage: -n takes the number of frames a run makes, 1 or more, not '0'.
-o a-file/pictures sample.jpeg|glitchvid-damage: cannot make the directory a-file/pictures for the pictures.
-x sample.jpeg|glitchvid-damage: there is no option -x.\nUSAGE
-n|glitchvid-damage: -n needs a value.\nUSAGE
|USAGE
CASES
echo "glitchvid-damage classified, measured, drew, announced its runs, left nothing behind, ended as stopped and turned down what it cannot measure"
