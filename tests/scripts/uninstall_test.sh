#!/usr/bin/env bash
# scripts/uninstall.sh on a made-up install in a temporary HOME: a plain run removes the program
# and keeps the user's data, a later --purge still finds that data, and nothing else is touched.
set -euo pipefail
script="$(cd "$(dirname "$0")/../.." && pwd)/scripts/uninstall.sh"
source "$(dirname "$0")/temp_home.sh"

id=dev.kiv.uninstall-test
tree="$HOME/.local/lib/kiv-desktop"
mkdir -p "$tree/bin" "$tree/share/kiv-desktop" "$tree/share/icons" "$HOME/.local/bin" \
  "$HOME/.local/share/applications" "$HOME/.local/share/icons/hicolor/128x128/apps" "$HOME/.config"
touch "$tree/bin/kiv-desktop" "$tree/share/kiv-desktop/install-tree" "$tree/share/icons/$id.png"
ln -s "$tree/bin/kiv-desktop" "$HOME/.local/bin/kiv-desktop"
ln -s "$tree/share/icons/$id.png" "$HOME/.local/share/icons/hicolor/128x128/apps/$id.png"
printf '[Desktop Entry]\nName=KIV\nExec=%s %%u\n' "$tree/bin/kiv-desktop" >"$HOME/.local/share/applications/$id.desktop"
printf '[Desktop Entry]\nName=Other\nExec=/usr/bin/other %%u\n' >"$HOME/.local/share/applications/other.desktop"
printf '[Default Applications]\nx-scheme-handler/kiv=%s.desktop;other.desktop;\ntext/html=firefox.desktop\n' "$id" \
  >"$HOME/.config/mimeapps.list"
for folder in "$HOME/.local/share/$id/webdata" "$HOME/.config/$id" "$HOME/.cache/$id" "$HOME/.local/share/other"; do
  mkdir -p "$folder"
  touch "$folder/file"
done

out=$(bash "$script")
check "the program's folder goes" test ! -e "$tree"
check "the link goes" test ! -L "$HOME/.local/bin/kiv-desktop"
check "the icon goes" test ! -L "$HOME/.local/share/icons/hicolor/128x128/apps/$id.png"
check "the desktop entry goes" test ! -e "$HOME/.local/share/applications/$id.desktop"
check "another program's entry stays" test -e "$HOME/.local/share/applications/other.desktop"
check "the kiv:// line keeps the other handler" grep -qxF 'x-scheme-handler/kiv=other.desktop;' "$HOME/.config/mimeapps.list"
check "other defaults stay" grep -qxF 'text/html=firefox.desktop' "$HOME/.config/mimeapps.list"
for folder in "$HOME/.local/share/$id" "$HOME/.config/$id" "$HOME/.cache/$id"; do
  check "a plain uninstall keeps $folder" test -d "$folder"
  check "and says so" grep -qF "  $folder" <<<"$out"
done

out=$(bash "$script" --purge)
check "nothing of the program is left to remove" grep -qF "Nothing of kiv-desktop was found" <<<"$out"
for folder in "$HOME/.local/share/$id" "$HOME/.config/$id" "$HOME/.cache/$id"; do
  check "--purge after a plain uninstall removes $folder" test ! -e "$folder"
done
check "another program's data stays" test -e "$HOME/.local/share/other/file"
check "the list of kept folders goes with them" test ! -e "$HOME/.local/share/kiv-desktop-kept-data"

# A list that names anything but a folder right under the data, settings or cache folder is not
# followed.
printf '%s\n' "$HOME/.local/share/other/.." "$HOME/.local/share" "/tmp" "$HOME/.local/share/other/file" \
  >"$HOME/.local/share/kiv-desktop-kept-data"
bash "$script" --purge >/dev/null
check "a crafted list removes nothing" test -e "$HOME/.local/share/other/file"

[ "$failures" -eq 0 ] && echo "uninstall: all checks passed"
exit "$failures"
