# libdivsufsort, the suffix sorter of the vendor's tavrodiff (tools/), from
# Debian's libdivsufsort source, fetched by scripts/setup into
# .deps/libdivsufsort. Its two configured headers are written here rather
# than by its own build: 32-bit positions, no export macros, no OpenMP (one
# thread gives the same order as many).
get_filename_component(tavro_root_dir "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
set(TAVRO_DIVSUFSORT_DIR "${tavro_root_dir}/.deps/libdivsufsort" CACHE PATH "libdivsufsort sources")
if(NOT EXISTS "${TAVRO_DIVSUFSORT_DIR}/lib/divsufsort.c")
  message(FATAL_ERROR "libdivsufsort sources not found in ${TAVRO_DIVSUFSORT_DIR}: run scripts/setup")
endif()
file(STRINGS "${TAVRO_DIVSUFSORT_DIR}/VERSION" PROJECT_VERSION_FULL LIMIT_COUNT 1)
set(divsufsort_generated "${CMAKE_CURRENT_BINARY_DIR}/divsufsort-include")
set(INCFILE "#include <stdint.h>")
set(DIVSUFSORT_IMPORT "")
set(DIVSUFSORT_EXPORT "")
set(SAUCHAR_TYPE "uint8_t")
set(SAINT32_TYPE "int32_t")
set(SAINDEX_TYPE "int32_t")
set(SAINT_PRId "PRId32")
set(SAINDEX_PRId "PRId32")
set(W64BIT "")
configure_file("${TAVRO_DIVSUFSORT_DIR}/include/divsufsort.h.cmake" "${divsufsort_generated}/divsufsort.h" @ONLY)
file(CONFIGURE OUTPUT "${divsufsort_generated}/config.h" CONTENT [[
#define PROJECT_VERSION_FULL "@PROJECT_VERSION_FULL@"
#define HAVE_INTTYPES_H 1
#define HAVE_STDDEF_H 1
#define HAVE_STDINT_H 1
#define HAVE_STDLIB_H 1
#define HAVE_STRING_H 1
#define INLINE inline
]] @ONLY)
add_library(divsufsort STATIC EXCLUDE_FROM_ALL
  ${TAVRO_DIVSUFSORT_DIR}/lib/divsufsort.c
  ${TAVRO_DIVSUFSORT_DIR}/lib/sssort.c
  ${TAVRO_DIVSUFSORT_DIR}/lib/trsort.c
  ${TAVRO_DIVSUFSORT_DIR}/lib/utils.c)
target_compile_options(divsufsort PRIVATE -w)
target_compile_definitions(divsufsort PRIVATE HAVE_CONFIG_H=1)
target_include_directories(divsufsort PRIVATE "${TAVRO_DIVSUFSORT_DIR}/include" SYSTEM PUBLIC "${divsufsort_generated}")
