# Sourced by scripts/setup, scripts/build and scripts/make-package: what the
# builds take from Debian's source packages, into .deps (never committed),
# and the vendor's tools built for Linux from them.
#   add_source_list        the apt source of Debian's source packages, unless
#                          there; true when it was added (apt-get update is
#                          then needed)
#   fetch_sources NAME...  each of minizip (from Debian's zlib), zstd (from
#                          libzstd) and libdivsufsort into .deps/NAME, unless
#                          there
#   build_linux_tools      tools/ built with the machine's own compiler into
#                          build/tools: tavrodiff, which make-package runs
# Expects scripts/lib/common.sh and apt-sources.sh to be sourced.

add_source_list() {
  local list=/etc/apt/sources.list.d/tavro-deb-src.sources
  [ ! -f "$list" ] || return 1
  write_apt_source "$list" deb-src || exit 1
}

# Debian's source package $1 unpacked below the folder $2, made anew.
unpack_source() {
  rm -rf "$2" && mkdir -p "$2"
  (cd "$2" && apt-get source -qq "$1" >/dev/null 2>&1 || apt-get source "$1")
}

fetch_sources() {
  local deps="$tavro_root/.deps" name work src
  for name in "$@"; do
    work="$deps/$name-src"
    case $name in
      minizip)
        [ ! -f "$deps/minizip/unzip.c" ] || continue
        unpack_source zlib "$work"
        src=$(find "$work" -maxdepth 4 -type d -path '*contrib/minizip' | head -n 1)
        [ -n "$src" ] || { echo "setup: contrib/minizip not found in the zlib source" >&2; exit 1; }
        rm -rf "$deps/minizip" && cp -r "$src" "$deps/minizip"
        ;;
      zstd)
        [ ! -f "$deps/zstd/lib/decompress/zstd_decompress.c" ] || continue
        unpack_source libzstd "$work"
        src=$(find "$work" -maxdepth 3 -type f -path '*/lib/zstd.h' | head -n 1)
        [ -n "$src" ] || { echo "setup: lib/zstd.h not found in the libzstd source" >&2; exit 1; }
        rm -rf "$deps/zstd" && mkdir -p "$deps/zstd" && cp -r "$(dirname "$src")" "$deps/zstd/lib"
        ;;
      libdivsufsort)
        [ ! -f "$deps/libdivsufsort/lib/divsufsort.c" ] || continue
        unpack_source libdivsufsort "$work"
        src=$(find "$work" -maxdepth 3 -type f -path '*/lib/divsufsort.c' | head -n 1)
        [ -n "$src" ] || { echo "setup: lib/divsufsort.c not found in the libdivsufsort source" >&2; exit 1; }
        src=$(dirname "$(dirname "$src")")
        rm -rf "$deps/libdivsufsort" && mkdir -p "$deps/libdivsufsort"
        cp -r "$src/include" "$src/lib" "$src/VERSION" "$src/COPYING" "$deps/libdivsufsort/"
        ;;
      *)
        echo "fetch_sources: no source $name" >&2
        exit 1
        ;;
    esac
    rm -rf "$work"
  done
}

build_linux_tools() {
  cmake -S "$tavro_root/tools" -B "$tavro_root/build/tools" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null \
    && cmake --build "$tavro_root/build/tools"
}
