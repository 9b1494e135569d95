#!/usr/bin/env bash
# Called by run.sh after an install: removes the menu entries and icons that earlier builds for
# another web client installed under another identifier. They start the same installed program,
# so each would be a second "KIV" in the menu and a second kiv:// handler. Their users' data
# stays, noted where uninstall.sh --purge finds it.
#
#   scripts/remove-earlier-entries.sh PREFIX IDENTIFIER     (IDENTIFIER: this build's, which stays)
set -euo pipefail
[ $# -eq 2 ] || { sed -n '7p' "$0" >&2; exit 2; }
prefix=$1
identifier=$2
source "$(dirname "$0")/installed-paths.sh"

while IFS= read -r earlier; do
  [ "$earlier" != "$identifier" ] || continue
  rm -f -- "$applications/$earlier.desktop"
  for icon in "$prefix"/share/icons/hicolor/*/apps/"$earlier".*; do
    if is_link_into_tree "$icon"; then rm -f -- "$icon"; fi
  done
  echo "Removed the menu entry and icons of an earlier build for another web client ($earlier)."
  # Its logins, settings and caches stay; uninstall.sh --purge finds them in its list of kept data.
  while IFS= read -r folder; do
    [ -e "$folder" ] || continue
    mkdir -p "$(dirname "$kept_list")"
    grep -qxF "$folder" "$kept_list" 2>/dev/null || printf '%s\n' "$folder" >>"$kept_list"
  done < <(data_folders "$earlier")
done < <(entry_identifiers)
