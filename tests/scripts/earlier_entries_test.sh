#!/usr/bin/env bash
# scripts/remove-earlier-entries.sh on a made-up install in a temporary HOME that an earlier build
# for another web client left behind: its menu entry and icons go, this build's and other
# programs' stay, and its user's data is noted so that uninstall.sh --purge still removes it.
set -euo pipefail
scripts="$(cd "$(dirname "$0")/../.." && pwd)/scripts"
source "$(dirname "$0")/temp_home.sh"

prefix="$HOME/.local"
tree="$prefix/lib/kiv-desktop"
applications="$prefix/share/applications"
icons="$prefix/share/icons/hicolor/128x128/apps"
now=com.example.kiv
earlier=dev.kiv.earlier
mkdir -p "$tree/bin" "$tree/share/icons" "$applications" "$icons"
touch "$tree/bin/kiv-desktop" "$tree/share/icons/$now.png" "$tree/share/icons/$earlier.png" "$HOME/own.png"
for id in "$now" "$earlier"; do
  printf '[Desktop Entry]\nName=KIV\nExec=%s %%u\n' "$tree/bin/kiv-desktop" >"$applications/$id.desktop"
  ln -s "$tree/share/icons/$id.png" "$icons/$id.png"
done
# Not ours: another program's entry, and an icon of the earlier name that is the user's own file.
printf '[Desktop Entry]\nName=Other\nExec=/usr/bin/other %%u\n' >"$applications/other.desktop"
ln -s "$HOME/own.png" "$icons/$earlier.svg"
for folder in "$HOME/.local/share/$earlier" "$HOME/.config/$earlier" "$HOME/.cache/$earlier"; do
  mkdir -p "$folder"
  touch "$folder/file"
done

out=$(bash "$scripts/remove-earlier-entries.sh" "$prefix" "$now")
check "the earlier build's entry goes" test ! -e "$applications/$earlier.desktop"
check "and its icon" test ! -L "$icons/$earlier.png"
check "and it says so" grep -qF "($earlier)" <<<"$out"
check "this build's entry stays" test -e "$applications/$now.desktop"
check "and its icon" test -L "$icons/$now.png"
check "another program's entry stays" test -e "$applications/other.desktop"
check "an icon that leads elsewhere stays" test -L "$icons/$earlier.svg"
check "the earlier build's data stays" test -e "$HOME/.local/share/$earlier/file"

# Run again, as a later run.sh does: nothing more goes, and the list names each folder once.
bash "$scripts/remove-earlier-entries.sh" "$prefix" "$now" >/dev/null
check "a second run leaves this build's entry" test -e "$applications/$now.desktop"
check "the list of kept data names each folder once" \
  test "$(sort "$HOME/.local/share/kiv-desktop-kept-data" | uniq -d | wc -l)" -eq 0

bash "$scripts/uninstall.sh" --purge >/dev/null 2>&1
for folder in "$HOME/.local/share/$earlier" "$HOME/.config/$earlier" "$HOME/.cache/$earlier"; do
  check "uninstall --purge removes the earlier build's $folder" test ! -e "$folder"
done

[ "$failures" -eq 0 ] && echo "earlier entries: all checks passed"
exit "$failures"
