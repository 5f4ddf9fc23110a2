#include <gtest/gtest.h>

#include "framework/CString.h"

namespace {

TEST(CStringTrim, RemovesWhiteSpaceFromBothEndsOnly) {
  struct Case {
    const wchar_t* in;
    const wchar_t* out;
  } cases[] = {
      {L"", L""},
      {L" \t\r\n\v\f", L""},
      {L"  a b  ", L"a b"},
      {L"\tC:\\x\t", L"C:\\x"},
      {L"abc", L"abc"},
      {L"a\tb", L"a\tb"},
  };
  for (const Case& c : cases) {
    CString s(c.in);
    EXPECT_STREQ(s.Trim(), c.out) << "input: [" << CString(c.in).GetLength() << "]";
  }
}

TEST(CStringParts, LeftMidFindClampOutOfRange) {
  CString s(L"C:\\App\\Tavro.exe");
  EXPECT_STREQ(s.Left(3), L"C:\\");
  EXPECT_STREQ(s.Left(-1), L"");
  EXPECT_STREQ(s.Left(100), s);
  EXPECT_STREQ(s.Mid(7), L"Tavro.exe");
  EXPECT_STREQ(s.Mid(100), L"");

  EXPECT_EQ(s.Find(L'\\'), 2);
  EXPECT_EQ(s.Find(L'\\', 3), 6);
  EXPECT_EQ(s.Find(L'\\', 7), -1);
  EXPECT_EQ(s.ReverseFind(L'\\'), 6);
  EXPECT_EQ(CString(L"abc").ReverseFind(L'\\'), -1);
}

TEST(CStringRead, NullIsEmptyAndOutOfRangeReadsNul) {
  EXPECT_STREQ(CString(nullptr), L"");
  EXPECT_EQ(CString()[0], L'\0');
  const CString s(L"ab");
  struct Case {
    int index;
    wchar_t ch;
  } cases[] = {{0, L'a'}, {1, L'b'}, {2, L'\0'}, {-1, L'\0'}, {1000, L'\0'}};
  for (const Case& c : cases) EXPECT_EQ(s[c.index], c.ch) << "index " << c.index;
}

}  // namespace
