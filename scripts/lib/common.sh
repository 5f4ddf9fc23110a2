# Sourced first by every script: the repository's root, and the helpers that
# more than one script needs, defined once.
#   tavro_root                   the repository's root, absolute
#   winpath PATH                 PATH as Wine names it: Z: and the absolute
#                                Linux path with backslashes
#   missing_packages PKG...      the packages dpkg has not installed, one a line
#   in_i386_namespace CMD...     CMD in the private namespace in which the
#                                shipped 32-bit programs run (in-i386-namespace.sh)
#   "${as_user[@]}" CMD...       CMD without root's capabilities, so without its
#                                file-permission override: Wine then refuses what
#                                Windows refuses, as a program on Windows runs
tavro_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

winpath() { printf 'Z:%s' "$(realpath -m "$1" | sed 's#/#\\#g')"; }

missing_packages() {
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || echo "$p"
  done
}

as_user=(setpriv --bounding-set=-all --inh-caps=-all)

in_i386_namespace() {
  unshare --user --map-root-user --mount --fork bash "$tavro_root/scripts/lib/in-i386-namespace.sh" "$@"
}
