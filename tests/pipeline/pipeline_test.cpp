/*
 * Smoke test that zlib and the Windows API link and run.
 */
#include <windows.h>
#include <gtest/gtest.h>
#include <zlib.h>
#include <unzip.h>
TEST(Pipeline, Runs) {
  EXPECT_EQ(crc32(0, reinterpret_cast<const Bytef*>("a"), 1), 0xe8b7be43u);
  EXPECT_NE(GetCurrentProcessId(), 0u);
}
