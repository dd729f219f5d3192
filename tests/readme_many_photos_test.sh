#!/bin/sh
# Runs the README's many-photos example, as written, with the built tool and
# the real encoder: twice, with a photo added in between, the way a user
# tops up a folder; then once with an encoder that takes its time and makes
# no video, so that the run fails and leaves its log.
set -eu
readme=$1
bindir=$2
fake_ffmpeg=$3
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

awk '/<!-- many-photos/ { found = 1; next }
     found && /^```sh/ { inside = 1; next }
     inside && /^```/ { exit }
     inside { print }' "$readme" > "$scratch/example.sh"
test -s "$scratch/example.sh"

fail() { echo "$*"; exit 1; }

photo() {
    mkdir -p "$(dirname "photos/$1")"
    ffmpeg -nostdin -v error -f lavfi -i "testsrc=size=96x64" -frames:v 1 -f image2 -c:v mjpeg "photos/$1"
}

# run LOG: the example, its output in LOG; it must end well.
run() {
    PATH="$bindir:$PATH" sh example.sh > "$1" 2>&1 || fail "the example failed: $(cat "$1")"
}

# expect LOG VIDEO WORD: the video is there, playable, and LOG says WORD
# ("made" or "skipped") of it.
expect() {
    test -s "videos/$2.mp4" || fail "no videos/$2.mp4"
    frames=$(ffprobe -v error -select_streams v -count_frames -show_entries stream=nb_read_frames \
        -of csv=p=0 "videos/$2.mp4")
    [ "${frames:-0}" -gt 0 ] || fail "videos/$2.mp4 has no frames"
    test ! -e "videos/$2.run" || fail "videos/$2.run left behind"
    grep -q "^$3 .*videos/$2\.mp4" "$1" || fail "$1 does not say $3 for $2: $(cat "$1")"
}

cd "$scratch"
for name in photo.jpeg IMG_0001.JPG one.jpg 2024/two.Jpeg; do photo "$name"; done
# Not photos the encoder could read.
echo "shopping list" > photos/notes.txt
ffmpeg -nostdin -v error -f lavfi -i "testsrc=size=96x64" -frames:v 1 photos/drawing.png

run first.log
for video in photo IMG_0001 one 2024/two; do expect first.log "$video" made; done
[ "$(find videos -name '*.mp4' | wc -l)" -eq 4 ] || fail "expected four videos: $(find videos)"
cksum videos/*.mp4 videos/*/*.mp4 > before

photo three.jpg
run second.log
for video in photo IMG_0001 one 2024/two; do expect second.log "$video" skipped; done
expect second.log three made
cksum videos/*.mp4 videos/*/*.mp4 | grep -v three.mp4 | cmp -s - before ||
    fail "the second run changed a video it should have skipped"
[ "$(grep -c '^made' second.log)" -eq 1 ] || fail "the second run made more than three: $(cat second.log)"

# Two photos that share a video name, run at once: one run makes the
# video, and the other must neither touch that run's directory nor point
# at a log that is gone by the time it is read.
mkdir -p same/photos
cp example.sh same/
(cd same && photo a.jpg && photo a.jpeg)
(cd same && PATH="$bindir:$PATH" sh example.sh > same.log 2>&1) || :
[ "$(grep -c '^made videos/a\.mp4$' same/same.log)" -eq 1 ] || fail "one of two runs must make a.mp4: $(cat same/same.log)"
test ! -e same/videos/a.run || fail "same/videos/a.run left behind: $(cat same/same.log)"
sed -n 's/^failed .*: see \(.*\)$/\1/p' same/same.log | while read -r log; do
    test -e "same/$log" || fail "a failed run points at $log, which is not there: $(cat same/same.log)"
done
grep -v '^made' same/same.log | grep -qx 'failed photos/a\.jpe\{0,1\}g: videos/a\.run is there: another run may be using it, or a failed one left it\|skipped photos/a\.jpe\{0,1\}g: videos/a\.mp4 is there' ||
    fail "the other run of a.mp4 did not say why it made none: $(cat same/same.log)"

# The failed run keeps the tool's messages, its progress line (rewritten
# every half second while the encoder ran) only as it last stood.
mkdir -p slow/bin slow/photos
cp "$fake_ffmpeg" slow/bin/ffmpeg
mv photos/three.jpg slow/photos/
cp example.sh slow/
cd slow
if PATH="$PWD/bin:$bindir:$PATH" FAKE_MODE=sleep FAKE_SLEEP_MS=1600 sh example.sh > failed.log 2>&1; then
    fail "the example passed with an encoder that made no video: $(cat failed.log)"
fi
grep -q "^failed photos/three.jpg: see videos/three.run/glitchvid.log$" failed.log || fail "failed.log: $(cat failed.log)"
# How many dots the line had grown to depends on the machine's pace.
log=videos/three.run/glitchvid.log
[ "$(wc -l < "$log")" -eq 2 ] && [ "$(tr -d '\r' < "$log" | cmp - "$log")" = "" ] &&
    sed -n 1p "$log" | grep -qx 'Generating MP4\.\.*' &&
    sed -n 2p "$log" | grep -qx 'GIF successfully created in \./output\.mp4!' ||
    fail "the failed run's log is not its last messages: $(od -c "$log" | head -n 20)"
# Run again, it leaves the failed run's directory to the user.
cksum "$log" > kept
PATH="$bindir:$PATH" sh example.sh > again.log 2>&1 && fail "the example passed beside a failed run's directory"
grep -qx "failed photos/three.jpg: videos/three.run is there: another run may be using it, or a failed one left it" again.log ||
    fail "again.log: $(cat again.log)"
cksum "$log" | cmp -s - kept || fail "running again changed the failed run's log"
echo "the many-photos example made a video per photo and, run again, only the new one; of two photos sharing a name, one; a failed one kept its last messages"
