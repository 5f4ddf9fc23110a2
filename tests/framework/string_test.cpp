#include <gtest/gtest.h>

#include <string>

#include "framework/CString.h"

namespace {

TEST(CStringFormat, WideStringsNumbersAndLongResults) {
  CString s;
  s.Format(L"%s\\bak_tavro.exe", L"C:\\App\\");
  EXPECT_STREQ(s, L"C:\\App\\\\bak_tavro.exe");

  s.Format(L"%d|%u|%04X|%s", -7, 4294967295u, 0x1Fu, L"更新完成!");
  EXPECT_STREQ(s, L"-7|4294967295|001F|更新完成!");

  // Far beyond any fixed first guess: nothing may be cut off.
  std::wstring big(5000, L'x');
  s.Format(L"[%s]", big.c_str());
  ASSERT_EQ(s.GetLength(), 5002);
  EXPECT_EQ(s[0], L'[');
  EXPECT_EQ(s[5001], L']');

  // The string may be its own argument.
  s = L"ab";
  s.Format(L"%s%s", static_cast<LPCWSTR>(s), static_cast<LPCWSTR>(s));
  EXPECT_STREQ(s, L"abab");

  s.Format(L"");
  EXPECT_TRUE(s.IsEmpty());
  s.AppendFormat(L"%d", 12);
  s.AppendFormat(L"-%s", L"x");
  EXPECT_STREQ(s, L"12-x");
}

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
  CString left(L"  x  ");
  EXPECT_STREQ(left.TrimLeft(), L"x  ");
  CString right(L"  x  ");
  EXPECT_STREQ(right.TrimRight(), L"  x");
}

TEST(CStringParts, LeftMidRightFindClampOutOfRange) {
  CString s(L"C:\\App\\Tavro.exe");
  EXPECT_STREQ(s.Left(3), L"C:\\");
  EXPECT_STREQ(s.Left(-1), L"");
  EXPECT_STREQ(s.Left(100), s);
  EXPECT_STREQ(s.Mid(7), L"Tavro.exe");
  EXPECT_STREQ(s.Mid(7, 5), L"Tavro");
  EXPECT_STREQ(s.Mid(100), L"");
  EXPECT_STREQ(s.Mid(-3, 2), L"C:");
  EXPECT_STREQ(s.Mid(12, 100), L".exe");
  EXPECT_STREQ(s.Right(3), L"exe");
  EXPECT_STREQ(s.Right(100), s);

  EXPECT_EQ(s.Find(L'\\'), 2);
  EXPECT_EQ(s.Find(L'\\', 3), 6);
  EXPECT_EQ(s.Find(L'\\', 7), -1);
  EXPECT_EQ(s.Find(L"App"), 3);
  EXPECT_EQ(s.Find(L"app"), -1);
  EXPECT_EQ(s.Find(L"exe", 100), -1);
  EXPECT_EQ(s.ReverseFind(L'\\'), 6);
  EXPECT_EQ(CString(L"abc").ReverseFind(L'\\'), -1);
}

TEST(CStringReplace, LeftToRightWithoutRescanning) {
  struct Case {
    const wchar_t* in;
    const wchar_t* from;
    const wchar_t* to;
    const wchar_t* out;
    int count;
  } cases[] = {
      {L"a\\\\b", L"\\\\", L"\\", L"a\\b", 1},
      {L"\\\\\\", L"\\\\", L"\\", L"\\\\", 1},      // three become two in one pass
      {L"\\\\\\\\\\", L"\\\\", L"\\", L"\\\\\\", 2},  // five become three
      {L"aaa", L"a", L"aa", L"aaaaaa", 3},           // replaced text is not rescanned
      {L"abc", L"x", L"y", L"abc", 0},
      {L"abc", L"", L"y", L"abc", 0},
      {L"abcabc", L"bc", L"", L"aa", 2},
  };
  for (const Case& c : cases) {
    CString s(c.in);
    EXPECT_EQ(s.Replace(c.from, c.to), c.count) << c.count;
    EXPECT_STREQ(s, c.out);
  }
  CString path(L"C:/App//x");
  EXPECT_EQ(path.Replace(L'/', L'\\'), 3);
  EXPECT_STREQ(path, L"C:\\App\\\\x");
}

TEST(CStringCompare, NoCaseIsOrdinalAndCaseIsExact) {
  EXPECT_EQ(CString(L"C:\\App\\BAK_TAVRO.EXE").CompareNoCase(L"c:\\app\\bak_tavro.exe"), 0);
  EXPECT_EQ(CString(L"ÄÖ").CompareNoCase(L"äö"), 0);
  EXPECT_LT(CString(L"a").CompareNoCase(L"B"), 0);
  EXPECT_GT(CString(L"ab").CompareNoCase(L"A"), 0);
  EXPECT_NE(CString(L"a").Compare(L"A"), 0);
  EXPECT_TRUE(CString(L"x") == L"x");
  EXPECT_TRUE(CString(L"x") != CString(L"X"));
  EXPECT_STREQ(CString(L"a") + L"b" + CString(L"c") + L'd', L"abcd");
  EXPECT_STREQ(CString(nullptr), L"");
}

}  // namespace
