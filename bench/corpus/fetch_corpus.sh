#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Gathers the measurement corpus from freely licensed images in Debian
# packages, as PNGs in three classes under bench/corpus/images/, each from
# several sources so that no one of them decides a choice:
#   photos   the sample photographs of python3-skimage (BSD and public domain) and
#            the nature photographs of mate-backgrounds (GPL), halved to 1 MP at most
#   sprites  with transparency: clipart from openclipart-png (public domain), one in 80,
#            and 256-pixel icons of oxygen-icon-theme (LGPL), gnome-icon-theme
#            (GPL, CC-BY-SA) and mate-icon-theme (GPL), one in 8 of each
#   large    2 MP and more: gnome-backgrounds (CC-BY-SA), desktop-base (GPL,
#            CC-BY-SA), mate-backgrounds, ukui-wallpapers (GPL), sway-backgrounds
#            (CC0) and lomiri-wallpapers (CC-BY-SA)
# Each class folder gets the packages' copyright files beside the images.
#
# The packages are only downloaded (apt-get download) and unpacked here, not
# installed. Needs apt lists (run apt-get update once) and a build with
# -DKVZ_BUILD_BENCH=ON for the converter.
#
#   bench/corpus/fetch_corpus.sh BUILD_DIR
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
convert="$(cd "${1:?usage: $0 BUILD_DIR}" && pwd)/bench/kvz_corpus_convert"
[[ -x "$convert" ]] || { echo "no $convert: build with -DKVZ_BUILD_BENCH=ON" >&2; exit 1; }
debs="$here/debs"
images="$here/images"
packages=(python3-skimage openclipart-png gnome-backgrounds desktop-base mate-backgrounds ukui-wallpapers
          sway-backgrounds lomiri-wallpapers oxygen-icon-theme gnome-icon-theme mate-icon-theme)

mkdir -p "$debs"
cd "$debs"
for p in "${packages[@]}"; do
  if ! ls "${p}"_*.deb >/dev/null 2>&1; then
    apt-get download "$p" || { echo "apt-get download $p failed (apt-get update first?)" >&2; exit 1; }
  fi
  if [[ ! -d "$debs/$p" ]]; then
    dpkg-deb -x "${p}"_*.deb "$debs/$p.tmp" && mv "$debs/$p.tmp" "$debs/$p"
  fi
done

rm -rf "$images"
mkdir -p "$images"/{photos,sprites,large}

# add CLASS FILE [converter options]: one image into its class folder, named
# after its folder and file; the converter skips (status 2) what does not fit.
add() {
  local class=$1 file=$2
  shift 2
  local name status=0
  name="$(basename "$(dirname "$file")")_$(basename "${file%.*}").png"
  "$convert" "$file" "$images/$class/$name" "$@" || status=$?
  [[ $status -eq 0 || $status -eq 2 ]] || exit 1
}

copyright() {
  local class=$1 package=$2
  cp "$debs/$package/usr/share/doc/$package/copyright" "$images/$class/COPYRIGHT.$package"
}

skimage="$debs/python3-skimage/usr/lib/python3/dist-packages/skimage/data"
for photo in astronaut chelsea coffee motorcycle_left motorcycle_right ihc camera coins moon brick grass gravel; do
  add photos "$skimage/$photo.png"
done
for photo in "$debs/mate-backgrounds/usr/share/backgrounds/mate/nature/"*.jpg; do
  add photos "$photo" --shrink-to 1000000
done
copyright photos python3-skimage
copyright photos mate-backgrounds

find "$debs/openclipart-png/usr/share/openclipart/png" -name '*.png' | LC_ALL=C sort | awk 'NR % 80 == 1' |
  while read -r clip; do add sprites "$clip" --need-alpha --max-pixels 1000000; done
copyright sprites openclipart-png
for theme in oxygen-icon-theme gnome-icon-theme mate-icon-theme; do
  find "$debs/$theme/usr/share/icons" -path '*256x256*' -name '*.png' | LC_ALL=C sort | awk 'NR % 8 == 1' |
    while read -r icon; do add sprites "$icon" --need-alpha; done
  copyright sprites "$theme"
done

for wallpaper in "$debs/gnome-backgrounds/usr/share/backgrounds/gnome/"*-l.webp; do
  add large "$wallpaper" --min-pixels 2000000
done
find "$debs/desktop-base/usr/share" -name '*.png' | LC_ALL=C sort |
  while read -r png; do add large "$png" --min-pixels 2000000; done
for package in mate-backgrounds ukui-wallpapers sway-backgrounds lomiri-wallpapers; do
  # mate's nature photographs are photos above; its Elephants come in three sizes, of which one is kept.
  find "$debs/$package/usr/share/backgrounds" \( -name '*.png' -o -name '*.jpg' \) -not -path '*/nature/*' \
    -not -name 'Elephants_*' | LC_ALL=C sort | while read -r wallpaper; do add large "$wallpaper" --min-pixels 2000000; done
done
for package in gnome-backgrounds desktop-base mate-backgrounds ukui-wallpapers sway-backgrounds lomiri-wallpapers; do
  copyright large "$package"
done

for class in photos sprites large; do
  echo "$class: $(find "$images/$class" -name '*.png' | wc -l) images"
done
