#!/bin/sh
# Draws the PNG sizes of the program icon from data/icons/tarvik.svg (needs rsvg-convert, Debian
# package librsvg2-bin). The results are kept in the tree; run this after changing the SVG.
set -eu
cd "$(dirname "$0")/../data/icons"
for size in 16 24 32 48 64 128 256; do
    mkdir -p "$size"
    rsvg-convert -w "$size" -h "$size" tarvik.svg -o "$size/tarvik.png"
done
