# Sourced by the setup scripts.
#   write_apt_source FILE TYPES [SUITE]
# Writes an apt source derived from the first stanza of the system's own
# /etc/apt/sources.list.d/debian.sources, with its types (and suite, when
# given) changed, so that no host is written into the project.
write_apt_source() {
  local file=$1 types=$2 suite=${3:-}
  local base=/etc/apt/sources.list.d/debian.sources
  if [ ! -f "$base" ]; then
    echo "setup: no $base to derive an apt source from" >&2
    return 1
  fi
  awk -v types="$types" -v suite="$suite" 'BEGIN { RS = ""; ORS = "\n\n" }
    NR == 1 {
      sub(/Types:[^\n]*/, "Types: " types)
      if (suite != "") sub(/Suites:[^\n]*/, "Suites: " suite)
      print
    }' "$base" >"$file"
}
