# Sourced by uninstall.sh and remove-earlier-entries.sh: where run.sh installs under $prefix, and
# which of what lies there is ours.
tree="$prefix/lib/kiv-desktop"
program="$tree/bin/kiv-desktop"
applications="$prefix/share/applications"
config_home="${XDG_CONFIG_HOME:-$HOME/.config}"
data_home="${XDG_DATA_HOME:-$HOME/.local/share}"
cache_home="${XDG_CACHE_HOME:-$HOME/.cache}"
# The user's data folders that an uninstall kept, for a later --purge.
kept_list="$data_home/kiv-desktop-kept-data"

# The identifiers whose desktop entries start this program (one per web client it was built
# for), a line each: its icons and data folders carry the same names.
entry_identifiers() {
  local entry
  for entry in "$applications"/*.desktop; do
    [ -f "$entry" ] && grep -qxF "Exec=$program %u" "$entry" && basename "$entry" .desktop
  done
  return 0
}

# Whether $1 is a link into the program's folder: only such links are ours.
is_link_into_tree() {
  [ -L "$1" ] && case "$(readlink "$1")" in *lib/kiv-desktop/*) true ;; *) false ;; esac
}

# The folders of an identifier's logins and web data, settings and caches, a line each.
data_folders() {
  printf '%s\n' "$data_home/$1" "$config_home/$1" "$cache_home/$1"
}
