# zstd from Debian's libzstd source, fetched by scripts/setup into .deps/zstd:
# the decompressor, which the updater applies patches with, and the
# compressor beside it, which only the vendor's tools (tools/) link.
# Included by Dependencies.cmake and by the tools' own build for Linux.
get_filename_component(tavro_root_dir "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
set(TAVRO_ZSTD_DIR "${tavro_root_dir}/.deps/zstd/lib" CACHE PATH "zstd library sources")
if(NOT EXISTS "${TAVRO_ZSTD_DIR}/decompress/zstd_decompress.c")
  message(FATAL_ERROR "zstd sources not found in ${TAVRO_ZSTD_DIR}: run scripts/setup")
endif()
# No assembly (its x86_64 file is ELF-only), no legacy formats, no tracing,
# no threads: one core gives the same bytes as many.
set(tavro_zstd_definitions ZSTD_DISABLE_ASM ZSTD_LEGACY_SUPPORT=0 ZSTD_TRACE=0)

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
# Third-party code: its own warnings are not ours to fix.
target_compile_options(zstd_decompress PRIVATE -w)
target_compile_definitions(zstd_decompress PRIVATE ${tavro_zstd_definitions} PUBLIC ZSTD_STATIC_LINKING_ONLY)
target_include_directories(zstd_decompress SYSTEM PUBLIC "${TAVRO_ZSTD_DIR}")

# The compressor, on the decompressor's common part. Never in a program the
# users get.
add_library(zstd_compress STATIC EXCLUDE_FROM_ALL
  ${TAVRO_ZSTD_DIR}/common/pool.c
  ${TAVRO_ZSTD_DIR}/common/threading.c
  ${TAVRO_ZSTD_DIR}/compress/fse_compress.c
  ${TAVRO_ZSTD_DIR}/compress/hist.c
  ${TAVRO_ZSTD_DIR}/compress/huf_compress.c
  ${TAVRO_ZSTD_DIR}/compress/zstd_compress.c
  ${TAVRO_ZSTD_DIR}/compress/zstd_compress_literals.c
  ${TAVRO_ZSTD_DIR}/compress/zstd_compress_sequences.c
  ${TAVRO_ZSTD_DIR}/compress/zstd_compress_superblock.c
  ${TAVRO_ZSTD_DIR}/compress/zstd_double_fast.c
  ${TAVRO_ZSTD_DIR}/compress/zstd_fast.c
  ${TAVRO_ZSTD_DIR}/compress/zstd_lazy.c
  ${TAVRO_ZSTD_DIR}/compress/zstd_ldm.c
  ${TAVRO_ZSTD_DIR}/compress/zstd_opt.c
  ${TAVRO_ZSTD_DIR}/compress/zstdmt_compress.c)
target_compile_options(zstd_compress PRIVATE -w)
target_compile_definitions(zstd_compress PRIVATE ${tavro_zstd_definitions})
target_link_libraries(zstd_compress PUBLIC zstd_decompress)
