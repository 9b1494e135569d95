#!/usr/bin/env bash
# Removes what scripts/run.sh installed for the current user under ~/.local (KIV_PREFIX, as for
# run.sh): the program's folder, the kiv-desktop link, the icons, the desktop entry and the
# desktop's choice of KIV for kiv:// links. The user's own data stays unless asked:
#
#   scripts/uninstall.sh            remove the program; keep logins, settings and caches, and
#                                   say where they are
#   scripts/uninstall.sh --purge    remove those as well
set -euo pipefail
purge=false
case "${1:-}" in
"") ;;
--purge) purge=true ;;
*)
  sed -n '2,8p' "$0" >&2
  exit 2
  ;;
esac

prefix="${KIV_PREFIX:-$HOME/.local}"
source "$(dirname "$0")/installed-paths.sh"

# A running instance would keep its window and write its data again: it has to go first.
for exe in /proc/[0-9]*/exe; do
  if [ "$(readlink "$exe" 2>/dev/null)" = "$program" ]; then
    pid=${exe#/proc/}
    echo "KIV is running (process ${pid%/exe}): quit it first (\"Quit KIV\" in its tray menu, or" \
      "close its window where there is no tray), then run this again." >&2
    exit 1
  fi
done

mapfile -t identifiers < <(entry_identifiers)

removed=()
remove() {
  rm -rf -- "$1"
  removed+=("$1")
}
remove_link_into_tree() {
  if is_link_into_tree "$1"; then remove "$1"; fi
}

if [ -f "$tree/share/kiv-desktop/install-tree" ]; then
  remove "$tree"
elif [ -e "$tree" ]; then
  echo "$tree is not a kiv-desktop install tree: left as it is." >&2
fi
for leftover in "$prefix"/lib/.kiv-desktop.update-*; do
  [ -e "$leftover" ] && remove "$leftover"  # an update that was cut short
done
remove_link_into_tree "$prefix/bin/kiv-desktop"
for identifier in "${identifiers[@]}"; do
  remove "$applications/$identifier.desktop"
  for icon in "$prefix"/share/icons/hicolor/*/apps/"$identifier".*; do
    remove_link_into_tree "$icon"
  done
done

# The kiv:// default that run.sh set with xdg-mime: drop our entries from the scheme's lines.
mimeapps="$config_home/mimeapps.list"
if [ -f "$mimeapps" ] && [ ${#identifiers[@]} -gt 0 ]; then
  ours=$(printf '%s.desktop;' "${identifiers[@]}")
  awk -v ours=";$ours" '
    /^x-scheme-handler\/kiv=/ {
      n = split(substr($0, length("x-scheme-handler/kiv=") + 1), handlers, ";")
      kept = ""
      for (i = 1; i <= n; i++) {
        if (handlers[i] != "" && index(ours, ";" handlers[i] ";") == 0) kept = kept handlers[i] ";"
      }
      if (kept != "") print "x-scheme-handler/kiv=" kept
      next
    }
    { print }' "$mimeapps" >"$mimeapps.kiv-uninstall"
  if cmp -s "$mimeapps" "$mimeapps.kiv-uninstall"; then
    rm -f "$mimeapps.kiv-uninstall"
  else
    mv "$mimeapps.kiv-uninstall" "$mimeapps"
    removed+=("the kiv:// default in $mimeapps")
  fi
fi
if [ -d "$applications" ] && command -v update-desktop-database >/dev/null; then
  update-desktop-database "$applications" 2>/dev/null || true
fi

if [ ${#removed[@]} -eq 0 ]; then
  echo "Nothing of kiv-desktop was found under $prefix."
else
  echo "Removed:"
  printf '  %s\n' "${removed[@]}"
fi

# Logins and local storage (web data), settings and caches, per identifier. A plain uninstall
# removes the desktop entries that name the identifiers, so it writes down the folders it kept:
# a later --purge finds them there.
folders=()
for identifier in "${identifiers[@]}"; do
  mapfile -t -O "${#folders[@]}" folders < <(data_folders "$identifier")
done
if [ -f "$kept_list" ]; then
  while IFS= read -r folder; do
    # Only folders named by an identifier right under the user's data, settings or cache folder.
    name=${folder##*/}
    [ -n "$name" ] && [ "$name" != . ] && [ "$name" != .. ] || continue
    [ "${folder%/*}" = "$data_home" ] || [ "${folder%/*}" = "$config_home" ] || [ "${folder%/*}" = "$cache_home" ] || continue
    folders+=("$folder")
  done <"$kept_list"
fi
kept=()
declare -A seen=()
for folder in "${folders[@]}"; do
  [ -z "${seen[$folder]:-}" ] || continue
  seen[$folder]=1
  [ -e "$folder" ] || continue
  if $purge; then
    rm -rf -- "$folder"
    echo "Removed your data: $folder"
  else
    kept+=("$folder")
  fi
done
if [ ${#kept[@]} -gt 0 ]; then
  mkdir -p "$data_home"
  printf '%s\n' "${kept[@]}" >"$kept_list"
  echo "Your data stays (logins and web data, settings, caches):"
  printf '  %s\n' "${kept[@]}"
  echo "To remove it as well:  bash $0 --purge"
else
  rm -f -- "$kept_list"
fi
