#!/usr/bin/env bash
# Makes the signed release archive of a build: the install tree (bin/kiv-desktop, lib/, share/...) as
# a gzip-compressed tar with paths relative to the tree, and its minisign signature beside it.
# Prints the feed's platform entry for it. See docs/releases.md.
#
#   scripts/make-release.sh BUILD_DIR SECRET_KEY BASE_URL [OUT_DIR]
#
# BUILD_DIR   a configured and built tree (for releases: -DCMAKE_BUILD_TYPE=Release)
# SECRET_KEY  the minisign secret key whose public key the program was built with
#             (KIV_UPDATER_PUBKEY); minisign asks for its password unless it has none
# BASE_URL    where the archive will be published (the entry's url is BASE_URL/<archive name>)
# OUT_DIR     where the archive and its .minisig go (default: BUILD_DIR/release)
set -euo pipefail

if [ $# -lt 3 ]; then
  sed -n '2,14p' "$0" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
key=$2
base_url=${3%/}
out=${4:-$build/release}
source_dir=$(cd "$(dirname "$0")/.." && pwd)

version=$(sed -n 's/^project(kiv_desktop VERSION \([^ ]*\).*/\1/p' "$source_dir/CMakeLists.txt")
arch=$(uname -m)
platform="linux-$arch"
name="kiv-desktop-$version-$platform.tar.gz"

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
cmake --build "$build" --target kiv-desktop
cmake --install "$build" --prefix "$stage" --component tree --strip >/dev/null
tree="$stage/lib/kiv-desktop"
test -x "$tree/bin/kiv-desktop" && test -f "$tree/lib/libkiv-desktop-app.so" &&
  test -f "$tree/share/kiv-desktop/install-tree"

mkdir -p "$out"
# Reproducible: sorted names, no owner names, one fixed time, no name or time in the gzip header.
tar --sort=name --owner=0 --group=0 --numeric-owner --mtime="@${SOURCE_DATE_EPOCH:-0}" \
  -C "$tree" -cf - bin lib share | gzip -9 -n > "$out/$name"
rm -f "$out/$name.minisig"
# The signed comment names what the archive is; the updater installs it only as this program's
# release of this version for this platform, and knows from the size when a download is whole.
size=$(stat -c %s "$out/$name")
minisign -S -s "$key" -m "$out/$name" -x "$out/$name.minisig" -t "kiv-desktop $version $platform size:$size"

echo "Archive:   $out/$name" >&2
echo "Signature: $out/$name.minisig" >&2
echo "Feed entry for \"platforms\":" >&2
printf '"%s": {"url": "%s/%s", "signature": "%s"}\n' \
  "$platform" "$base_url" "$name" "$(base64 -w0 "$out/$name.minisig")"
