#!/bin/sh
# Regenerates the page's typefaces from Debian's open-licence font packages.
# Crock  = Old Standard TT Bold (display; Cyrillic-first design, OFL 1.0)
# Hapna  = Manrope Light/Regular/Medium/SemiBold/Bold (text; OFL 1.1)
# Only the file names change; the licences are kept beside the files.
set -eu
cd "$(dirname "$0")"

need() { [ -d "$1" ] || { apt-get install -y "$2" >/dev/null; }; }
need /usr/share/fonts/truetype/fonts-oldstandard fonts-oldstandard
need /usr/share/fonts/truetype/manrope fonts-manrope

OS=/usr/share/fonts/truetype/fonts-oldstandard
MR=/usr/share/fonts/truetype/manrope

cp "$OS/OldStandard-Bold.ttf" crock.ttf
cp "$MR/Manrope-Light.ttf" HapnaLight.ttf
cp "$MR/Manrope-Regular.ttf" Hapna.ttf
cp "$MR/Manrope-Medium.ttf" HapnaMedium.ttf
cp "$MR/Manrope-SemiBold.ttf" HapnaDemiBold.ttf
cp "$MR/Manrope-Bold.ttf" HapnaBold.ttf

cp /usr/share/doc/fonts-oldstandard/copyright LICENSE-crock.txt
cp /usr/share/doc/fonts-manrope/copyright LICENSE-hapna.txt
