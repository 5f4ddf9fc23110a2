// Reading the updater's command line: every reading rule and the order of
// the checks, as one table.
#include <gtest/gtest.h>

#include "program/CommandLine.h"

namespace {

// The package test of the table: everything exists as a file except paths
// that say otherwise.
bool FakePackageFile(const std::wstring& path) {
  return path.find(L"missing") == std::wstring::npos && path.find(L"folder") == std::wstring::npos;
}

// The updater's own folder, in the table: every folder but those named
// "elsewhere".
bool FakeOwnFolder(const std::wstring& folder) { return folder.find(L"elsewhere") == std::wstring::npos; }

// Both functions have the same signature, so exchanging them here would still compile. The package
// test comes first, the folder test second.
const RequestTests kTests = {&FakePackageFile, &FakeOwnFolder};

// Rows are filled by position, so a new field belongs at the end, with a default, or every row
// shifts. A refused row stops after its message and leaves the rest at the defaults.
struct Case {
  const wchar_t* what;
  const wchar_t* commandLine;
  const wchar_t* message;  // nullptr: accepted
  // An accepted row must give all three paths: the test compares them with std::wstring, which may
  // not be done with a null pointer.
  const wchar_t* package = nullptr;
  const wchar_t* mainExe = nullptr;
  const wchar_t* installDir = nullptr;
  // The value is compared as 32 bits. Both -1 and 99999999999 are expected as 4294967295, the
  // first by wrapping round and the second by stopping at the largest value.
  unsigned long handle = 0;
  // Stays true where the switch is misplaced or in capitals, since such an argument is ignored and
  // not refused.
  bool restart = true;  // the main program is started again after the update
};

// The rows that break two rules fix the order of the checks: arguments and handle first, then the
// run folder, then the package. The handle is read up to the first character that is no digit, so
// 12ab gives 12, while abc and 0x1F give 0 and are refused. In the main program path a run of
// backslashes shrinks as if halved twice, rounding up: 5 to 3 to 2, and 8 to 4 to 2. The install
// folder is that path up to and including its last backslash, which may not be the first
// character.
const Case kCases[] = {
    {L"the main program's own form", LR"("C:\App\TavroUpdate.exe" "C:\Temp\update.zip" "C:\App\Tavro.exe" 132456)",
     nullptr, LR"(C:\Temp\update.zip)", LR"(C:\App\Tavro.exe)", LR"(C:\App\)", 132456},
    {L"no quotes at all", LR"(C:\App\TavroUpdate.exe C:\Temp\update.zip C:\App\Tavro.exe 132456)", nullptr,
     LR"(C:\Temp\update.zip)", LR"(C:\App\Tavro.exe)", LR"(C:\App\)", 132456},
    {L"quoted arguments separated by tabs", L"u.exe \"C:\\p.zip\"\t\"C:\\App\\Tavro.exe\"\t12", nullptr, LR"(C:\p.zip)",
     LR"(C:\App\Tavro.exe)", LR"(C:\App\)", 12},
    {L"plain arguments separated only by tabs are not split", L"u.exe C:\\p.zip\tC:\\App\\Tavro.exe\t12",
     kMsgBadArguments},
    {L"extra arguments after the handle are ignored", LR"(u.exe "C:\p.zip" "C:\App\Tavro.exe" 7 --x "y")", nullptr,
     LR"(C:\p.zip)", LR"(C:\App\Tavro.exe)", LR"(C:\App\)", 7},
    // The one argument read after the handle, read as every argument is.
    {L"--no-restart after the handle", LR"(u.exe "C:\p.zip" "C:\App\Tavro.exe" 7 --no-restart)", nullptr,
     LR"(C:\p.zip)", LR"(C:\App\Tavro.exe)", LR"(C:\App\)", 7, false},
    {L"what follows --no-restart is ignored", LR"(u.exe "C:\p.zip" "C:\App\Tavro.exe" 7 "--no-restart" x)", nullptr,
     LR"(C:\p.zip)", LR"(C:\App\Tavro.exe)", LR"(C:\App\)", 7, false},
    {L"--no-restart only right after the handle", LR"(u.exe "C:\p.zip" "C:\App\Tavro.exe" 7 x --no-restart)", nullptr,
     LR"(C:\p.zip)", LR"(C:\App\Tavro.exe)", LR"(C:\App\)", 7, true},
    {L"--no-restart in capitals is another argument", LR"(u.exe "C:\p.zip" "C:\App\Tavro.exe" 7 --NO-RESTART)", nullptr,
     LR"(C:\p.zip)", LR"(C:\App\Tavro.exe)", LR"(C:\App\)", 7, true},
    {L"a tab after a plain handle is no separator", L"u.exe \"C:\\p.zip\" \"C:\\App\\Tavro.exe\" 7\t--no-restart",
     nullptr, LR"(C:\p.zip)", LR"(C:\App\Tavro.exe)", LR"(C:\App\)", 7, true},
    {L"--no-restart in the handle's place", LR"(u.exe "C:\p.zip" "C:\App\Tavro.exe" --no-restart)", kMsgBadArguments},
    {L"slashes and doubled backslashes", LR"(u.exe "C:\p.zip" "C:/App//Tavro.exe" 5)", nullptr, LR"(C:\p.zip)",
     LR"(C:\App\Tavro.exe)", LR"(C:\App\)", 5},
    // Folding a leading pair of separators would turn these into paths on the
    // current drive, and the update would be written there: refused.
    {L"a network path", LR"(u.exe "C:\p.zip" "\\srv\share\Tavro.exe" 5)", kMsgBadRunDir},
    {L"a network path with slashes", LR"(u.exe "C:\p.zip" "//srv/share/Tavro.exe" 5)", kMsgBadRunDir},
    {L"a long-path form", LR"(u.exe "C:\p.zip" "\\?\C:\App\Tavro.exe" 5)", kMsgBadRunDir},
    {L"a device path", LR"(u.exe "C:\p.zip" "\\.\C:\App\Tavro.exe" 5)", kMsgBadRunDir},
    {L"a backslash and a slash", LR"(u.exe "C:\p.zip" "\/srv\share\Tavro.exe" 5)", kMsgBadRunDir},
    {L"one leading backslash is a path on the current drive", LR"(u.exe "C:\p.zip" "\App\Tavro.exe" 5)", nullptr,
     LR"(C:\p.zip)", LR"(\App\Tavro.exe)", LR"(\App\)", 5},
    {L"runs of five to eight backslashes become two", LR"(u.exe "C:\p.zip" "C:\a\\\\\b\\\\\\\\x.exe" 5)", nullptr,
     LR"(C:\p.zip)", LR"(C:\a\\b\\x.exe)", LR"(C:\a\\b\\)", 5},
    {L"the package path is not normalised", LR"(u.exe "C:/dl//p.zip" "C:\App\Tavro.exe" 5)", nullptr,
     LR"(C:/dl//p.zip)", LR"(C:\App\Tavro.exe)", LR"(C:\App\)", 5},
    {L"spaces inside a quoted package path stay", LR"(u.exe "C:\my dl\ p .zip" "C:\App\Tavro.exe" 5)", nullptr,
     LR"(C:\my dl\ p .zip)", LR"(C:\App\Tavro.exe)", LR"(C:\App\)", 5},
    {L"text right after a closing quote starts the next argument", LR"(u.exe "C:\p.zip"C:\App\Tavro.exe 5)", nullptr,
     LR"(C:\p.zip)", LR"(C:\App\Tavro.exe)", LR"(C:\App\)", 5},
    {L"a backslash before a quote is ordinary", LR"(u.exe "C:\dl\" "C:\App\Tavro.exe" 5)", nullptr, LR"(C:\dl\)",
     LR"(C:\App\Tavro.exe)", LR"(C:\App\)", 5},
    {L"own path only", LR"("C:\App\TavroUpdate.exe")", kMsgBadArguments},
    {L"own path with trailing white space", L"C:\\App\\TavroUpdate.exe   \t ", kMsgBadArguments},
    {L"own path unquoted, no space", LR"(C:\App\TavroUpdate.exe)", kMsgBadArguments},
    {L"own path with an unclosed quote", LR"("C:\App\TavroUpdate.exe C:\p.zip C:\App\Tavro.exe 5)", kMsgBadArguments},
    {L"only a package path", LR"(u.exe "C:\p.zip")", kMsgBadArguments},
    {L"plain main path and no handle: it is read again as the handle", LR"(u.exe "C:\p.zip" C:\App\Tavro.exe)",
     kMsgBadArguments},
    {L"quoted main path and no handle", LR"(u.exe "C:\p.zip" "C:\App\Tavro.exe")", kMsgBadArguments},
    {L"an argument with no closing quote", LR"(u.exe "C:\p.zip" "C:\App\Tavro.exe 5)", kMsgBadArguments},
    {L"an empty quoted argument", LR"(u.exe "" "C:\App\Tavro.exe" 5)", kMsgBadArguments},
    {L"handle 0", LR"(u.exe "C:\p.zip" "C:\App\Tavro.exe" 0)", kMsgBadArguments},
    {L"handle abc", LR"(u.exe "C:\p.zip" "C:\App\Tavro.exe" abc)", kMsgBadArguments},
    {L"handle 0x1F", LR"(u.exe "C:\p.zip" "C:\App\Tavro.exe" 0x1F)", kMsgBadArguments},
    {L"handle 12ab", LR"(u.exe "C:\p.zip" "C:\App\Tavro.exe" 12ab)", nullptr, LR"(C:\p.zip)", LR"(C:\App\Tavro.exe)",
     LR"(C:\App\)", 12},
    {L"quoted handle with blanks", LR"(u.exe "C:\p.zip" "C:\App\Tavro.exe" " 77 ")", nullptr, LR"(C:\p.zip)",
     LR"(C:\App\Tavro.exe)", LR"(C:\App\)", 77},
    {L"handle -1", LR"(u.exe "C:\p.zip" "C:\App\Tavro.exe" -1)", nullptr, LR"(C:\p.zip)", LR"(C:\App\Tavro.exe)",
     LR"(C:\App\)", 4294967295ul},
    {L"handle 65535 would reach every top-level window", LR"(u.exe "C:\p.zip" "C:\App\Tavro.exe" 65535)",
     kMsgBadArguments},
    {L"handle 65534", LR"(u.exe "C:\p.zip" "C:\App\Tavro.exe" 65534)", nullptr, LR"(C:\p.zip)", LR"(C:\App\Tavro.exe)",
     LR"(C:\App\)", 65534},
    {L"handle beyond 32 bits", LR"(u.exe "C:\p.zip" "C:\App\Tavro.exe" 99999999999)", nullptr, LR"(C:\p.zip)",
     LR"(C:\App\Tavro.exe)", LR"(C:\App\)", 4294967295ul},
    {L"main path without a backslash", LR"(u.exe "C:\p.zip" "Tavro.exe" 5)", kMsgBadRunDir},
    {L"main path whose only backslash is first", LR"(u.exe "C:\p.zip" "\Tavro.exe" 5)", kMsgBadRunDir},
    {L"main path C\\x.exe is accepted", LR"(u.exe "C:\p.zip" "C\x.exe" 5)", nullptr, LR"(C:\p.zip)", LR"(C\x.exe)",
     LR"(C\)", 5},
    {L"an install folder that is not the updater's own", LR"(u.exe "C:\p.zip" "C:\elsewhere\Tavro.exe" 5)",
     kMsgBadRunDir},
    {L"another folder is reported before a missing package", LR"(u.exe "C:\missing.zip" "C:\elsewhere\T.exe" 5)",
     kMsgBadRunDir},
    {L"missing package", LR"(u.exe "C:\missing.zip" "C:\App\Tavro.exe" 5)", kMsgBadPackage},
    {L"package names a folder", LR"(u.exe "C:\folder" "C:\App\Tavro.exe" 5)", kMsgBadPackage},
    {L"handle 0 is reported before a missing package", LR"(u.exe "C:\missing.zip" "C:\App\Tavro.exe" 0)",
     kMsgBadArguments},
    {L"a bad run folder is reported before a missing package", LR"(u.exe "C:\missing.zip" "Tavro.exe" 5)",
     kMsgBadRunDir},
    {L"a network path is reported before a missing package", LR"(u.exe "C:\missing.zip" "\\srv\share\Tavro.exe" 5)",
     kMsgBadRunDir},
    {L"handle 65535 is reported before a network path", LR"(u.exe "C:\p.zip" "\\srv\s\Tavro.exe" 65535)",
     kMsgBadArguments},
};

TEST(ParseUpdateRequest, Table) {
  for (const Case& c : kCases) {
    // The checks below do not say which row they belong to; this adds the row's label to each
    // failure.
    SCOPED_TRACE(testing::PrintToString(std::wstring(c.what)));
    // Made anew for each row, so that values from an accepted row cannot hide a field left unset
    // or make a refusal look filled.
    UpdateRequest request;
    const wchar_t* message = ParseUpdateRequest(c.commandLine, kTests, request);
    if (c.message) {
      ASSERT_NE(message, nullptr);
      // Compares the text of the messages, not their addresses.
      EXPECT_STREQ(message, c.message);
      // Holds for late refusals too: with a missing package, the paths and the handle were already
      // read from the line, yet none of them may reach the caller.
      EXPECT_TRUE(request.packagePath.empty() && request.mainExePath.empty() && request.notifyWnd == nullptr);
      continue;
    }
    // A failure here leaves the whole test, so the rows after it go unchecked; the comparisons
    // below let the loop go on.
    ASSERT_EQ(message, nullptr) << "failed with a message";
    EXPECT_EQ(request.packagePath, c.package);
    EXPECT_EQ(request.mainExePath, c.mainExe);
    EXPECT_EQ(request.installDir, c.installDir);
    // The cast to unsigned long keeps the low 32 bits, so in a 64-bit build the row for -1 passes
    // whether the handle was widened with its sign or with zeros.
    EXPECT_EQ(static_cast<unsigned long>(reinterpret_cast<ULONG_PTR>(request.notifyWnd)), c.handle);
    EXPECT_EQ(request.restartMainProgram, c.restart);
  }
}

// The switch must be the only argument and stand without quotes; blanks after it do no harm. An
// ordinary update line or the program's path alone is no recovery start, so neither may be taken
// for one.
TEST(ParseUpdateRequest, TheRecoveryStartIsTheSwitchAlone) {
  const struct {
    const wchar_t* commandLine;
    bool recovery;
  } cases[] = {
      {LR"("C:\App\TavroUpdate.exe" --recover)", true},
      {LR"(C:\App\TavroUpdate.exe --recover  )", true},
      {LR"("C:\App\TavroUpdate.exe" --recover x)", false},
      {LR"("C:\App\TavroUpdate.exe" "--recover")", false},
      {LR"("C:\App\TavroUpdate.exe" "C:\p.zip" "C:\App\Tavro.exe" 5)", false},
      {LR"("C:\App\TavroUpdate.exe")", false},
  };
  // Only the yes or no of IsRecoveryStart is tested here. The command line is printed on failure
  // because these rows have no label.
  for (const auto& c : cases)
    EXPECT_EQ(IsRecoveryStart(c.commandLine), c.recovery) << testing::PrintToString(std::wstring(c.commandLine));
}

}  // namespace
