/*
 * Checks that a CString built from a null pointer is empty.
 */
#include <gtest/gtest.h>

#include "framework/CString.h"

namespace {

TEST(CStringRead, NullIsEmpty) {
  EXPECT_STREQ(CString(nullptr), L"");
  EXPECT_TRUE(CString(nullptr).IsEmpty());
}

}  // namespace
