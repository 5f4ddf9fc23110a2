// The package reader as the tests drive it: an owner for an opened package,
// an item inflated into a file of the test's own, and its result codes
// compared and printed by name. Header only: the tests that include it link
// the reader themselves.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "base/Handles.h"
#include "base/PathText.h"
#include "package/PackageArchive.h"
#include "tests/support/Files.h"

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

// What InflateItem did with a file the test made afresh at path, holding the
// bytes of before: the reader's result, its LastError, and the file's bytes
// after it. A file that cannot be made or read back fails the test, with the
// result 0xFFFFFFFF, no code of the reader's.
struct InflatedItem {
  DWORD result = 0xFFFFFFFF;
  DWORD error = ERROR_SUCCESS;
  std::string bytes;
};

inline InflatedItem InflateToFile(CPackageArchive& archive, LONG index, const std::wstring& path,
                                  const std::string& before = std::string()) {
  InflatedItem inflated;
  {
    UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
    DWORD written = 0;
    if (!file || !::WriteFile(file.Get(), before.data(), static_cast<DWORD>(before.size()), &written, nullptr)) {
      ADD_FAILURE() << "cannot make " << testing::PrintToString(path) << ": error " << ::GetLastError();
      return inflated;
    }
    inflated.result = archive.InflateItem(index, file.Get());
    inflated.error = archive.LastError();
  }
  if (!ReadWholeFile(path, inflated.bytes)) {
    ADD_FAILURE() << "cannot read " << testing::PrintToString(path) << " back";
    inflated.result = 0xFFFFFFFF;
  }
  return inflated;
}

// The bytes of the package's item stored under name; empty, and a failure,
// when there is no such item or it does not inflate.
inline std::string ItemBytes(const std::wstring& package, const std::wstring& name) {
  struct CBytes : IItemSink {
    std::string bytes;
    DWORD Write(const BYTE* data, DWORD size) override {
      bytes.append(reinterpret_cast<const char*>(data), size);
      return ERROR_SUCCESS;
    }
  } sink;
  ArchivePtr archive = OpenArchive(package);
  PACKAGE_ITEM item = PACKAGE_ITEM();
  if (archive) archive->GetItem(-1, item);
  for (LONG index = 0, count = archive ? item.nIndex : 0; index < count; ++index) {
    if (archive->GetItem(index, item) != PKG_OK || name != item.szName) continue;
    if (archive->InflateItem(index, sink) == PKG_OK) return sink.bytes;
    break;
  }
  ADD_FAILURE() << "no item " << testing::PrintToString(name) << " in " << testing::PrintToString(package);
  return std::string();
}

#define EXPECT_PKG_EQ(actual, expected) EXPECT_PRED_FORMAT2(PackageResultsEqual, actual, expected)
#define ASSERT_PKG_EQ(actual, expected) ASSERT_PRED_FORMAT2(PackageResultsEqual, actual, expected)
