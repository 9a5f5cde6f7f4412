#!/usr/bin/env bash
# Gathers the measurement corpus from freely licensed images in Debian
# packages, as PNGs in three classes under bench/corpus/images/:
#   photos   the sample photographs of python3-skimage (BSD and public domain)
#   sprites  clipart with transparency from openclipart-png (public domain), one in 40
#   large    2 MP and more: gnome-backgrounds (CC-BY-SA) and desktop-base (GPL, CC-BY-SA)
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
packages=(python3-skimage openclipart-png gnome-backgrounds desktop-base)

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
copyright photos python3-skimage

find "$debs/openclipart-png/usr/share/openclipart/png" -name '*.png' | LC_ALL=C sort | awk 'NR % 40 == 1' |
  while read -r clip; do add sprites "$clip" --need-alpha --max-pixels 1000000; done
copyright sprites openclipart-png

for wallpaper in "$debs/gnome-backgrounds/usr/share/backgrounds/gnome/"*-l.webp; do
  add large "$wallpaper" --min-pixels 2000000
done
find "$debs/desktop-base/usr/share" -name '*.png' | LC_ALL=C sort |
  while read -r png; do add large "$png" --min-pixels 2000000; done
copyright large gnome-backgrounds
copyright large desktop-base

for class in photos sprites large; do
  echo "$class: $(find "$images/$class" -name '*.png' | wc -l) images"
done
