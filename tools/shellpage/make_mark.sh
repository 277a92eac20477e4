#!/bin/sh
# Draws the brand mark shown on the shell page (black artwork on transparent;
# the page shows it inverted). Run from the repository root after changing the
# artwork; the build embeds the file as it is.
set -eu
png=src/render/assets/zarnith_mark.png
convert -size 480x240 xc:none -fill black -stroke none \
  -draw "polygon 130,30 350,30 350,70 205,170 350,170 350,210 130,210 130,170 275,70 130,70" \
  -draw "polygon 52,100 112,100 96,140 36,140" \
  -draw "polygon 384,100 444,100 428,140 368,140" \
  -define png:color-type=6 -define png:bit-depth=8 -define png:compression-level=9 \
  -strip "PNG32:$png"
