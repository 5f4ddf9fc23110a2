# Sourced by scripts/setup. Installs what running the shipped 32-bit programs
# needs: Wine's 32-bit side (wine32:i386) and qemu-i386 from bookworm-backports
# (Debian 12's own is far too slow), taken out of its package into .deps.
# Expects $deps to be set, and scripts/lib/common.sh and apt-sources.sh to be
# sourced.
setup_i386() {
  local qemu_dir="$deps/qemu-i386"
  local update=0
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    dpkg --add-architecture i386
    update=1
  fi
  # A backports source derived from the system's own: its first stanza with
  # the suite changed. Its release file expires soon after the snapshot.
  local bp=/etc/apt/sources.list.d/tavro-backports.sources
  if [ ! -f "$bp" ]; then
    write_apt_source "$bp" deb bookworm-backports || return 1
    update=1
  fi
  local missing
  mapfile -t missing < <(missing_packages wine wine32:i386)
  if [ $update = 1 ] || [ ${#missing[@]} -gt 0 ] || [ ! -x "$qemu_dir/qemu-i386" ]; then
    apt-get -o Acquire::Check-Valid-Until=false update -qq
  fi
  if [ ${#missing[@]} -gt 0 ]; then
    echo "setup: installing ${missing[*]}"
    # A glib post-install step prints an "Exec format error" for i386; apt
    # still succeeds.
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null 2>&1 \
      || DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
  if [ ! -x "$qemu_dir/qemu-i386" ]; then
    local tmp
    tmp=$(mktemp -d)
    (cd "$tmp" && apt-get -o Acquire::Check-Valid-Until=false download -qq -t bookworm-backports qemu-user >/dev/null 2>&1)
    local deb
    deb=$(ls "$tmp"/qemu-user_*.deb 2>/dev/null | head -n 1 || true)
    [ -n "$deb" ] || { echo "setup: could not download qemu-user from bookworm-backports" >&2; rm -rf "$tmp"; return 1; }
    dpkg -x "$deb" "$tmp/x"
    mkdir -p "$qemu_dir"
    cp "$tmp/x/usr/bin/qemu-i386" "$qemu_dir/qemu-i386"
    rm -rf "$tmp"
  fi
}
