#!/bin/sh
# Regenerates the page's pictures (web/img/*.png) from the SVG sources in this folder.
# Needs rsvg-convert (Debian package librsvg2-bin).
set -eu
cd "$(dirname "$0")"
command -v rsvg-convert >/dev/null || apt-get install -y librsvg2-bin >/dev/null

# The three brush strokes share one shape; only the paint and the noise seeds differ.
brush() { # out c1 c2 seed seed2
  sed -e "s/@C1@/$2/" -e "s/@C2@/$3/" -e "s/@SEED@/$4/" -e "s/@SEED2@/$5/" brush.svg.in > "/tmp/vesk-brush-$$.svg"
  rsvg-convert -o "../$1" "/tmp/vesk-brush-$$.svg"
  rm -f "/tmp/vesk-brush-$$.svg"
}
brush toast.png '#1d1916' '#141110' 11 5
brush toast-red.png '#a30f0f' '#7a0606' 23 8
brush toast-dark-red.png '#5a0a0a' '#3a0505' 31 2

for n in logo tick cross star warning grain glow; do
  rsvg-convert -o "../$n.png" "$n.svg"
done
