// Tavro started again after its update: when it is due, one table over how
// a run ends; how it is started, one table over what Windows answers, with
// every call the restart makes and its log line; then the steps as Windows
// runs them, against the desktop's shell.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "base/PathText.h"
#include "job/UpdateJob.h"
#include "program/DesktopSteps.h"
#include "program/MainProgramRestart.h"

// A verdict as a failing case shows it.
void PrintTo(RestartVerdict verdict, std::ostream* os) {
  static const char* const kNames[] = {"Started", "TurnedOff",    "NotNotified",  "NotSeenToEnd",  "NoWholeVersion",
                                       "NoShell", "ShellRefused", "OtherSession", "ShellElevated", "NotStarted"};
  *os << kNames[static_cast<int>(verdict)];
}

namespace {

// ---- When

TEST(JudgeRestart, DueOnlyAfterARunThatEndedTavroAndLeftOneWholeVersion) {
  const struct {
    const char* what;
    bool wanted, notified, ended;
    int exitCode;
    RestartVerdict verdict;
  } cases[] = {
      {"updated", true, true, true, kExitUpdated, RestartVerdict::Started},
      {"updated, the package kept", true, true, true, kExitPackageKept, RestartVerdict::Started},
      {"not applied, the old version put back", true, true, true, kExitNotApplied, RestartVerdict::Started},
      {"the package unreadable after the notify", true, true, true, kExitPackageUnreadable, RestartVerdict::Started},
      {"the release refused after the notify", true, true, true, kExitReleaseRefused, RestartVerdict::Started},
      {"the full package needed after the notify", true, true, true, kExitNeedsFullPackage, RestartVerdict::Started},
      {"no Tavro.exe at the end", true, true, true, kExitMainExeMissing, RestartVerdict::NoWholeVersion},
      {"old and new files mixed", true, true, true, kExitUnfinished, RestartVerdict::NoWholeVersion},
      {"the job never ran", true, true, false, kExitNotRun, RestartVerdict::NotSeenToEnd},
      // Codes that come only before the notify, as the window would see them
      // if they came after.
      {"a command line refused", true, true, true, kExitBadStart, RestartVerdict::NoWholeVersion},
      {"a package not signed", true, true, true, kExitPackageNotSigned, RestartVerdict::NoWholeVersion},
      // Tavro still running: at a start-up refusal, and past the wait.
      {"never asked to end", true, false, false, kExitReleaseRefused, RestartVerdict::NotNotified},
      {"still running after the notify", true, true, false, kExitUpdated, RestartVerdict::NotSeenToEnd},
      {"turned off", false, true, true, kExitUpdated, RestartVerdict::TurnedOff},
      {"turned off is told before anything else", false, false, false, kExitUnfinished, RestartVerdict::TurnedOff},
      {"not asked to end is told before the exit code", true, false, false, kExitUnfinished,
       RestartVerdict::NotNotified},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RunEnd end;
    end.restartWanted = c.wanted;
    end.notified = c.notified;
    end.ended = c.ended;
    end.exitCode = c.exitCode;
    EXPECT_EQ(JudgeRestart(end), c.verdict);
  }
}

TEST(MainProgramWatch, TakesTheNotifyAndTheEndFromTheJobsReports) {
  const struct {
    const char* what;
    std::vector<UpdateEventKind> events;
    bool notified, ended;
  } cases[] = {
      {"answered, then ended", {UpdateEventKind::NotifySent, UpdateEventKind::MainProgramEnded}, true, true},
      {"no answer in time, then ended",
       {UpdateEventKind::NotifyTimedOut, UpdateEventKind::MainProgramEnded},
       true,
       true},
      {"answered, still running", {UpdateEventKind::NotifySent, UpdateEventKind::MainProgramRunning}, true, false},
      {"no window of that handle", {UpdateEventKind::NotifyNotSent}, false, false},
      {"no notify at all: Tavro.exe missing", {UpdateEventKind::PackageOpened}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CMainProgramWatch watch;
    for (UpdateEventKind kind : c.events) watch.Note(UpdateEvent{kind});
    const RunEnd end = watch.EndOfRun(false, kExitNotApplied);
    EXPECT_EQ(end.notified, c.notified);
    EXPECT_EQ(end.ended, c.ended);
    EXPECT_FALSE(end.restartWanted);
    EXPECT_EQ(end.exitCode, kExitNotApplied);
  }
}

// ---- How

constexpr DWORD kShell = 1234;
constexpr DWORD kStarted = 4321;

// What Windows answers each step.
struct Answers {
  DWORD shellProcess = kShell;  // 0: no shell window
  DWORD takeError = 0;          // the token could not be taken
  DWORD readError = 0;          // nor read
  DWORD shellSession = 1;
  DWORD ownSession = 1;
  bool elevated = false;
  DWORD startError = 0;
};

class RecordingSteps : public IDesktopSteps {
 public:
  explicit RecordingSteps(const Answers& answers) : m_answers(answers) {}

  DWORD ShellProcess() override {
    calls.push_back(L"shell process?");
    return m_answers.shellProcess;
  }
  bool TakeShellToken(DWORD process, DWORD& error) override {
    calls.push_back(L"take the token of " + std::to_wstring(process));
    error = m_answers.takeError;
    return error == 0;
  }
  bool ReadShellToken(ShellToken& token, DWORD& error) override {
    calls.push_back(L"read the token");
    token.session = m_answers.shellSession;
    token.elevated = m_answers.elevated;
    error = m_answers.readError;
    return error == 0;
  }
  DWORD OwnSession() override {
    calls.push_back(L"own session?");
    return m_answers.ownSession;
  }
  bool StartWithShellToken(const std::wstring& program, const std::wstring& commandLine, const std::wstring& folder,
                           DWORD& processId, DWORD& error) override {
    calls.push_back(L"start " + program + L" as " + commandLine + L" in " + folder);
    error = m_answers.startError;
    if (error != 0) return false;
    processId = kStarted;
    return true;
  }

  std::vector<std::wstring> calls;

 private:
  Answers m_answers;
};

Answers With(void (*change)(Answers&)) {
  Answers answers;
  change(answers);
  return answers;
}

const std::wstring kAskShell = L"shell process?";
const std::wstring kTake = L"take the token of 1234";
const std::wstring kRead = L"read the token";
const std::wstring kOwnSession = L"own session?";
const std::wstring kStart = LR"(start C:\App\Tavro.exe as "C:\App\Tavro.exe" in C:\App\)";

TEST(RestartMainProgram, OnlyWithTheUnelevatedTokenOfTheShellOfThisSession) {
  const struct {
    const char* what;
    Answers answers;
    RestartVerdict verdict;
    std::vector<std::wstring> calls;
    std::wstring line;
  } cases[] = {
      {"started",
       Answers(),
       RestartVerdict::Started,
       {kAskShell, kTake, kRead, kOwnSession, kStart},
       LR"(main program started again: C:\App\Tavro.exe, process 4321, as the desktop's user )"
       LR"((CreateProcessWithTokenW with the token of the shell's process 1234), in C:\App\)"},
      {"no shell window",
       With([](Answers& a) { a.shellProcess = 0; }),
       RestartVerdict::NoShell,
       {kAskShell},
       L"main program not started again: the desktop has no shell window, so no user to start it as"},
      {"the shell's process refused",
       With([](Answers& a) { a.takeError = ERROR_ACCESS_DENIED; }),
       RestartVerdict::ShellRefused,
       {kAskShell, kTake},
       L"main program not started again: the shell's process 1234 or its token could not be opened or read "
       L"(error 5: " +
           WindowsErrorText(ERROR_ACCESS_DENIED) + L")"},
      {"its token unreadable",
       With([](Answers& a) { a.readError = ERROR_INVALID_HANDLE; }),
       RestartVerdict::ShellRefused,
       {kAskShell, kTake, kRead},
       L"main program not started again: the shell's process 1234 or its token could not be opened or read "
       L"(error 6: " +
           WindowsErrorText(ERROR_INVALID_HANDLE) + L")"},
      {"the shell of another session",
       With([](Answers& a) { a.shellSession = 2; }),
       RestartVerdict::OtherSession,
       {kAskShell, kTake, kRead, kOwnSession},
       L"main program not started again: the shell's process 1234 runs in session 2, the updater in 1"},
      {"an elevated shell",
       With([](Answers& a) { a.elevated = true; }),
       RestartVerdict::ShellElevated,
       {kAskShell, kTake, kRead, kOwnSession},
       L"main program not started again: the shell's process 1234 runs elevated, and the main program is never "
       L"started elevated"},
      {"Windows refuses the start",
       With([](Answers& a) { a.startError = ERROR_PRIVILEGE_NOT_HELD; }),
       RestartVerdict::NotStarted,
       {kAskShell, kTake, kRead, kOwnSession, kStart},
       L"main program not started again: CreateProcessWithTokenW failed (error 1314: " +
           WindowsErrorText(ERROR_PRIVILEGE_NOT_HELD) + L")"},
  };
  UpdateRequest request;
  request.mainExePath = LR"(C:\App\Tavro.exe)";
  request.installDir = LR"(C:\App\)";
  RunEnd due;
  due.notified = due.ended = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RecordingSteps steps(c.answers);
    const RestartResult result = RestartMainProgram(due, request, steps);
    EXPECT_EQ(result.verdict, c.verdict);
    EXPECT_EQ(steps.calls, c.calls);
    EXPECT_EQ(DescribeRestart(result), c.line);
  }
}

TEST(RestartMainProgram, NothingOfTheDesktopIsAskedWhenItIsNotDue) {
  const struct {
    RunEnd end;
    std::wstring line;
  } cases[] = {
      {{false, true, true, kExitUpdated}, L"main program not started again: --no-restart was given"},
      {{true, false, false, kExitReleaseRefused}, L"main program not started again: it was not asked to end"},
      {{true, true, false, kExitUpdated}, L"main program not started again: it was not seen to end after the notify"},
      {{true, true, true, kExitUnfinished},
       L"main program not started again: the install folder holds no whole version (exit code 8)"},
      {{true, true, true, kExitMainExeMissing},
       L"main program not started again: the install folder holds no whole version (exit code 5)"},
  };
  UpdateRequest request;
  request.mainExePath = LR"(C:\App\Tavro.exe)";
  request.installDir = LR"(C:\App\)";
  for (const auto& c : cases) {
    RecordingSteps steps{Answers()};
    EXPECT_EQ(DescribeRestart(RestartMainProgram(c.end, request, steps)), c.line);
    EXPECT_TRUE(steps.calls.empty()) << testing::PrintToString(c.line);
  }
}

// ---- The steps as Windows runs them. The desktop's shell is the stand-in
// the fixture desktop_shell starts: as Explorer under UAC, it runs with the
// unelevated token linked to an administrator's. This test runs with the
// administrator's full token, as Wine gives every program by default.
TEST(DesktopSteps, TellTheShellsUnelevatedTokenFromAnElevatedOne) {
  CDesktopSteps steps;
  const DWORD shell = steps.ShellProcess();
  ASSERT_NE(shell, 0u) << "no shell window on the desktop";
  DWORD error = 0;
  ShellToken token;
  ASSERT_TRUE(steps.TakeShellToken(shell, error)) << error;
  ASSERT_TRUE(steps.ReadShellToken(token, error)) << error;
  EXPECT_FALSE(token.elevated);
  EXPECT_EQ(token.session, steps.OwnSession());

  ASSERT_TRUE(steps.TakeShellToken(::GetCurrentProcessId(), error)) << error;
  ASSERT_TRUE(steps.ReadShellToken(token, error)) << error;
  EXPECT_TRUE(token.elevated);

  // A process that has gone: its id names none.
  EXPECT_FALSE(steps.TakeShellToken(0xFFFFFFF0, error));
  EXPECT_NE(error, 0u);
}

}  // namespace
