// Paths and texts as the whole tree handles them, and the three readers of a
// program's own name side by side.
#include <gtest/gtest.h>

#include <windows.h>

#include <cwchar>
#include <string>

#include "base/PathText.h"
#include "tests/support/Files.h"

namespace {

TEST(PathText, SeparatorsTrimmingAndSlashFolding) {
  for (wchar_t c : {L'\\', L'/'}) EXPECT_TRUE(IsPathSeparator(c)) << c;
  for (wchar_t c : {L':', L'.', L' ', L'a', L'\0'}) EXPECT_FALSE(IsPathSeparator(c)) << c;

  EXPECT_EQ(WithBackslashes(L"Z:/work//a\\b/"), L"Z:\\work\\\\a\\b\\");
  EXPECT_EQ(WithBackslashes(L""), L"");

  const struct {
    const wchar_t* text;
    const wchar_t* trimmed;
  } kTrims[] = {
      {L"  a b  ", L"a b"}, {L"\t\r\n\v\f x \t", L"x"}, {L"   ", L""}, {L"", L""}, {L"x", L"x"},
  };
  for (const auto& c : kTrims) EXPECT_EQ(TrimWhiteSpace(c.text), c.trimmed) << c.text;
}

TEST(PathText, NamesCompareWithoutCaseOnly) {
  EXPECT_TRUE(IsSamePathNoCase(LR"(C:\App\BAK_Tavro.EXE)", LR"(c:\app\bak_tavro.exe)"));
  EXPECT_TRUE(IsSamePathNoCase(L"C:\\\u00c9t\u00e9\\x", L"c:\\\u00e9T\u00c9\\X"));
  EXPECT_FALSE(IsSamePathNoCase(LR"(C:\App\bak_tavro.exe)", LR"(C:\App\bak_tavro.exe.)"));
  EXPECT_FALSE(IsSamePathNoCase(LR"(C:\App\bak_tavro.exe)", LR"(C:/App/bak_tavro.exe)"));
}

TEST(PathText, JoinRefusesWhatDoesNotFit) {
  WCHAR out[MAX_PATH];
  const std::wstring a(100, L'a'), b(100, L'b');
  ASSERT_TRUE(JoinPath(out, a.c_str(), b.c_str(), std::wstring(59, L'c').c_str()));
  EXPECT_EQ(wcslen(out), 259u);
  EXPECT_EQ(std::wstring(out), a + b + std::wstring(59, L'c'));
  EXPECT_FALSE(JoinPath(out, a.c_str(), b.c_str(), std::wstring(60, L'c').c_str()));
  EXPECT_EQ(out[0], L'\0');
  EXPECT_FALSE(JoinPath(out, std::wstring(400, L'x').c_str(), L""));
  ASSERT_TRUE(JoinPath(out, L"", L""));
  EXPECT_EQ(out[0], L'\0');
}

TEST(PathText, OnlyAFileIsAnExistingFile) {
  wchar_t self[MAX_PATH];
  ASSERT_GT(GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
  EXPECT_TRUE(IsExistingFile(self));
  EXPECT_FALSE(IsExistingFile(L"C:\\windows"));
  EXPECT_FALSE(IsExistingFile(L"no such file here.zip"));

  TempDir dir;
  ASSERT_TRUE(dir.IsValid());
  ASSERT_TRUE(WriteWholeFile(dir / L"Tavro.exe", "x"));
  ASSERT_TRUE(SetFileAttributesW((dir / L"Tavro.exe").c_str(), FILE_ATTRIBUTE_READONLY));
  ASSERT_TRUE(CreateDirectoryW((dir / L"TavrointfProxy.dll").c_str(), nullptr));
  EXPECT_TRUE(IsExistingFile(dir / L"Tavro.exe"));
  EXPECT_FALSE(IsExistingFile(dir / L"TavrointfProxy.dll"));
  EXPECT_FALSE(IsExistingFile(dir / L"absent.exe"));
}

// One command line through the three readers: where they agree, and where
// each program's own rule makes them differ.
TEST(PathText, TheThreeReadersOfAProgramsOwnName) {
  const struct {
    const wchar_t* line;
    const wchar_t* updater;    // AfterOwnNameQuoteOrSpace
    const wchar_t* restart;    // ArgumentsAfterOwnNameQuoteOrSpace
    const wchar_t* registrar;  // ArgumentsAfterOwnNameOutsideQuotes
  } kCases[] = {
      {LR"("C:\App\u.exe" "a b" 1)", LR"( "a b" 1)", LR"("a b" 1)", LR"("a b" 1)"},
      {LR"(C:\App\u.exe  x y )", LR"( x y )", L"x y", L"x y"},
      {L"u.exe", L"", L"", L""},
      // An unclosed quote: the updater reads on from the whole line (and
      // refuses its empty first argument); the others have nothing.
      {LR"("C:\App\u.exe x)", LR"("C:\App\u.exe x)", L"", L""},
      // A tab ends the name only for the registrar.
      {L"u.exe\tx y", L"y", L"y", L"x y"},
      // Quotes inside the name: only the registrar reads them as Windows does.
      {LR"(C:\"Program Files"\u.exe ab)", LR"(Files"\u.exe ab)", LR"(Files"\u.exe ab)", L"ab"},
      {L"", L"", L"", L""},
      // How the programs' own command lines read.
      {LR"("C:\App\TavroUpdate.exe" "C:\Temp\u.zip" "C:\App\Tavro.exe" 132456)",
       LR"( "C:\Temp\u.zip" "C:\App\Tavro.exe" 132456)", LR"("C:\Temp\u.zip" "C:\App\Tavro.exe" 132456)",
       LR"("C:\Temp\u.zip" "C:\App\Tavro.exe" 132456)"},
      {LR"(C:\App\TavroRegister.exe  cmd --x )", L" cmd --x ", L"cmd --x", L"cmd --x"},
      {LR"(C:\App\TavroRegister.exe)", L"", L"", L""},
      {LR"("C:\App\Tavro Register.exe")", L"", L"", L""},
      {LR"("unterminated arg)", LR"("unterminated arg)", L"", L""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(c.line)));
    EXPECT_EQ(AfterOwnNameQuoteOrSpace(c.line), c.updater);
    EXPECT_EQ(ArgumentsAfterOwnNameQuoteOrSpace(c.line), c.restart);
    EXPECT_EQ(ArgumentsAfterOwnNameOutsideQuotes(c.line), c.registrar);
  }
}

}  // namespace
