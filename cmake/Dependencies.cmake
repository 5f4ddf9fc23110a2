# zlib from the mingw-w64 package (static archive), minizip from Debian's zlib
# source and zstd's decompressor from Debian's libzstd source, fetched by
# scripts/setup into .deps/minizip and .deps/zstd.
find_library(TAVRO_ZLIB_A NAMES libz.a REQUIRED)
find_path(TAVRO_ZLIB_INCLUDE zlib.h REQUIRED)
add_library(zlib STATIC IMPORTED GLOBAL)
set_target_properties(zlib PROPERTIES
  IMPORTED_LOCATION "${TAVRO_ZLIB_A}"
  INTERFACE_INCLUDE_DIRECTORIES "${TAVRO_ZLIB_INCLUDE}")

set(TAVRO_MINIZIP_DIR "${CMAKE_SOURCE_DIR}/.deps/minizip" CACHE PATH "minizip sources")
if(NOT EXISTS "${TAVRO_MINIZIP_DIR}/unzip.c")
  message(FATAL_ERROR "minizip sources not found in ${TAVRO_MINIZIP_DIR}: run scripts/setup")
endif()
add_library(minizip STATIC
  ${TAVRO_MINIZIP_DIR}/unzip.c
  ${TAVRO_MINIZIP_DIR}/ioapi.c
  ${TAVRO_MINIZIP_DIR}/iowin32.c)
# Third-party code: its own warnings are not ours to fix.
target_compile_options(minizip PRIVATE -w)
target_compile_definitions(minizip PUBLIC NOUNCRYPT)
target_include_directories(minizip SYSTEM PUBLIC "${TAVRO_MINIZIP_DIR}")
target_link_libraries(minizip PUBLIC zlib)

set(TAVRO_ZSTD_DIR "${CMAKE_SOURCE_DIR}/.deps/zstd/lib" CACHE PATH "zstd library sources")
if(NOT EXISTS "${TAVRO_ZSTD_DIR}/decompress/zstd_decompress.c")
  message(FATAL_ERROR "zstd sources not found in ${TAVRO_ZSTD_DIR}: run scripts/setup")
endif()
# The decompressor alone: patches are made by the vendor's zstd, never here.
add_library(zstd_decompress STATIC
  ${TAVRO_ZSTD_DIR}/common/debug.c
  ${TAVRO_ZSTD_DIR}/common/entropy_common.c
  ${TAVRO_ZSTD_DIR}/common/error_private.c
  ${TAVRO_ZSTD_DIR}/common/fse_decompress.c
  ${TAVRO_ZSTD_DIR}/common/xxhash.c
  ${TAVRO_ZSTD_DIR}/common/zstd_common.c
  ${TAVRO_ZSTD_DIR}/decompress/huf_decompress.c
  ${TAVRO_ZSTD_DIR}/decompress/zstd_ddict.c
  ${TAVRO_ZSTD_DIR}/decompress/zstd_decompress.c
  ${TAVRO_ZSTD_DIR}/decompress/zstd_decompress_block.c)
target_compile_options(zstd_decompress PRIVATE -w)
# No assembly (its x86_64 file is ELF-only), no legacy formats, no tracing.
target_compile_definitions(zstd_decompress PRIVATE ZSTD_DISABLE_ASM ZSTD_LEGACY_SUPPORT=0 ZSTD_TRACE=0
  PUBLIC ZSTD_STATIC_LINKING_ONLY)
target_include_directories(zstd_decompress SYSTEM PUBLIC "${TAVRO_ZSTD_DIR}")
