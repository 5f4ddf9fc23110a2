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

TEST(PathText, Utf8BothWays) {
  const struct {
    const wchar_t* text;
    const char* utf8;
  } kCases[] = {
      {L"", ""},
      {L"Tavro 1.0", "Tavro 1.0"},
      {L"初始化", "\xe5\x88\x9d\xe5\xa7\x8b\xe5\x8c\x96"},
      {L"\U0001f600", "\xf0\x9f\x98\x80"},  // a surrogate pair
      {L"\u00e9\r\n", "\xc3\xa9\r\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(c.text)));
    EXPECT_EQ(WideToUtf8(c.text), c.utf8);
    EXPECT_EQ(Utf8ToWide(c.utf8), c.text);
  }
  // What is not text becomes U+FFFD, never an empty result.
  EXPECT_EQ(WideToUtf8(std::wstring(L"a") + wchar_t(0xd800) + L"!"), "a\xef\xbf\xbd!");
  EXPECT_EQ(Utf8ToWide("a\xff!"), L"a\ufffd!");
}

TEST(PathText, NamesCompareWithoutCaseOnly) {
  EXPECT_TRUE(IsSamePathNoCase(LR"(C:\App\BAK_Tavro.EXE)", LR"(c:\app\bak_tavro.exe)"));
  EXPECT_TRUE(IsSamePathNoCase(L"C:\\\u00c9t\u00e9\\x", L"c:\\\u00e9T\u00c9\\X"));
  EXPECT_FALSE(IsSamePathNoCase(LR"(C:\App\bak_tavro.exe)", LR"(C:\App\bak_tavro.exe.)"));
  EXPECT_FALSE(IsSamePathNoCase(LR"(C:\App\bak_tavro.exe)", LR"(C:/App/bak_tavro.exe)"));
}

TEST(PathText, PathsPastACallsLimitTakeTheLongForm) {
  const std::wstring folder = L"C:\\" + std::wstring(240, L'f') + L"\\";
  const struct {
    std::wstring path;
    size_t limit;
    std::wstring expected;
  } cases[] = {
      {L"C:\\a\\b.txt", kPathCallLimit, L"C:\\a\\b.txt"},
      {folder + L"x.txt", kPathCallLimit, folder + L"x.txt"},  // 249 units: as it is
      {folder + L"x.txt", 240, L"\\\\?\\" + folder + L"x.txt"},
      {folder + std::wstring(20, L'n'), kPathCallLimit, L"\\\\?\\" + folder + std::wstring(20, L'n')},
      {L"C:/" + std::wstring(300, L'g') + L"/./h", kPathCallLimit, L"\\\\?\\C:\\" + std::wstring(300, L'g') + L"\\h"},
      {L"\\\\?\\C:\\" + std::wstring(300, L'k'), kPathCallLimit, L"\\\\?\\C:\\" + std::wstring(300, L'k')},
      {L"\\\\server\\share\\" + std::wstring(300, L's'), kPathCallLimit, L""},
  };
  for (const auto& c : cases) EXPECT_EQ(ForCall(c.path, c.limit), c.expected) << c.path.size();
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

// ---- The updater's paths: the backup's name, the test for items that climb
// out of the install folder, and the bounded target path.

TEST(BuildBackupPath, FoldsTheSeparatorTheFormatDoubles) {
  const struct {
    const wchar_t* installDir;
    const wchar_t* backup;
  } kCases[] = {
      {LR"(C:\App\)", LR"(C:\App\bak_tavro.exe)"},
      {LR"(\srv\share\)", LR"(\srv\share\bak_tavro.exe)"},
      {LR"(C\)", LR"(C\bak_tavro.exe)"},
      // Left by a run of five to eight backslashes in the main program path.
      {LR"(C:\a\\b\\)", LR"(C:\a\b\bak_tavro.exe)"},
      // Slashes are made backslashes only after the folding.
      {LR"(C:/App/)", LR"(C:\App\\bak_tavro.exe)"},
  };
  for (const auto& c : kCases) EXPECT_EQ(BuildBackupPath(c.installDir), c.backup) << c.installDir;
}

TEST(FullPath, ResolvesSeparatorsAndDots) {
  EXPECT_TRUE(IsSamePathNoCase(FullPath(LR"(C:\App/./lib\\..\Tavro.exe)"), LR"(C:\App\Tavro.exe)"));
}

TEST(NamesTheSameFile, ComparesFullPathsWithoutCase) {
  const struct {
    const wchar_t* a;
    const wchar_t* b;
    bool same;
  } kCases[] = {
      {LR"(C:\App\bak_tavro.exe)", LR"(c:\app\BAK_TAVRO.EXE)", true},
      {LR"(C:\App\bak_tavro.exe)", LR"(C:\App\.\bak_tavro.exe)", true},
      {LR"(C:\App\bak_tavro.exe)", LR"(C:\App\lib\..\bak_tavro.exe)", true},
      {LR"(C:\App\bak_tavro.exe)", LR"(C:\App\bak_tavro.exe.)", true},
      {LR"(C:\App\bak_tavro.exe)", LR"(C:\App\bak_tavro.exe  )", true},
      {LR"(C:\App\bak_tavro.exe)", LR"(C:\App\Tavro.exe)", false},
      {LR"(C:\App\bak_tavro.exe)", LR"(C:\Other\bak_tavro.exe)", false},
  };
  for (const auto& c : kCases) EXPECT_EQ(NamesTheSameFile(c.a, c.b), c.same) << c.a << L" | " << c.b;
}

TEST(HasTopFolderPrefix, OrdinalWithoutCaseAndWithEitherSeparator) {
  const struct {
    const wchar_t* name;
    const wchar_t* top;
    bool prefixed;
  } kCases[] = {
      {L"update/lib/a.dll", L"update/", true},
      {L"UPDATE/lib/a.dll", L"update/", true},
      {L"update\\lib\\a.dll", L"update/", true},
      {L"Update/", L"update\\", true},
      {L"update../x.dll", L"update", true},
      {L"\u00c9t\u00e9/a", L"\u00e9T\u00c9/", true},
      {L"readme.txt", L"Tavro.exe", false},
      {L"lib/a.dll", L"update/", false},
      {L"updatex.txt", L"update/", false},
      {L"upd", L"update/", false},
      {L"", L"update/", false},
      {L"anything", L"", true},
  };
  for (const auto& c : kCases) {
    const std::wstring name = c.name, top = c.top;
    EXPECT_EQ(HasTopFolderPrefix(name.c_str(), name.size(), top.c_str(), top.size()), c.prefixed)
        << name << L" | " << top;
  }
}

TEST(HasDotDotComponent, OnlyExactlyTwoDots) {
  const struct {
    const wchar_t* name;
    bool dotDot;
  } kCases[] = {
      {L"..", true},          {L"../x.dll", true},     {L"..\\x.dll", true},
      {L"lib/../x", true},    {L"lib\\..\\x", true},   {L"lib/..", true},
      {L"lib\\..", true},     {L"a/..\\b", true},      {L"", false},
      {L".", false},          {L"./x", false},         {L"...", false},
      {L"..x/y", false},      {L"x../y", false},       {L"lib/...", false},
      {L"lib/a..b/c", false}, {L"lib/.hidden", false}, {L"lib/a.dll", false},
  };
  for (const auto& c : kCases) {
    std::wstring name = c.name;
    EXPECT_EQ(HasDotDotComponent(name.c_str(), name.size()), c.dotDot) << name;
  }
  // Only the given length counts.
  EXPECT_FALSE(HasDotDotComponent(L"a/../b", 2));
}

TEST(BuildTargetPath, JoinsOrRefusesWhatDoesNotFit) {
  wchar_t target[MAX_PATH];
  const std::wstring dir = LR"(C:\App\)";
  ASSERT_TRUE(BuildTargetPath(dir, L"lib/a.dllXYZ", 9, target));
  EXPECT_STREQ(target, LR"(C:\App\lib/a.dll)");

  // 259 units and the terminator fit; one more does not, and nothing is cut.
  std::wstring name(MAX_PATH - 1 - dir.size(), L'n');
  ASSERT_TRUE(BuildTargetPath(dir, name.c_str(), name.size(), target));
  EXPECT_EQ(std::wstring(target), dir + name);
  name += L'n';
  EXPECT_FALSE(BuildTargetPath(dir, name.c_str(), name.size(), target));
  EXPECT_EQ(target[0], L'\0');
}

}  // namespace

TEST(PathText, NamesWindowsCannotHoldAreRefused) {
  const struct {
    const wchar_t* path;
    bool holds;
  } cases[] = {
      {L"lib/a.dll", true},
      {L"lib\\sub\\", true},
      {L"", true},
      {L"conf/console.txt", true},  // names that only begin like a device
      {L"com10.txt", true},
      {L"com0", true},
      {L"lpt", true},
      {L"a..b.txt", true},
      {L"\u4e2d\u6587.txt", true},
      {L"CON", false},
      {L"con.txt", false},
      {L"lib/NUL.dll", false},
      {L"aux/readme", false},
      {L"Prn.tar.gz", false},
      {L"COM1", false},
      {L"lpt9.log", false},
      {L"com\u00B9", false},
      {L"CON .log", false},
      {L"a:b.txt", false},
      {L"lib/file.dll:stream", false},
      {L"what?.txt", false},
      {L"tab\there", false},
      {L"name.", false},
      {L"name ", false},
      {L"folder./a.txt", false},
      {L"folder /a.txt", false},
      {L"./a.txt", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsPathWindowsCanHold(c.path, wcslen(c.path)), c.holds) << testing::PrintToString(std::wstring(c.path));
  }
}
