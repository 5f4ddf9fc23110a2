#!/usr/bin/env bash
# Runs a command inside a private user and mount namespace in which i386 ELF
# programs (Wine's 32-bit loader, so the shipped 32-bit Windows programs) are
# handed to qemu-i386, with a small drive mounted for the full-disk tests, and
# without root's capabilities. Nothing changes outside the namespace.
#
#   unshare --user --map-root-user --mount --fork bash in-i386-namespace.sh CMD...
# (in_i386_namespace CMD... of common.sh)
set -uo pipefail
. "$(dirname "$0")/common.sh"
qemu="$tavro_root/.deps/qemu-i386/qemu-i386"

fail() {
  echo "i686 stage: $*" >&2
  echo "i686 stage: the shipped 32-bit programs cannot be run on this machine" >&2
  exit 1
}

[ -x "$qemu" ] || fail "qemu-i386 is missing at $qemu (run scripts/setup)"
[ -x /usr/lib/wine/wine ] || fail "Wine's 32-bit loader is missing (wine32:i386 is not installed)"
mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc 2>/dev/null \
  || fail "cannot mount a private binfmt_misc (needs a kernel with binfmt_misc in user namespaces)"
magic='\x7f\x45\x4c\x46\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00'
mask='\xff\xff\xff\xff\xff\xfe\xfe\xfc\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
printf ':qemu-i386:M::%s:%s:%s:F' "$magic" "$mask" "$qemu" > /proc/sys/fs/binfmt_misc/register 2>/dev/null \
  || fail "cannot register qemu-i386 for i386 programs"
/usr/lib/wine/wine --version >/dev/null 2>&1 || fail "an i386 program does not start under qemu-i386"
export TAVRO_I386=1

# A drive of 4 MiB for the tests of what a full disk does to an update.
small="$tavro_root/build/small-drive"
mkdir -p "$small"
mount -t tmpfs -o size=4m,mode=0755 tavro-small "$small" 2>/dev/null \
  || { echo "test session: cannot mount a small tmpfs at $small" >&2; exit 1; }
export TAVRO_SMALL_DRIVE="$small"

# Everything from here runs without root's file-permission override, as a
# program on Windows runs: Wine then refuses to replace a read-only file, as
# Windows does, instead of letting root through.
exec "${as_user[@]}" "$@"
