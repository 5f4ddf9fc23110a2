// The registrar's logic that needs no window: reading the command, what the
// component line shows, which program a command may run, the component paths
// and which file is reported missing, the regsvr32 command and the texts in
// both languages.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <utility>
#include <vector>

#include "ComponentFiles.h"
#include "RegistrationCommand.h"
#include "RegistrationTexts.h"
#include "base/PathText.h"

namespace {

// Stands for the main program beside the registrar. It supplies the default command, which the
// expected values below show in quotes and followed by --register.
const std::wstring kMainExe = LR"(C:\App\Tavro.exe)";

// A row follows one process command line through both stages: first the command taken from it,
// then the name displayed for that command.
struct CommandCase {
  const wchar_t* what;
  const wchar_t* processCommandLine;
  const wchar_t* command;      // what the job runs first
  const wchar_t* displayName;  // what the component line shows of it
};

// Whatever follows the registrar's own name is trimmed, and fewer than two characters count as no
// command: "   x  " leaves x, one character, and the default is used, while xy is taken as it is.
// The display name is the text between a leading quote and the next one; without such a pair it is
// the whole command, and for ""x it is empty.
const CommandCase kCommandCases[] = {
    {L"no arguments, quoted own name", LR"("C:\App\TavroRegister.exe")", LR"("C:\App\Tavro.exe" --register)",
     LR"(C:\App\Tavro.exe)"},
    {L"no arguments, plain own name", LR"(C:\App\TavroRegister.exe)", LR"("C:\App\Tavro.exe" --register)",
     LR"(C:\App\Tavro.exe)"},
    {L"blanks only", L"TavroRegister.exe  \t  ", LR"("C:\App\Tavro.exe" --register)", LR"(C:\App\Tavro.exe)"},
    {L"one character", L"TavroRegister.exe   x  ", LR"("C:\App\Tavro.exe" --register)", LR"(C:\App\Tavro.exe)"},
    {L"two characters are a command", L"TavroRegister.exe xy", L"xy", L"xy"},
    {L"a quoted path and a switch", LR"("C:\App\TavroRegister.exe" "D:\Other\Tavro.exe" --register)",
     LR"("D:\Other\Tavro.exe" --register)", LR"(D:\Other\Tavro.exe)"},
    {L"an unquoted path shows the whole command", LR"(TavroRegister.exe D:\Other\Tavro.exe --register)",
     LR"(D:\Other\Tavro.exe --register)", LR"(D:\Other\Tavro.exe --register)"},
    {L"a single opening quote shows the whole command", LR"(TavroRegister.exe "D:\Other\Tavro.exe --register)",
     LR"("D:\Other\Tavro.exe --register)", LR"("D:\Other\Tavro.exe --register)"},
    {L"two leading quotes show nothing", LR"(TavroRegister.exe ""x --register)", LR"(""x --register)", L""},
    {L"two quotes alone are a command", LR"(TavroRegister.exe "")", LR"("")", L""},
    {L"a quote later on does not count", LR"(TavroRegister.exe x"y"z)", LR"(x"y"z)", LR"(x"y"z)"},
    {L"own name with spaces inside quotes",
     LR"("C:\Program Files\Tavro\TavroRegister.exe" "C:\Program Files\Tavro\Tavro.exe" --register)",
     LR"("C:\Program Files\Tavro\Tavro.exe" --register)", LR"(C:\Program Files\Tavro\Tavro.exe)"},
    {L"own name quoted in the middle", LR"(C:\"Program Files"\TavroRegister.exe ab)", L"ab", L"ab"},
    {L"own name followed by a tab", L"TavroRegister.exe\tab", L"ab", L"ab"},
    {L"trailing white space of every kind is trimmed", L"TavroRegister.exe  ab c \r\n\t\v", L"ab c", L"ab c"},
    {L"own name with no closing quote takes everything", LR"("C:\App\TavroRegister.exe ab)",
     LR"("C:\App\Tavro.exe" --register)", LR"(C:\App\Tavro.exe)"},
};

TEST(RegistrationCommand, CommandAndDisplayNameFromTheCommandLine) {
  for (const CommandCase& c : kCommandCases) {
    SCOPED_TRACE(testing::Message() << c.what);
    // The same two calls in sequence as a start of the registrar needs: cut off the own name,
    // quotes considered, then fall back to the main program if too little is left.
    std::wstring command = CommandOrDefault(ArgumentsAfterOwnNameOutsideQuotes(c.processCommandLine), kMainExe);
    EXPECT_EQ(command, c.command);
    // Taken from the resulting command, not from the process command line, so the default command
    // displays the main program's path.
    EXPECT_EQ(DisplayNameFromCommand(command), c.displayName);
  }
}

// The main program of these cases, and what the identity test of the table
// takes for it: other spellings of the same file, and a relative path from
// its folder as the current directory. Every other path is another file or
// none.
const std::wstring kOwnMain = LR"(C:\Program Files\Tavro\Tavro.exe)";
const wchar_t* const kOwnMainSpellings[] = {
    LR"(C:\Program Files\Tavro\Tavro.exe)",
    LR"(c:\PROGRAM FILES\tavro\TAVRO.EXE)",
    LR"(C:\PROGRA~1\Tavro\Tavro.exe)",
    LR"(C:\Program Files\Tavro\..\Tavro\Tavro.exe)",
    L"Tavro.exe",
};

// Separates what a command names from what may run: program is the text cut from the command,
// while asked and runs tell how the decision about it was reached.
struct ProgramCase {
  const wchar_t* what;
  const wchar_t* command;
  const wchar_t* program;  // what the command names
  // False only where the command names no program; there is then nothing to compare, and the
  // identity test must not be called with an empty path.
  bool asked;              // whether the identity test was asked
  bool runs;               // it runs, as the main program by its own path
};

// A quoted program ends at the next quote, an unquoted one at the first blank or tab. So
// C:\Program Files\Tavro\Tavro.exe --register without quotes names C:\Program and does not run.
// With an opening quote only, the rest of the line is the program: it matches when nothing follows
// the path, and fails when --register has become part of the name.
const ProgramCase kProgramCases[] = {
    {L"the default command", LR"("C:\Program Files\Tavro\Tavro.exe" --register)", kOwnMain.c_str(), true, true},
    {L"the closing quote ends the program, whatever follows", LR"("C:\Program Files\Tavro\Tavro.exe"--register x)",
     kOwnMain.c_str(), true, true},
    {L"another spelling of the same file, in quotes", LR"("c:\PROGRAM FILES\tavro\TAVRO.EXE" --register)",
     LR"(c:\PROGRAM FILES\tavro\TAVRO.EXE)", true, true},
    {L"an 8.3 name, unquoted", LR"(C:\PROGRA~1\Tavro\Tavro.exe --register)", LR"(C:\PROGRA~1\Tavro\Tavro.exe)", true,
     true},
    {L"a tab ends an unquoted program", L"C:\\PROGRA~1\\Tavro\\Tavro.exe\t--register",
     LR"(C:\PROGRA~1\Tavro\Tavro.exe)", true, true},
    {L"a relative path to the same file", L"Tavro.exe --register", L"Tavro.exe", true, true},
    {L"a program with no arguments", LR"("C:\Program Files\Tavro\..\Tavro\Tavro.exe")",
     LR"(C:\Program Files\Tavro\..\Tavro\Tavro.exe)", true, true},
    {L"no closing quote: the program runs to the end", LR"("C:\Program Files\Tavro\Tavro.exe)", kOwnMain.c_str(), true,
     true},
    {L"no closing quote, with arguments", LR"("C:\Program Files\Tavro\Tavro.exe --register)",
     LR"(C:\Program Files\Tavro\Tavro.exe --register)", true, false},
    {L"another folder's Tavro.exe", LR"("D:\Other\Tavro.exe" --register)", LR"(D:\Other\Tavro.exe)", true, false},
    {L"a system program", LR"(C:\windows\system32\cmd.exe /c whoami)", LR"(C:\windows\system32\cmd.exe)", true, false},
    {L"an unquoted path with a blank ends at the blank", LR"(C:\Program Files\Tavro\Tavro.exe --register)",
     LR"(C:\Program)", true, false},
    {L"quotes inside an unquoted program are its text", LR"(C:\"Program Files"\Tavro\Tavro.exe --register)",
     LR"(C:\"Program)", true, false},
    {L"two quotes name no program", LR"("" --register)", L"", false, false},
    {L"a leading blank names no program", L" Tavro.exe --register", L"", false, false},
};

// Checks the cut, the decision and the question put to the identity test for each row, so that a
// right answer reached without asking would fail too.
TEST(RegistrationCommand, OnlyTheMainProgramBesideTheRegistrarRunsAndByItsOwnPath) {
  for (const ProgramCase& c : kProgramCases) {
    SCOPED_TRACE(testing::Message() << c.what);
    // Collects the pairs the identity test was asked about, in order. It is declared inside the
    // loop, so each row starts with none.
    std::vector<std::pair<std::wstring, std::wstring>> asked;
    const SameFileTest sameFile = [&asked](const std::wstring& a, const std::wstring& b) {
      asked.emplace_back(a, b);
      // Only a comparison with the main program can succeed. Swapped arguments would be answered
      // with false for every spelling but the main program's own path.
      if (b != kOwnMain) return false;
      for (const wchar_t* spelling : kOwnMainSpellings) {
        if (a == spelling) return true;
      }
      return false;
    };
    EXPECT_EQ(ProgramOfCommand(c.command), c.program);
    const CommandApplication application = ApplicationForCommand(c.command, kOwnMain, sameFile);
    EXPECT_EQ(application.program, c.program);
    // A command that may run gives the main program's own path, not the spelling in the command:
    // Tavro.exe --register yields C:\Program Files\Tavro\Tavro.exe, so the current directory has
    // no say in which file starts. Otherwise the application is empty.
    EXPECT_EQ(application.application, c.runs ? kOwnMain : L"");
    using Asked = std::vector<std::pair<std::wstring, std::wstring>>;
    // Either one question, with the named program first and the main program second, or none at
    // all.
    const Asked expected = c.asked ? Asked{{c.program, kOwnMain}} : Asked{};
    EXPECT_EQ(asked, expected);
  }
  // The default command names the main program itself, blanks and all.
  EXPECT_EQ(ProgramOfCommand(CommandOrDefault(L"", kOwnMain)), kOwnMain);
}

TEST(RegistrationCommand, WithoutTheMainProgramsPathNothingRuns) {
  bool asked = false;
  // The identity test given here would say yes to anything. An empty application can therefore
  // come only from the missing main program path, not from a comparison that failed.
  const CommandApplication application = ApplicationForCommand(LR"("C:\App\Tavro.exe" --register)", L"",
                                                               [&asked](const std::wstring&, const std::wstring&) {
                                                                 asked = true;
                                                                 return true;
                                                               });
  // The program is still cut from the command although nothing may run, so there is a name to
  // show.
  EXPECT_EQ(application.program, LR"(C:\App\Tavro.exe)");
  EXPECT_TRUE(application.application.empty());
  EXPECT_FALSE(asked);
}

// The application is a full path built from the system directory, so no search by name decides
// which regsvr32.exe runs.
TEST(RegistrationCommand, RegsvrRunsFromTheSystemDirectoryOnTheFullLibraryPath) {
  RegsvrCommand command;
  ASSERT_TRUE(FormRegsvrCommand(LR"(C:\windows\system32)", LR"(D:\My App\TavrointfProxy.dll)", command));
  EXPECT_EQ(command.application, LR"(C:\windows\system32\regsvr32.exe)");
  // Both paths are quoted; without quotes the blank in D:\My App would split the library's path
  // into two arguments. The switch /s keeps regsvr32 from showing message boxes.
  EXPECT_EQ(command.commandLine, LR"("C:\windows\system32\regsvr32.exe" "D:\My App\TavrointfProxy.dll" /s)");

  ASSERT_TRUE(FormRegsvrCommand(LR"(C:\)", LR"(C:\TavrointfProxy.dll)", command));
  EXPECT_EQ(command.application, LR"(C:\regsvr32.exe)");

  // With no directory there is no full path to form, so the call reports failure instead of
  // falling back to a bare regsvr32.exe. The job's table has the same empty directory and expects
  // regsvr32 to be skipped.
  EXPECT_FALSE(FormRegsvrCommand(L"", LR"(C:\TavrointfProxy.dll)", command));
}

// The row's folder, and the three paths and the flag expected from it.
struct PathCase {
  const wchar_t* what;
  const wchar_t* folder;  // as OwnFolder gives it; empty: it could not be read
  bool read;
  const wchar_t* mainExe;
  const wchar_t* proxy;
  const wchar_t* log;
};

const PathCase kPathCases[] = {
    {L"a folder, as OwnFolder ends it", LR"(C:\Program Files\Tavro\)", true, LR"(C:\Program Files\Tavro\Tavro.exe)",
     LR"(C:\Program Files\Tavro\TavrointfProxy.dll)", LR"(C:\Program Files\Tavro\TavroRegister.log)"},
    {L"a folder without its backslash", LR"(C:\App)", true, LR"(C:\App\Tavro.exe)", LR"(C:\App\TavrointfProxy.dll)",
     LR"(C:\App\TavroRegister.log)"},
    {L"a drive's root", LR"(C:\)", true, LR"(C:\Tavro.exe)", LR"(C:\TavrointfProxy.dll)", LR"(C:\TavroRegister.log)"},
    {L"a folder that could not be read", L"", false, LR"(\Tavro.exe)", LR"(\TavrointfProxy.dll)", L""},
};

TEST(ComponentFiles, PathsInTheRegistrarsOwnFolder) {
  for (const PathCase& c : kPathCases) {
    SCOPED_TRACE(testing::Message() << c.what);
    const ComponentPaths paths = ComponentPathsInFolder(c.folder);
    // Must be checked by whoever uses the paths: \Tavro.exe is a valid path to the current drive's
    // root and could happen to exist.
    EXPECT_EQ(paths.folderRead, c.read);
    EXPECT_EQ(paths.mainExe, c.mainExe);
    EXPECT_EQ(paths.proxy, c.proxy);
    EXPECT_EQ(paths.log, c.log);
  }
}

// The file test of the table: a path is a file unless it says otherwise.
bool FakeFile(const std::wstring& path) { return path.find(L"missing") == std::wstring::npos; }

// A row gives the two paths and the flag, and names by number which of the paths should be
// reported.
struct MissingCase {
  const wchar_t* what;
  const wchar_t* mainExe;
  const wchar_t* proxy;
  bool folderRead;
  int firstMissing;  // 0 none, 1 the main program, 2 the library
};

// The main program is looked at first, so it is the one named when both are missing. In the last
// row FakeFile would accept both paths, as neither contains "missing"; the main program is
// reported there solely because the folder was not read.
const MissingCase kMissingCases[] = {
    {L"both present", LR"(C:\a\Tavro.exe)", LR"(C:\a\TavrointfProxy.dll)", true, 0},
    {L"main program missing", LR"(C:\missing\Tavro.exe)", LR"(C:\a\TavrointfProxy.dll)", true, 1},
    {L"library missing", LR"(C:\a\Tavro.exe)", LR"(C:\missing\TavrointfProxy.dll)", true, 2},
    {L"both missing: the main program is named", LR"(C:\missing\Tavro.exe)", LR"(C:\missing\P.dll)", true, 1},
    {L"folder not read: the main program is named", LR"(\Tavro.exe)", LR"(\TavrointfProxy.dll)", false, 1},
};

TEST(ComponentFiles, FirstMissingFile) {
  for (const MissingCase& c : kMissingCases) {
    SCOPED_TRACE(testing::Message() << c.what);
    // Filled by position: main program, library, flag. The log path is left empty, since it plays
    // no part in the search.
    ComponentPaths paths{c.mainExe, c.proxy, c.folderRead};
    // The result points into paths, or is null when nothing is missing, so it may be used only as
    // long as paths exists and is unchanged.
    const std::wstring* missing = FirstMissingFile(paths, &FakeFile);
    const std::wstring* expected = c.firstMissing == 0 ? nullptr : c.firstMissing == 1 ? &paths.mainExe : &paths.proxy;
    // Compares addresses, not texts: the function must return the member itself, not an equal
    // string from elsewhere.
    EXPECT_EQ(missing, expected);
  }
}

// The same text in both languages. Where one has a %s the other has it too, because the language
// is chosen separately from the argument put in.
struct TextCase {
  RegistrationTextId id;
  const wchar_t* chinese;
  const wchar_t* english;
};

// Count, the end marker of the identifiers, has no row and is checked on its own in the test. A
// new text needs a row here, since nothing compares the number of rows with Count.
const TextCase kTextCases[] = {
    {RegistrationTextId::Component, L"初始化组件: %s", L"Initialize component: %s"},
    {RegistrationTextId::PleaseWait, L"请稍等...", L"Please wait..."},
    {RegistrationTextId::FileMissing, L"文件不存在: %s", L"File Not Exists: %s"},
    {RegistrationTextId::Success, L"初始化成功!", L"Initialize successfully!"},
    {RegistrationTextId::Failure, L"初始化失败!", L"Initialize failed!"},
    {RegistrationTextId::Busy, L"正在执行中....", L"In progress..."},
    {RegistrationTextId::Refused, L"拒绝运行: %s", L"Refused to run: %s"},
};

TEST(RegistrationTexts, BothLanguages) {
  for (const TextCase& c : kTextCases) {
    // The identifier is shown as a number because the texts themselves may not print readably on
    // every console.
    SCOPED_TRACE(testing::Message() << "text " << static_cast<int>(c.id));
    EXPECT_STREQ(RegistrationText(c.id, TRUE), c.chinese);
    EXPECT_STREQ(RegistrationText(c.id, FALSE), c.english);
  }
  // An identifier past the last text gives an empty string, not a null pointer; EXPECT_STREQ tells
  // the two apart.
  EXPECT_STREQ(RegistrationText(RegistrationTextId::Count, TRUE), L"");
}

// Only 936, the code page of simplified Chinese, selects the Chinese texts. Traditional Chinese,
// 950, gets English like the rest, and so do UTF-8, 65001, and 0.
TEST(RegistrationTexts, LanguageFromTheOemCodePage) {
  EXPECT_TRUE(IsChineseCodePage(936));
  for (UINT page : {437u, 850u, 932u, 949u, 950u, 65001u, 0u}) EXPECT_FALSE(IsChineseCodePage(page)) << page;
}

TEST(RegistrationTexts, ComposeTakesTheArgumentAsPlainText) {
  // The %s inside the path must come out unchanged. If the composed text were used as a format
  // again, or the argument searched for placeholders, 100%s would be altered or would read an
  // argument that does not exist.
  EXPECT_EQ(ComposeText(RegistrationTextId::Component, FALSE, LR"(C:\100%s\Tavro.exe)"),
            LR"(Initialize component: C:\100%s\Tavro.exe)");
  EXPECT_EQ(ComposeText(RegistrationTextId::FileMissing, TRUE, LR"(\Tavro.exe)"), LR"(文件不存在: \Tavro.exe)");
  // An empty argument leaves the text up to the placeholder, including the blank after the colon.
  EXPECT_EQ(ComposeText(RegistrationTextId::Component, TRUE, L""), L"初始化组件: ");
  // This text has no placeholder, so the argument is dropped and not appended.
  EXPECT_EQ(ComposeText(RegistrationTextId::Success, TRUE, L"ignored"), L"初始化成功!");
}

}  // namespace
