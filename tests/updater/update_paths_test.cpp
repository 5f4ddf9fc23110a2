// The paths of the update: the backup's name, the test for items that climb
// out of the install folder, and the bounded target path.
#include <gtest/gtest.h>

#include <string>

#include "UpdatePaths.h"

namespace {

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
  // Step by step, the slashes become backslashes, the single dot drops out, the doubled separator
  // counts as one, and lib is cancelled by the two dots after it.
  EXPECT_TRUE(IsSamePathNoCase(FullPath(LR"(C:\App/./lib\\..\Tavro.exe)"), LR"(C:\App\Tavro.exe)"));
}

// The test makes none of these files, so the answer has to come from the path text. A dot or
// blanks at the end of the last name count for nothing, as in Windows path rules.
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
    // This is matched as plain text, not as a whole folder name: "update" fits "update../x.dll",
    // while the separator in "update/" keeps "updatex.txt" out. An empty one fits every name.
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
    // The string supplies the length that the call takes beside the pointer.
    std::wstring name = c.name;
    EXPECT_EQ(HasDotDotComponent(name.c_str(), name.size()), c.dotDot) << name;
  }
  // Only the given length counts.
  EXPECT_FALSE(HasDotDotComponent(L"a/../b", 2));
}

TEST(BuildTargetPath, JoinsOrRefusesWhatDoesNotFit) {
  wchar_t target[MAX_PATH];
  const std::wstring dir = LR"(C:\App\)";
  // A length of 9 takes "lib/a.dll" and leaves XYZ out; the slash is copied as it stands. The
  // buffer has no value before this call, so a failure must end the test before it is read.
  ASSERT_TRUE(BuildTargetPath(dir, L"lib/a.dllXYZ", 9, target));
  EXPECT_STREQ(target, LR"(C:\App\lib/a.dll)");

  // 259 units and the terminator fit; one more does not, and nothing is cut.
  std::wstring name(MAX_PATH - 1 - dir.size(), L'n');
  // The folder takes 7 units and the name 252, which makes 259 and leaves the last of the 260 for
  // the terminator.
  ASSERT_TRUE(BuildTargetPath(dir, name.c_str(), name.size(), target));
  EXPECT_EQ(std::wstring(target), dir + name);
  name += L'n';
  EXPECT_FALSE(BuildTargetPath(dir, name.c_str(), name.size(), target));
  // The buffer still held the 259-unit path from the call before, so this shows that a refusal
  // empties it.
  EXPECT_EQ(target[0], L'\0');
}

}  // namespace
