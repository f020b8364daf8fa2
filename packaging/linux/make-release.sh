#!/usr/bin/env bash
# make-release.sh PROGRAM OUTDIR
# Writes the Linux release archive of PROGRAM (a built parlox) into OUTDIR:
#   parlox-desktop-linux-<arch>.tar.gz         the tree "parlox/" the updater and install.sh read
#   parlox-desktop-linux-<arch>.tar.gz.sha256  "<sha256>  <archive name>", the updater's checksum asset
# The tree: the program (stripped), the install marker ".parlox-install",
# install.sh, and the icon drawn from the page's logo at the usual sizes
# (icons/hicolor/<n>x<n>/apps/parlox.png and scalable/apps/parlox.svg).
# The launcher entry is written by install.sh, because it names the program
# by the absolute path it is installed at. The archive is the same for the
# same program: names sorted, owner root, modes set outright whatever the
# builder's umask (directories and programs 0755, other files 0644), and every
# file time that of the release's commit ($SOURCE_DATE_EPOCH, else the time of
# the source tree's last commit).
set -euo pipefail
umask 022
if [ $# -ne 2 ]; then
  echo "usage: make-release.sh PROGRAM OUTDIR" >&2
  exit 2
fi
program=$1
out=$2
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
logo=$root/web/src/assets/logo.svg

case ${PARLOX_ARCH:-$(uname -m)} in
  x86_64 | amd64) arch=amd64 ;;
  aarch64 | arm64) arch=arm64 ;;
  *) echo "make-release: no release for processor $(uname -m)" >&2; exit 1 ;;
esac
name=parlox-desktop-linux-$arch.tar.gz
[ -x "$program" ] || { echo "make-release: $program is not an executable" >&2; exit 1; }
command -v rsvg-convert >/dev/null || { echo "make-release: rsvg-convert (librsvg2-bin) is missing" >&2; exit 1; }
epoch=${SOURCE_DATE_EPOCH:-}
if [ -z "$epoch" ]; then
  epoch=$(git -C "$root" log -1 --format=%ct 2>/dev/null) ||
    { echo "make-release: $root has no git history: set SOURCE_DATE_EPOCH to the release's commit time" >&2; exit 1; }
fi
case $epoch in '' | *[!0-9]*) echo "make-release: SOURCE_DATE_EPOCH is not a number of seconds: $epoch" >&2; exit 1 ;; esac

work=$(mktemp -d -t parlox-release-XXXXXX)
trap 'rm -rf "$work"' EXIT
tree=$work/parlox
mkdir -p "$tree"
install -m 0755 "$program" "$tree/parlox"
strip --strip-unneeded "$tree/parlox"
: >"$tree/.parlox-install"
chmod 0644 "$tree/.parlox-install"
install -m 0755 "$here/install.sh" "$tree/install.sh"
for size in 16 22 24 32 48 64 128 256 512; do
  mkdir -p "$tree/icons/hicolor/${size}x$size/apps"
  rsvg-convert -w "$size" -h "$size" -o "$tree/icons/hicolor/${size}x$size/apps/parlox.png" "$logo"
done
mkdir -p "$tree/icons/hicolor/scalable/apps"
install -m 0644 "$logo" "$tree/icons/hicolor/scalable/apps/parlox.svg"
find "$tree" -type d -exec chmod 0755 {} +
find "$tree" -type f -exec chmod 0644 {} +
chmod 0755 "$tree/parlox" "$tree/install.sh"

mkdir -p "$out"
tar -C "$work" --sort=name --owner=0 --group=0 --numeric-owner --mtime="@$epoch" --format=gnu -cf - parlox |
  gzip -9n >"$work/$name"
(cd "$work" && sha256sum "$name") >"$work/$name.sha256"
mv -f "$work/$name" "$out/$name"
mv -f "$work/$name.sha256" "$out/$name.sha256"
echo "$out/$name"
