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
applications="$prefix/share/applications"

for entry in "$applications"/*.desktop; do
  [ -f "$entry" ] || continue
  earlier=$(basename "$entry" .desktop)
  [ "$earlier" != "$identifier" ] && grep -qxF "Exec=$prefix/lib/kiv-desktop/bin/kiv-desktop %u" "$entry" || continue
  rm -f -- "$entry"
  for icon in "$prefix"/share/icons/hicolor/*/apps/"$earlier".*; do
    # Only links into the program's folder are ours.
    if [ -L "$icon" ] && case "$(readlink "$icon")" in *lib/kiv-desktop/*) true ;; *) false ;; esac; then
      rm -f -- "$icon"
    fi
  done
  echo "Removed the menu entry and icons of an earlier build for another web client ($earlier)."
  # Its logins, settings and caches stay; uninstall.sh --purge finds them in its list of kept data.
  kept_list="${XDG_DATA_HOME:-$HOME/.local/share}/kiv-desktop-kept-data"
  for folder in "${XDG_DATA_HOME:-$HOME/.local/share}/$earlier" "${XDG_CONFIG_HOME:-$HOME/.config}/$earlier" \
    "${XDG_CACHE_HOME:-$HOME/.cache}/$earlier"; do
    [ -e "$folder" ] || continue
    mkdir -p "$(dirname "$kept_list")"
    grep -qxF "$folder" "$kept_list" 2>/dev/null || printf '%s\n' "$folder" >>"$kept_list"
  done
done
