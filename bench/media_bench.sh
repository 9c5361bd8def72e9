#!/usr/bin/env bash
# Runs the media benchmark: the extra cost of reading play times in a first scan of 2,000 short mp4
# clips and 2,000 small audio files, and the poster time of a 1080p H.264 and an HEVC clip.
# Usage: bench/media_bench.sh [build-dir] [work-dir]
# The clips are made by the ffmpeg tool from its own test sources; a work-dir that already holds
# them is reused, otherwise a temporary one is made and removed afterwards.
set -euo pipefail
build=${1:-build}
bin="$build/bench_media_bench"
if [[ $# -ge 2 ]]; then
  work=$2
else
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
fi
t="$work/templates"
mkdir -p "$t"
ff() { ffmpeg -hide_banner -loglevel error -nostdin -y "$@"; }
src() { echo "testsrc2=size=$1:rate=25:duration=$2"; }
tone() { echo "sine=frequency=$1:sample_rate=44100:duration=$2"; }
if [[ ! -f "$t/poster-hevc.mp4" ]]; then
  for i in 0 1 2 3; do
    ff -f lavfi -i "$(src 320x240 $((2 + i)))" -f lavfi -i "$(tone $((300 + 50 * i)) $((2 + i)))" \
      -c:v libx264 -pix_fmt yuv420p -c:a aac -shortest "$t/clip$i.mp4"
  done
  ff -f lavfi -i "$(tone 440 3)" -c:a libmp3lame -b:a 128k "$t/tone0.mp3"
  ff -f lavfi -i "$(tone 494 3)" -c:a aac -b:a 128k "$t/tone1.m4a"
  ff -f lavfi -i "$(tone 523 3)" -c:a flac "$t/tone2.flac"
  ff -f lavfi -i "$(tone 587 3)" -c:a libvorbis "$t/tone3.ogg"
  ff -f lavfi -i "$(tone 659 1)" -c:a pcm_s16le "$t/tone4.wav"
  ff -f lavfi -i "$(src 1920x1080 5)" -c:v libx264 -preset veryfast -pix_fmt yuv420p "$t/poster-h264.mp4"
  ff -f lavfi -i "$(src 1920x1080 5)" -c:v libx265 -preset ultrafast -x265-params log-level=error -tag:v hvc1 \
    -pix_fmt yuv420p "$t/poster-hevc.mp4"
fi
"$bin" --templates "$t" --tree "$work/tree"
