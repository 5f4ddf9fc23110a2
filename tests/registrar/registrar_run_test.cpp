// TavroRegister run for real, as an install has it: a copy of the program in
// a scratch install folder ("Tavro App", with a blank as under Program Files)
// beside the stand-ins for the main program and its proxy library, started
// with that folder as its current directory unless a test says otherwise.
// Beside it "other dir" holds stand-ins of its own, which must never be used.
// Programs are planted where they must never run: a regsvr32.exe in both
// folders, and a Tavro.exe in the scratch root, which Windows would take for
// an unquoted "<root>\Tavro App\Tavro.exe" if it were left to search. The
// window is read and driven through the test driver.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "RegistrationCommand.h"
#include "RegistrationJob.h"
#include "RegistrationTexts.h"
#include "base/PathText.h"
#include "resource.h"
#include "tests/support/Files.h"
#include "tests/support/ProgramPaths.h"
#include "tests/support/TestProcess.h"
#include "tests/support/Ui.h"

namespace {

constexpr DWORD kStartMs = 20000;    // until the window is up
constexpr DWORD kVerdictMs = 30000;  // until the job has shown its verdict
constexpr DWORD kReactMs = 10000;    // until the window reacts to one action
constexpr wchar_t kAboutCaption[] = L"关于 TavroRegister";
// How long the stand-in main program sleeps when a test needs the job to stay
// running: longer than any test, which ends the stand-in itself.
constexpr wchar_t kSleepForever[] = L"600000";

const std::wstring kRegistrarExe = TAVRO_PROGRAM(TAVROREGISTER);
const std::wstring kStandinTavro = TAVRO_PROGRAM(STANDIN_TAVRO);
const std::wstring kStandinProxy = TAVRO_PROGRAM(STANDIN_PROXY);
const std::wstring kStandinPlanted = TAVRO_PROGRAM(STANDIN_PLANTED);

// The language the registrar picks here: it follows the OEM code page, which
// it shares with this test (Wine takes it from LANG/LC_ALL).
BOOL SystemIsChinese() { return IsChineseCodePage(::GetOEMCP()); }

std::wstring Text(RegistrationTextId id, const std::wstring& arg = L"") {
  return ComposeText(id, SystemIsChinese(), arg);
}

std::wstring SystemDirectory() {
  wchar_t directory[MAX_PATH] = {};
  const UINT length = ::GetSystemDirectoryW(directory, MAX_PATH);
  return length > 0 && length < MAX_PATH ? std::wstring(directory, length) : std::wstring();
}

// One run of the registrar in a scratch install folder of its own.
class RegistrarRun : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_root.IsValid());
    for (const std::wstring& folder : {Dir(), OtherDir()}) {
      ASSERT_TRUE(CreateDirectories(folder));
      ASSERT_TRUE(::CopyFileW(kStandinTavro.c_str(), (folder + L"\\Tavro.exe").c_str(), FALSE));
      ASSERT_TRUE(::CopyFileW(kStandinProxy.c_str(), (folder + L"\\TavrointfProxy.dll").c_str(), FALSE));
      ASSERT_TRUE(::CopyFileW(kStandinPlanted.c_str(), (folder + L"\\regsvr32.exe").c_str(), FALSE));
    }
    ASSERT_TRUE(::CopyFileW(kRegistrarExe.c_str(), (Dir() + L"\\TavroRegister.exe").c_str(), FALSE));
    ASSERT_TRUE(::CopyFileW(kStandinPlanted.c_str(), (m_root / L"Tavro.exe").c_str(), FALSE));
    LONG deleted = ::RegDeleteTreeW(HKEY_CLASSES_ROOT, kProgId);
    ASSERT_TRUE(deleted == ERROR_SUCCESS || deleted == ERROR_FILE_NOT_FOUND) << deleted;
    for (const wchar_t* name : kStandinVariables) ::SetEnvironmentVariableW(name, nullptr);
    ::SetEnvironmentVariableW(L"TAVRO_STANDIN_RECORD", RecordPath().c_str());
    ::SetEnvironmentVariableW(L"TAVRO_STANDIN_STARTUP", (m_root / L"startup.txt").c_str());
  }

  void TearDown() override {
    if (m_registrar.IsRunning()) m_registrar.Kill();
    if (m_registrar.Pid() != 0) {
      for (DWORD child : ChildProcesses(m_registrar.Pid())) EndProcess(child);
    }
    for (const wchar_t* name : kStandinVariables) ::SetEnvironmentVariableW(name, nullptr);
    for (const std::wstring& planted :
         {Dir() + L"\\regsvr32.exe", OtherDir() + L"\\regsvr32.exe", m_root / L"Tavro.exe"}) {
      EXPECT_FALSE(FileExists(planted + L".ran")) << WideToUtf8(planted) << " ran";
    }
  }

  // The install folder: the registrar's own.
  std::wstring Dir() const { return m_root / L"Tavro App"; }
  std::wstring OtherDir() const { return m_root / L"other dir"; }
  std::wstring RecordPath() const { return m_root / L"record.txt"; }

  // "%DIR%" in a pattern stands for the install folder, "%OTHER%" for the
  // other folder, "%ROOT%" for the scratch root, "%SYS%" for the system
  // directory.
  std::wstring Expand(const std::wstring& pattern) const {
    std::wstring out = pattern;
    for (const auto& [name, value] : {std::pair<std::wstring, std::wstring>{L"%DIR%", Dir()},
                                      {L"%OTHER%", OtherDir()},
                                      {L"%ROOT%", m_root.Path()},
                                      {L"%SYS%", SystemDirectory()}}) {
      for (size_t at; (at = out.find(name)) != std::wstring::npos;) out.replace(at, name.size(), value);
    }
    return out;
  }

  // Starts the registrar's copy in the install folder with the arguments, in
  // that folder unless another current directory is given; ASSERT in the
  // caller.
  bool Start(const std::wstring& arguments = L"", const std::wstring& workDir = L"") {
    if (!m_registrar.Start(Dir() + L"\\TavroRegister.exe", arguments, workDir.empty() ? Dir() : workDir)) return false;
    ui::WindowQuery query;
    query.pid = m_registrar.Pid();
    query.className = L"#32770";
    query.caption = L"TavroRegister";
    m_window = ui::WaitForWindow(query, kStartMs);
    return m_window != nullptr;
  }

  std::wstring ComponentLine() const { return ui::ControlText(m_window, IDC_REGISTER_COMPONENT); }
  std::wstring StatusLine() const { return ui::ControlText(m_window, IDC_REGISTER_STATUS); }

  // The status line once the job has shown its verdict (or whatever it
  // shows when the wait runs out).
  std::wstring WaitForVerdict() const {
    const std::wstring success = Text(RegistrationTextId::Success), failure = Text(RegistrationTextId::Failure);
    ui::WaitUntil(
        [&] {
          std::wstring status = StatusLine();
          return status == success || status == failure;
        },
        kVerdictMs);
    return StatusLine();
  }

  // The command lines the stand-in main program was started with.
  std::vector<std::wstring> Recorded() const {
    std::vector<std::wstring> lines;
    for (const std::string& line : LinesOf(ReadWholeFile(RecordPath()).value_or(""), "\n")) {
      lines.push_back(Utf8ToWide(line));
    }
    return lines;
  }

  std::wstring LogPath() const { return Dir() + L"\\TavroRegister.log"; }

  // The registrar's log, each line without the time before it.
  std::vector<std::wstring> LogLines() const {
    constexpr size_t kTimeLength = 25;  // "2026-12-16 12:34:56.789Z "
    std::vector<std::wstring> lines;
    for (const std::string& line : LinesOf(ReadWholeFile(LogPath()).value_or(""), "\r\n")) {
      lines.push_back(Utf8ToWide(line.substr(std::min(line.size(), kTimeLength))));
    }
    return lines;
  }

  // The library path the proxy stand-in in a folder (the install folder
  // unless another is given) was registered from, or empty.
  std::wstring RegisteredLibrary(const std::wstring& folder = L"") const {
    const std::wstring marker = (folder.empty() ? Dir() : folder) + L"\\TavrointfProxy.registered";
    std::string bytes = ReadWholeFile(marker).value_or("");
    return std::wstring(reinterpret_cast<const wchar_t*>(bytes.data()), bytes.size() / sizeof(wchar_t));
  }

  // How the stand-in main program was asked to show its window (see
  // tests/standins/Tavro.cpp), or empty when it never ran.
  std::string StartupRecord() const { return ReadWholeFile(m_root / L"startup.txt").value_or(""); }

  // OK is pressed; the program ends with the exit code.
  void PressOkAndExpectExit(int exitCode) {
    ASSERT_TRUE(ui::ClickButton(m_window, IDC_REGISTER_OK));
    ASSERT_TRUE(m_registrar.WaitForExit(kReactMs)) << "OK did not close the window";
    EXPECT_EQ(static_cast<int>(m_registrar.ExitCode()), exitCode);
  }

  // The stand-in main program the job is waiting for.
  DWORD RunningMainProgram() const {
    DWORD found = 0;
    ui::WaitUntil(
        [&] {
          for (DWORD child : ChildProcesses(m_registrar.Pid())) found = child;
          return found != 0;
        },
        kReactMs);
    return found;
  }

  // Once something has asked for it, the about box opens, owned by the
  // window; it is closed again and the window stays.
  void ExpectAboutBoxOpens() {
    ui::WindowQuery about;
    about.pid = m_registrar.Pid();
    about.caption = kAboutCaption;
    HWND aboutBox = ui::WaitForWindow(about, kReactMs);
    ASSERT_NE(aboutBox, nullptr) << "the about box did not open";
    EXPECT_EQ(::GetWindow(aboutBox, GW_OWNER), m_window);
    ASSERT_TRUE(ui::ClickButton(aboutBox, IDOK));
    ASSERT_TRUE(ui::WaitForWindowGone(aboutBox, kReactMs));
    EXPECT_TRUE(ui::NeverHolds([&] { return !::IsWindow(m_window); })) << "the window closed with the about box";
  }

  // Esc and Enter typed on the focused OK button change nothing. The about
  // box is asked for after them: it opens only if the window is still there
  // once the keys have been handled.
  void ExpectEscAndEnterDoNothing() {
    const std::wstring status = StatusLine();
    EXPECT_EQ(ui::FocusWindow(m_window), ::GetDlgItem(m_window, IDC_REGISTER_OK));
    ASSERT_TRUE(ui::PostKey(m_window, VK_ESCAPE));
    ASSERT_TRUE(ui::PostKey(m_window, VK_RETURN));
    ASSERT_TRUE(ui::PostSysCommand(m_window, IDM_ABOUTBOX));
    ASSERT_NO_FATAL_FAILURE(ExpectAboutBoxOpens()) << "Esc or Enter closed the window";
    EXPECT_TRUE(m_registrar.IsRunning());
    EXPECT_EQ(StatusLine(), status);
  }

  static constexpr const wchar_t* kStandinVariables[] = {L"TAVRO_STANDIN_EXIT", L"TAVRO_STANDIN_SKIP_PROGID",
                                                         L"TAVRO_STANDIN_SLEEP_MS", L"TAVRO_STANDIN_RECORD",
                                                         L"TAVRO_STANDIN_STARTUP"};

  TempDir m_root;
  TestProcess m_registrar;
  HWND m_window = nullptr;
};

// ---- The job from start to verdict

struct VerdictCase {
  const char* name;
  const wchar_t* arguments;  // patterns of RegistrarRun::Expand
  const wchar_t* exitCode;   // the stand-in's exit code, nullptr: 0
  bool skipProgId;           // the stand-in registers nothing
  bool notAProgram;          // the main program is a file Windows cannot start
  bool success;
  const wchar_t* command;      // the command the job runs
  bool ran;                    // the stand-in ran it
  const wchar_t* displayName;  // what the component line shows
};

const VerdictCase kVerdictCases[] = {
    {"NoArguments", L"", nullptr, false, false, true, LR"("%DIR%\Tavro.exe" --register)", true, LR"(%DIR%\Tavro.exe)"},
    {"OneCharacterIsNoCommand", L"  x  ", nullptr, false, false, true, LR"("%DIR%\Tavro.exe" --register)", true,
     LR"(%DIR%\Tavro.exe)"},
    {"TheOwnMainProgramSpelledOtherwise", LR"("%OTHER%\..\TAVRO APP\tavro.EXE" --register /x)", nullptr, false, false,
     true, LR"("%OTHER%\..\TAVRO APP\tavro.EXE" --register /x)", true, LR"(%OTHER%\..\TAVRO APP\tavro.EXE)"},
    {"TheOwnMainProgramRelativeUnquoted", L"Tavro.exe --register", nullptr, false, false, true, L"Tavro.exe --register",
     true, L"Tavro.exe --register"},
    {"ExitCodeOneWithTheProgIdWritten", L"", L"1", false, false, false, LR"("%DIR%\Tavro.exe" --register)", true,
     LR"(%DIR%\Tavro.exe)"},
    {"ProgIdNotRegistered", L"", nullptr, true, false, false, LR"("%DIR%\Tavro.exe" --register)", true,
     LR"(%DIR%\Tavro.exe)"},
    {"MainProgramCannotStart", L"", nullptr, false, true, false, LR"("%DIR%\Tavro.exe" --register)", false,
     LR"(%DIR%\Tavro.exe)"},
};

void PrintTo(const VerdictCase& c, std::ostream* os) { *os << c.name; }

class RegistrarVerdict : public RegistrarRun, public testing::WithParamInterface<VerdictCase> {};

TEST_P(RegistrarVerdict, RunsTheCommandThenRegsvr32AndShowsTheVerdict) {
  const VerdictCase& c = GetParam();
  if (c.exitCode != nullptr) ::SetEnvironmentVariableW(L"TAVRO_STANDIN_EXIT", c.exitCode);
  if (c.skipProgId) ::SetEnvironmentVariableW(L"TAVRO_STANDIN_SKIP_PROGID", L"1");
  if (c.notAProgram) {
    ASSERT_TRUE(WriteWholeFile(Dir() + L"\\Tavro.exe", "not a program"));
  }
  ASSERT_TRUE(Start(Expand(c.arguments)));

  EXPECT_EQ(WaitForVerdict(), Text(c.success ? RegistrationTextId::Success : RegistrationTextId::Failure));
  EXPECT_EQ(ComponentLine(), Text(RegistrationTextId::Component, Expand(c.displayName)));
  const std::wstring command = Expand(c.command);
  EXPECT_EQ(Recorded(), c.ran ? std::vector<std::wstring>{command} : std::vector<std::wstring>{});
  // STARTF_USESHOWWINDOW with SW_HIDE: the command showed no window.
  EXPECT_EQ(StartupRecord(), c.ran ? "1 0" : "");
  // The system's regsvr32 registered the library the check found, whatever
  // the command did.
  EXPECT_EQ(RegisteredLibrary(), Dir() + L"\\TavrointfProxy.dll");
  EXPECT_EQ(RegisteredLibrary(OtherDir()), L"");
  PressOkAndExpectExit(c.success ? kExitRegistered : kExitNotRegistered);
  // The record in the install folder: the command first, the verdict last.
  const std::vector<std::wstring> log = LogLines();
  ASSERT_GE(log.size(), 2u) << testing::PrintToString(log);
  EXPECT_EQ(log.front(), FormatRegistrationEvent({RegistrationEventKind::CommandStarting, command}));
  EXPECT_EQ(log.back(), FormatRegistrationEvent({RegistrationEventKind::Verdict,
                                                 {},
                                                 static_cast<DWORD>(c.success ? RegistrationVerdict::Success
                                                                              : RegistrationVerdict::Failure)}));
}

INSTANTIATE_TEST_SUITE_P(Cases, RegistrarVerdict, testing::ValuesIn(kVerdictCases),
                         [](const testing::TestParamInfo<VerdictCase>& info) { return info.param.name; });

// ---- A command whose program is not the Tavro.exe beside the registrar:
// nothing runs

struct RefusalCase {
  const char* name;
  const wchar_t* arguments;  // patterns of RegistrarRun::Expand
  bool fromOtherDir;         // started with the other folder as its current directory
  const wchar_t* program;    // the program refused
  const wchar_t* leftIfRun;  // what the program would leave behind if it ran; nullptr: the stand-in's record
};

const RefusalCase kRefusalCases[] = {
    {"AnotherFoldersMainProgram", LR"("%OTHER%\Tavro.exe" --register)", false, LR"(%OTHER%\Tavro.exe)", nullptr},
    {"ARelativePathIntoTheCurrentDirectory", L"Tavro.exe --register", true, L"Tavro.exe", nullptr},
    {"ASystemProgramByItsPath", LR"("%SYS%\regsvr32.exe" /s "%OTHER%\TavrointfProxy.dll")", false,
     LR"(%SYS%\regsvr32.exe)", LR"(%OTHER%\TavrointfProxy.registered)"},
    {"ASystemProgramByItsName", LR"(cmd.exe /c echo ran> "%ROOT%\cmd.ran")", false, L"cmd.exe", LR"(%ROOT%\cmd.ran)"},
    // Left to Windows, "<root>\Tavro.exe" would run, with "App\Tavro.exe
    // --register" for its arguments.
    {"AnUnquotedPathWithABlank", LR"(%DIR%\Tavro.exe --register)", false, LR"(%ROOT%\Tavro)",
     LR"(%ROOT%\Tavro.exe.ran)"},
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class RegistrarRefusal : public RegistrarRun, public testing::WithParamInterface<RefusalCase> {};

TEST_P(RegistrarRefusal, RunsNothingAndNamesTheProgramRefused) {
  const RefusalCase& c = GetParam();
  const std::wstring arguments = Expand(c.arguments), program = Expand(c.program);
  ASSERT_TRUE(Start(arguments, c.fromOtherDir ? OtherDir() : L""));

  EXPECT_TRUE(
      ui::WaitForControlText(m_window, IDC_REGISTER_STATUS, Text(RegistrationTextId::Refused, program), kVerdictMs))
      << "status: " << testing::PrintToString(StatusLine());
  EXPECT_EQ(ComponentLine(), Text(RegistrationTextId::Component, DisplayNameFromCommand(arguments)));
  PressOkAndExpectExit(kExitNotRegistered);
  EXPECT_EQ(Recorded(), std::vector<std::wstring>{}) << "a main program ran";
  EXPECT_EQ(StartupRecord(), "");
  if (c.leftIfRun != nullptr) {
    EXPECT_FALSE(PathExists(Expand(c.leftIfRun))) << "the program ran";
  }
  EXPECT_EQ(RegisteredLibrary(), L"") << "regsvr32 ran";
  EXPECT_EQ(RegisteredLibrary(OtherDir()), L"");
  EXPECT_EQ(LogLines(), (std::vector<std::wstring>{
                            FormatRegistrationEvent({RegistrationEventKind::CommandRefused, program}),
                            FormatRegistrationEvent(
                                {RegistrationEventKind::Verdict, {}, static_cast<DWORD>(RegistrationVerdict::Failure)}),
                        }));
}

INSTANTIATE_TEST_SUITE_P(Cases, RegistrarRefusal, testing::ValuesIn(kRefusalCases),
                         [](const testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

// ---- Another current directory changes nothing: the files, the command and
// the log are the install folder's

struct CurrentDirectoryCase {
  const char* name;
  bool driveRoot;  // a drive's root, else the other folder with its stand-ins
};

const CurrentDirectoryCase kCurrentDirectoryCases[] = {
    {"AnotherFolderWithStandIns", false},
    {"ADrivesRoot", true},
};

void PrintTo(const CurrentDirectoryCase& c, std::ostream* os) { *os << c.name; }

class RegistrarCurrentDirectory : public RegistrarRun, public testing::WithParamInterface<CurrentDirectoryCase> {};

TEST_P(RegistrarCurrentDirectory, ChangesNothing) {
  std::wstring workDir = OtherDir();
  if (GetParam().driveRoot) {
    wchar_t windows[MAX_PATH] = {};
    const UINT length = ::GetWindowsDirectoryW(windows, MAX_PATH);
    ASSERT_TRUE(length >= 3 && length < MAX_PATH && windows[1] == L':');
    workDir.assign(windows, 3);  // e.g. C:\ .
  }
  const std::wstring strayLog = (workDir.back() == L'\\' ? workDir : workDir + L"\\") + L"TavroRegister.log";
  ASSERT_FALSE(PathExists(strayLog)) << "the test needs a current directory without " << WideToUtf8(strayLog);
  ASSERT_TRUE(Start(L"", workDir));

  EXPECT_EQ(WaitForVerdict(), Text(RegistrationTextId::Success));
  EXPECT_EQ(ComponentLine(), Text(RegistrationTextId::Component, Dir() + L"\\Tavro.exe"));
  PressOkAndExpectExit(kExitRegistered);
  const std::wstring command = Quote(Dir() + L"\\Tavro.exe") + L" --register";
  EXPECT_EQ(Recorded(), std::vector<std::wstring>{command});
  EXPECT_EQ(RegisteredLibrary(), Dir() + L"\\TavrointfProxy.dll");
  EXPECT_EQ(RegisteredLibrary(OtherDir()), L"");
  const std::vector<std::wstring> log = LogLines();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.front(), FormatRegistrationEvent({RegistrationEventKind::CommandStarting, command}));
  EXPECT_FALSE(PathExists(strayLog));
}

INSTANTIATE_TEST_SUITE_P(Cases, RegistrarCurrentDirectory, testing::ValuesIn(kCurrentDirectoryCases),
                         [](const testing::TestParamInfo<CurrentDirectoryCase>& info) { return info.param.name; });

// ---- A log that cannot be written: nothing changes

struct UnwritableLogCase {
  const char* name;
  bool folder;  // a folder of the log's name, else a read-only log
};

const UnwritableLogCase kUnwritableLogCases[] = {
    {"AFolderOfThatName", true},
    {"AReadOnlyLog", false},
};

void PrintTo(const UnwritableLogCase& c, std::ostream* os) { *os << c.name; }

class RegistrarUnwritableLog : public RegistrarRun, public testing::WithParamInterface<UnwritableLogCase> {};

TEST_P(RegistrarUnwritableLog, TheRegistrationGoesOnAsIfThereWereNoLog) {
  const UnwritableLogCase& c = GetParam();
  const std::string kept = "an earlier run\r\n";
  if (c.folder) {
    ASSERT_TRUE(::CreateDirectoryW(LogPath().c_str(), nullptr));
  } else {
    ASSERT_TRUE(WriteWholeFile(LogPath(), kept));
    ASSERT_TRUE(::SetFileAttributesW(LogPath().c_str(), FILE_ATTRIBUTE_READONLY));
  }
  ASSERT_TRUE(Start());

  EXPECT_EQ(WaitForVerdict(), Text(RegistrationTextId::Success));
  ui::WindowQuery windows;
  windows.pid = m_registrar.Pid();
  EXPECT_EQ(ui::FindTopLevelWindows(windows), std::vector<HWND>{m_window}) << "a window besides the registrar's";
  PressOkAndExpectExit(kExitRegistered);
  if (c.folder) {
    EXPECT_TRUE(DirectoryExists(LogPath()));
    EXPECT_TRUE(EntriesOf(LogPath()).empty());
  } else {
    EXPECT_EQ(ReadWholeFile(LogPath()), kept);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, RegistrarUnwritableLog, testing::ValuesIn(kUnwritableLogCases),
                         [](const testing::TestParamInfo<UnwritableLogCase>& info) { return info.param.name; });

// ---- A component file missing: nothing runs

enum class Missing { MainProgram, Library };

struct MissingCase {
  const char* name;
  bool removeMain;
  bool removeLibrary;
  bool mainIsDirectory;
  const wchar_t* arguments;
  bool fromOtherDir;  // started with the other folder, which holds both files, as its current directory
  Missing reported;
};

const MissingCase kMissingCases[] = {
    {"MainProgram", true, false, false, L"", false, Missing::MainProgram},
    {"Library", false, true, false, L"", false, Missing::Library},
    {"BothNameTheMainProgram", true, true, false, L"", false, Missing::MainProgram},
    {"MainProgramIsADirectory", true, false, true, L"", false, Missing::MainProgram},
    {"LibraryWithACommandGiven", false, true, false, LR"("%DIR%\Tavro.exe" --register)", false, Missing::Library},
    {"MainProgramOnlyInTheCurrentDirectory", true, false, false, L"", true, Missing::MainProgram},
};

void PrintTo(const MissingCase& c, std::ostream* os) { *os << c.name; }

class RegistrarMissingFile : public RegistrarRun, public testing::WithParamInterface<MissingCase> {};

TEST_P(RegistrarMissingFile, NamesTheFirstMissingFileAndRunsNothing) {
  const MissingCase& c = GetParam();
  const std::wstring mainExe = Dir() + L"\\Tavro.exe", library = Dir() + L"\\TavrointfProxy.dll";
  if (c.removeMain) {
    ASSERT_TRUE(::DeleteFileW(mainExe.c_str()));
  }
  if (c.mainIsDirectory) {
    ASSERT_TRUE(::CreateDirectoryW(mainExe.c_str(), nullptr));
  }
  if (c.removeLibrary) {
    ASSERT_TRUE(::DeleteFileW(library.c_str()));
  }
  ASSERT_TRUE(Start(Expand(c.arguments), c.fromOtherDir ? OtherDir() : L""));

  EXPECT_TRUE(ui::WaitForControlText(
      m_window, IDC_REGISTER_STATUS,
      Text(RegistrationTextId::FileMissing, c.reported == Missing::MainProgram ? mainExe : library), kReactMs))
      << "status: " << testing::PrintToString(StatusLine());
  EXPECT_EQ(ComponentLine(), Text(RegistrationTextId::Component, mainExe));
  PressOkAndExpectExit(kExitNotRegistered);
  EXPECT_TRUE(Recorded().empty());
  EXPECT_EQ(RegisteredLibrary(), L"");
  EXPECT_EQ(RegisteredLibrary(OtherDir()), L"");
}

INSTANTIATE_TEST_SUITE_P(Cases, RegistrarMissingFile, testing::ValuesIn(kMissingCases),
                         [](const testing::TestParamInfo<MissingCase>& info) { return info.param.name; });

// ---- The window while the job runs

// The busy box answers OK; the box is closed again and the window stays.
void ExpectBusyBox(DWORD pid, HWND window) {
  HWND box = ui::WaitForMessageBox(pid, kReactMs);
  ASSERT_NE(box, nullptr) << "no busy message";
  EXPECT_EQ(ui::MessageBoxText(box), Text(RegistrationTextId::Busy));
  EXPECT_EQ(ui::MessageBoxCaption(box), L"TavroRegister");
  EXPECT_TRUE(ui::MessageBoxHasIcon(box));
  EXPECT_EQ(::GetWindow(box, GW_OWNER), window);
  ASSERT_TRUE(ui::PressOk(box));
  ASSERT_TRUE(ui::WaitForWindowGone(box, kReactMs));
  EXPECT_TRUE(ui::NeverHolds([&] { return !::IsWindow(window); })) << "the window closed with the busy box";
}

TEST_F(RegistrarRun, WhileTheJobRunsOnlyTheBusyMessageAnswersAndAboutStillOpens) {
  ::SetEnvironmentVariableW(L"TAVRO_STANDIN_SLEEP_MS", kSleepForever);
  ASSERT_TRUE(Start());
  const DWORD pid = m_registrar.Pid();
  EXPECT_EQ(ComponentLine(), Text(RegistrationTextId::Component, Dir() + L"\\Tavro.exe"));
  EXPECT_EQ(StatusLine(), Text(RegistrationTextId::PleaseWait));
  const DWORD mainProgram = RunningMainProgram();
  ASSERT_NE(mainProgram, 0u);

  for (int press = 0; press < 2; ++press) {
    SCOPED_TRACE(testing::Message() << "OK pressed, time " << press + 1);
    ASSERT_TRUE(ui::ClickButton(m_window, IDC_REGISTER_OK));
    ExpectBusyBox(pid, m_window);
  }

  // Esc and Enter never arrive; Space on the focused OK button does, so the
  // keys are known to reach the window.
  EXPECT_EQ(ui::FocusWindow(m_window), ::GetDlgItem(m_window, IDC_REGISTER_OK));
  ASSERT_TRUE(ui::PostKey(m_window, VK_ESCAPE));
  ASSERT_TRUE(ui::PostKey(m_window, VK_RETURN));
  ASSERT_TRUE(ui::PostKey(m_window, VK_SPACE));
  ExpectBusyBox(pid, m_window);
  EXPECT_TRUE(m_registrar.IsRunning());

  ASSERT_TRUE(ui::PostSysCommand(m_window, IDM_ABOUTBOX));
  ASSERT_NO_FATAL_FAILURE(ExpectAboutBoxOpens());
  EXPECT_EQ(StatusLine(), Text(RegistrationTextId::PleaseWait));

  // The main program ends without registering anything: the job goes on to
  // its verdict, after which OK closes the window.
  ASSERT_TRUE(EndProcess(mainProgram));
  EXPECT_EQ(WaitForVerdict(), Text(RegistrationTextId::Failure));
  EXPECT_EQ(RegisteredLibrary(), Dir() + L"\\TavrointfProxy.dll");
  PressOkAndExpectExit(kExitNotRegistered);
}

struct CloseCase {
  const char* name;
  UINT message;  // posted to the window; 0: Alt+F4 typed on the focused control
  WPARAM wParam;
};

const CloseCase kCloseCases[] = {
    {"WmClose", WM_CLOSE, 0},
    {"SystemMenuClose", WM_SYSCOMMAND, SC_CLOSE},
    {"AltF4", 0, VK_F4},
};

void PrintTo(const CloseCase& c, std::ostream* os) { *os << c.name; }

class RegistrarClose : public RegistrarRun, public testing::WithParamInterface<CloseCase> {};

TEST_P(RegistrarClose, ClosingWhileTheJobRunsEndsTheProgramCleanly) {
  ::SetEnvironmentVariableW(L"TAVRO_STANDIN_SLEEP_MS", kSleepForever);
  ASSERT_TRUE(Start());
  const DWORD mainProgram = RunningMainProgram();
  ASSERT_NE(mainProgram, 0u);

  const CloseCase& c = GetParam();
  if (c.message != 0) {
    ASSERT_TRUE(::PostMessageW(m_window, c.message, c.wParam, 0));
  } else {
    ASSERT_TRUE(ui::PostSysKey(m_window, static_cast<UINT>(c.wParam)));
  }
  ASSERT_TRUE(m_registrar.WaitForExit(kReactMs)) << "the window did not close";
  EXPECT_EQ(static_cast<int>(m_registrar.ExitCode()), kExitNotRegistered);
  // The main program is left to run on by itself.
  UniqueHandle child(::OpenProcess(SYNCHRONIZE, FALSE, mainProgram));
  ASSERT_TRUE(child);
  EXPECT_EQ(::WaitForSingleObject(child.Get(), ui::kQuietMs), static_cast<DWORD>(WAIT_TIMEOUT))
      << "the main program ended with the window";
  EndProcess(mainProgram);
}

INSTANTIATE_TEST_SUITE_P(Cases, RegistrarClose, testing::ValuesIn(kCloseCases),
                         [](const testing::TestParamInfo<CloseCase>& info) { return info.param.name; });

// The verdict reaches the window while it closes: the job must not touch the
// window once it has gone. The stand-in main program takes a known time, so
// that the test sees it running and then sees it end; from there regsvr32 and
// the lookup lead to the verdict. The first run measures that stretch and
// closes the window the moment the verdict shows; the others close it at
// points along the stretch, the last three around where the verdict lands.
TEST_F(RegistrarRun, ClosingAsTheJobEndsNeverCrashes) {
  ::SetEnvironmentVariableW(L"TAVRO_STANDIN_SLEEP_MS", L"1000");
  const std::wstring success = Text(RegistrationTextId::Success);
  ULONGLONG toVerdictMs = 0;
  for (int eighths : {-1, 0, 4, 7, 8, 9}) {
    SCOPED_TRACE(testing::Message() << "closed at " << eighths << "/8 of the " << toVerdictMs
                                    << " ms from the main program's end to the verdict (-1: when it shows)");
    ASSERT_TRUE(Start());
    const DWORD mainProgram = RunningMainProgram();
    ASSERT_NE(mainProgram, 0u);
    UniqueHandle mainProcess(::OpenProcess(SYNCHRONIZE, FALSE, mainProgram));
    ASSERT_TRUE(mainProcess);
    ASSERT_EQ(::WaitForSingleObject(mainProcess.Get(), kVerdictMs), static_cast<DWORD>(WAIT_OBJECT_0));
    const ULONGLONG ended = ::GetTickCount64();
    if (eighths < 0) {
      while (StatusLine() != success && ::GetTickCount64() - ended < kVerdictMs) ::Sleep(1);
      toVerdictMs = ::GetTickCount64() - ended;
      ASSERT_EQ(StatusLine(), success);
    } else {
      ::Sleep(static_cast<DWORD>(toVerdictMs * eighths / 8));
    }
    ASSERT_TRUE(ui::PostClose(m_window));
    ASSERT_TRUE(m_registrar.WaitForExit(kReactMs));
    const int code = static_cast<int>(m_registrar.ExitCode());
    if (eighths < 0) {
      // The verdict was shown before the window closed: it stands.
      EXPECT_EQ(code, kExitRegistered);
    } else {
      EXPECT_TRUE(code == kExitRegistered || code == kExitNotRegistered) << std::hex << code;
    }
    for (DWORD child : ChildProcesses(m_registrar.Pid())) EndProcess(child);
  }
}

// ---- Once the job has ended, or when it never started

TEST_F(RegistrarRun, EscAndEnterDoNothingAfterTheVerdict) {
  ASSERT_TRUE(Start());
  EXPECT_EQ(WaitForVerdict(), Text(RegistrationTextId::Success));
  ASSERT_NO_FATAL_FAILURE(ExpectEscAndEnterDoNothing());
  PressOkAndExpectExit(kExitRegistered);
}

TEST_F(RegistrarRun, EscAndEnterDoNothingWhenAFileIsMissing) {
  const std::wstring mainExe = Dir() + L"\\Tavro.exe";
  ASSERT_TRUE(::DeleteFileW(mainExe.c_str()));
  ASSERT_TRUE(Start());
  ASSERT_TRUE(
      ui::WaitForControlText(m_window, IDC_REGISTER_STATUS, Text(RegistrationTextId::FileMissing, mainExe), kReactMs));
  ASSERT_NO_FATAL_FAILURE(ExpectEscAndEnterDoNothing());
  PressOkAndExpectExit(kExitNotRegistered);
}

// ---- The window's frame: the system menu (its icons: registrar_window_test)

// The system menu ends with the About item, chosen from the keyboard as a
// user would: Alt+Space, End, Enter. (Its text, string 101, is checked in the
// program's resources; Wine reads no menu of another process.)
TEST_F(RegistrarRun, TheSystemMenuEndsWithTheAboutItem) {
  ASSERT_TRUE(::DeleteFileW((Dir() + L"\\Tavro.exe").c_str()));  // nothing runs
  ASSERT_TRUE(Start());
  ASSERT_TRUE(ui::PostSysKey(m_window, VK_SPACE));
  ui::WindowQuery menu;
  menu.pid = m_registrar.Pid();
  menu.className = L"#32768";
  ASSERT_NE(ui::WaitForWindow(menu, kReactMs), nullptr) << "the system menu did not open";
  ASSERT_TRUE(ui::PostKey(m_window, VK_END));
  ASSERT_TRUE(ui::PostKey(m_window, VK_RETURN));
  ASSERT_NO_FATAL_FAILURE(ExpectAboutBoxOpens());
  PressOkAndExpectExit(kExitNotRegistered);
}

// ---- Texts in the system's language; run once per language

TEST_F(RegistrarRun, LanguageFollowsTheOemCodePage) {
  wchar_t expected[16] = {};
  if (::GetEnvironmentVariableW(L"TAVRO_TEST_OEMCP", expected, 16) > 0) {
    ASSERT_EQ(::GetOEMCP(), static_cast<UINT>(_wtoi(expected))) << "the test's locale did not take";
  }
  const BOOL chinese = SystemIsChinese();
  std::wstring mainExe = Dir() + L"\\Tavro.exe";

  ::SetEnvironmentVariableW(L"TAVRO_STANDIN_SLEEP_MS", kSleepForever);
  ASSERT_TRUE(Start());
  EXPECT_EQ(ComponentLine(), ComposeText(RegistrationTextId::Component, chinese, mainExe));
  EXPECT_EQ(StatusLine(), RegistrationText(RegistrationTextId::PleaseWait, chinese));
  DWORD mainProgram = RunningMainProgram();
  ASSERT_TRUE(ui::ClickButton(m_window, IDC_REGISTER_OK));
  HWND box = ui::WaitForMessageBox(m_registrar.Pid(), kReactMs);
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(ui::MessageBoxText(box), RegistrationText(RegistrationTextId::Busy, chinese));
  ASSERT_TRUE(ui::PressOk(box));
  ASSERT_TRUE(ui::WaitForWindowGone(box, kReactMs));
  ASSERT_TRUE(EndProcess(mainProgram));
  EXPECT_EQ(WaitForVerdict(), RegistrationText(RegistrationTextId::Failure, chinese));
  PressOkAndExpectExit(kExitNotRegistered);

  ::SetEnvironmentVariableW(L"TAVRO_STANDIN_SLEEP_MS", nullptr);
  ASSERT_TRUE(Start());
  EXPECT_EQ(WaitForVerdict(), RegistrationText(RegistrationTextId::Success, chinese));
  PressOkAndExpectExit(kExitRegistered);

  ASSERT_TRUE(::DeleteFileW(mainExe.c_str()));
  ASSERT_TRUE(Start());
  EXPECT_TRUE(ui::WaitForControlText(m_window, IDC_REGISTER_STATUS,
                                     ComposeText(RegistrationTextId::FileMissing, chinese, mainExe), kReactMs));
  PressOkAndExpectExit(kExitNotRegistered);
}

}  // namespace
