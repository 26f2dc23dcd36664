#!/bin/sh
# Draws the PNG icons of the static tree from icon.svg, so that every icon
# shows the same picture. Run after a change of icon.svg and commit the
# results; the build uses the committed files. Needs rsvg-convert (Debian
# package librsvg2-bin).
set -eu
cd "$(dirname "$0")"
rsvg-convert -w 192 -h 192 icon.svg -o icon-192.png
rsvg-convert -w 512 -h 512 icon.svg -o icon-512.png
rsvg-convert -w 180 -h 180 icon.svg -o apple-touch-icon.png
