// The package reader as the tests drive it: an owner for an opened package,
// and its result codes compared and printed by name. Header only: the tests
// that include it link the reader themselves.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "package/PackageArchive.h"

using ArchivePtr = std::unique_ptr<CPackageArchive>;

// CPackageArchive::Open, owned; null when the package cannot be opened.
inline ArchivePtr OpenArchive(const std::wstring& path) { return ArchivePtr(CPackageArchive::Open(path.c_str())); }

// "PKG_E_HEADER (0x00000700)"; a code the reader does not have shows its value only.
inline std::string PackageResultName(DWORD code) {
#define TAVRO_PACKAGE_RESULT(name) \
  { name, #name }
  static const struct {
    DWORD code;
    const char* name;
  } kNames[] = {
      TAVRO_PACKAGE_RESULT(PKG_OK),       TAVRO_PACKAGE_RESULT(PKG_E_CREATE), TAVRO_PACKAGE_RESULT(PKG_E_WRITE),
      TAVRO_PACKAGE_RESULT(PKG_E_HEADER), TAVRO_PACKAGE_RESULT(PKG_E_READ),   TAVRO_PACKAGE_RESULT(PKG_E_ENCRYPTED),
      TAVRO_PACKAGE_RESULT(PKG_E_INDEX),  TAVRO_PACKAGE_RESULT(PKG_E_DATA),
  };
#undef TAVRO_PACKAGE_RESULT
  char value[16];
  std::snprintf(value, sizeof(value), "0x%08lX", static_cast<unsigned long>(code));
  for (const auto& known : kNames) {
    if (known.code == code) return std::string(known.name) + " (" + value + ")";
  }
  return std::string("no result code of the reader (") + value + ")";
}

// For EXPECT_PKG_EQ and ASSERT_PKG_EQ: equal codes, or both printed by name.
inline testing::AssertionResult PackageResultsEqual(const char* actualText, const char* expectedText, DWORD actual,
                                                    DWORD expected) {
  if (actual == expected) return testing::AssertionSuccess();
  return testing::AssertionFailure() << actualText << " is " << PackageResultName(actual) << ", expected "
                                     << expectedText << ": " << PackageResultName(expected);
}

#define EXPECT_PKG_EQ(actual, expected) EXPECT_PRED_FORMAT2(PackageResultsEqual, actual, expected)
#define ASSERT_PKG_EQ(actual, expected) ASSERT_PRED_FORMAT2(PackageResultsEqual, actual, expected)
