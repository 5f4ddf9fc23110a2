// The package reader as the tests drive it: an owner for an opened package,
// and its result codes compared and printed by name. Header only: the tests
// that include it link the reader themselves.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "base/PathText.h"
#include "package/PackageArchive.h"

using ArchivePtr = std::unique_ptr<CPackageArchive>;

// CPackageArchive::Open, owned; null when the package cannot be opened.
inline ArchivePtr OpenArchive(const std::wstring& path) { return ArchivePtr(CPackageArchive::Open(path.c_str())); }

// "PKG_E_HEADER (0x00000700)": the reader's own name of the code, and its value.
inline std::string PackageResultText(DWORD code) {
  char value[16];
  std::snprintf(value, sizeof(value), "0x%08lX", static_cast<unsigned long>(code));
  return WideToUtf8(PackageResultName(code)) + " (" + value + ")";
}

// For EXPECT_PKG_EQ and ASSERT_PKG_EQ: equal codes, or both printed by name.
inline testing::AssertionResult PackageResultsEqual(const char* actualText, const char* expectedText, DWORD actual,
                                                    DWORD expected) {
  if (actual == expected) return testing::AssertionSuccess();
  return testing::AssertionFailure() << actualText << " is " << PackageResultText(actual) << ", expected "
                                     << expectedText << ": " << PackageResultText(expected);
}

#define EXPECT_PKG_EQ(actual, expected) EXPECT_PRED_FORMAT2(PackageResultsEqual, actual, expected)
#define ASSERT_PKG_EQ(actual, expected) ASSERT_PRED_FORMAT2(PackageResultsEqual, actual, expected)
