#!/bin/sh
# Makes the sample media of the local service into the folder given as the
# only argument: a picture and two short looping videos, all drawn from
# generators, so the sample content carries no outside material.
set -eu
out="${1:?usage: make-media.sh OUTPUT_DIR}"
mkdir -p "$out"

command -v convert >/dev/null 2>&1 || { echo "make-media.sh: ImageMagick (convert) is required" >&2; exit 1; }
command -v ffmpeg >/dev/null 2>&1 || { echo "make-media.sh: ffmpeg is required" >&2; exit 1; }

# A 960x540 picture: a gradient with a few shapes, no text (no font needed).
convert -size 960x540 gradient:'#0b3d91-#12a4d9' \
  -fill '#b8ff38' -draw 'circle 720,270 840,270' \
  -fill '#ffffff80' -draw 'roundrectangle 80,120 460,420 30,30' \
  -fill '#0f1419' -draw 'polygon 160,360 270,180 380,360' \
  -strip "$out/sample-picture.png.tmp.png"
mv "$out/sample-picture.png.tmp.png" "$out/sample-picture.png"

# Four seconds of test pattern, small and silent, in H.264 and in VP8.
ffmpeg -hide_banner -loglevel error -y -f lavfi -i 'testsrc2=size=480x270:rate=15' -t 4 \
  -c:v libx264 -preset veryfast -crf 34 -pix_fmt yuv420p -movflags +faststart -an "$out/sample-loop.tmp.mp4"
mv "$out/sample-loop.tmp.mp4" "$out/sample-loop.mp4"
ffmpeg -hide_banner -loglevel error -y -f lavfi -i 'testsrc2=size=480x270:rate=15' -t 4 \
  -c:v libvpx -b:v 200k -an "$out/sample-loop.tmp.webm"
mv "$out/sample-loop.tmp.webm" "$out/sample-loop.webm"

# The same pattern as a short HLS stream for the IPTV widget.
ffmpeg -hide_banner -loglevel error -y -f lavfi -i 'testsrc2=size=320x180:rate=15' -t 4 \
  -c:v libx264 -preset veryfast -crf 36 -pix_fmt yuv420p -an \
  -f hls -hls_time 2 -hls_list_size 0 -hls_segment_filename "$out/sample-stream-%d.ts" "$out/sample-stream.tmp.m3u8"
mv "$out/sample-stream.tmp.m3u8" "$out/sample-stream.m3u8"
