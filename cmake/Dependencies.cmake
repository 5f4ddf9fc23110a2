# zlib from the mingw-w64 package (static archive), minizip from Debian's zlib
# source and zstd's decompressor from Debian's libzstd source (Zstd.cmake),
# fetched by scripts/setup into .deps/minizip and .deps/zstd.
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

include("${CMAKE_CURRENT_LIST_DIR}/Zstd.cmake")
