// The registration job without a window: a view and steps that record every
// call in one list, so that a case shows what was checked and ran, in which
// order, and what the window was shown, and the lines the job's record gives
// the log. Then the
// steps as Windows runs them, on the stand-in main program as the child
// process.
#include <gtest/gtest.h>
#include <windows.h>
#include <objbase.h>

#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "RegistrationJob.h"
#include "RegistrationSteps.h"
#include "tests/support/Files.h"
#include "tests/support/ProgramPaths.h"
#include "tests/support/TestProcess.h"

// A verdict as GoogleTest prints it in a failure.
void PrintTo(RegistrationVerdict verdict, std::ostream* os) {
  *os << (verdict == RegistrationVerdict::Success   ? "Success"
          : verdict == RegistrationVerdict::Failure ? "Failure"
                                                    : "None");
}

// A failing case names the outcome.
void PrintTo(ChildOutcome outcome, std::ostream* os) {
  *os << (outcome == ChildOutcome::NotStarted ? "NotStarted" : outcome == ChildOutcome::Ended ? "Ended" : "NotEnded");
}

namespace {

// The quotes belong to the value: the raw string starts after the opening bracket, so the command
// line reads "C:\App\Tavro.exe" --register with its path quoted. The application path below has no
// quotes, and RecordingJob tells the command from regsvr32 by comparing against exactly that text.
constexpr wchar_t kCommand[] = LR"("C:\App\Tavro.exe" --register)";
constexpr wchar_t kMainExe[] = LR"(C:\App\Tavro.exe)";
constexpr wchar_t kProxy[] = LR"(C:\App\TavrointfProxy.dll)";

// The calls of one run, as text.
const std::wstring kSameFile = LR"(same file? C:\App\Tavro.exe | C:\App\Tavro.exe)";
// The expected entries must match, character for character, what RecordingJob::RunHidden builds:
// application, blank, command line, then the wait. The path therefore appears twice, once bare as
// the application and once quoted inside the command line.
const std::wstring kRunCommand = LR"(run C:\App\Tavro.exe "C:\App\Tavro.exe" --register; wait INFINITE)";
// The wait is formatted from kRegsvrWaitMs, so this entry follows a change of the bound. The log
// line in the table below spells out 3000 ms and has to be changed by hand with it.
const std::wstring kRunRegsvr =
    LR"(run C:\windows\system32\regsvr32.exe "C:\windows\system32\regsvr32.exe" "C:\App\TavrointfProxy.dll" /s; )"
    L"wait " +
    std::to_wstring(kRegsvrWaitMs);
const std::wstring kSystemDirectory = L"system directory";
const std::wstring kIsShown = L"shown?";
const std::wstring kAskCom = L"ProgID " + std::wstring(kProgId) + L"?";
const std::wstring kShowSuccess = L"verdict success";
const std::wstring kShowFailure = L"verdict failure";
const std::wstring kShowRefusal = LR"(refusal C:\App\Tavro.exe)";
const std::wstring kFront = L"front";

// The lines of the record, as the window writes them to the log.
const std::wstring kLineCommand = LR"(command: "C:\App\Tavro.exe" --register)";
const std::wstring kLineCommandEnded = L"command ended: exit code 0";
const std::wstring kLineRegsvr = LR"(regsvr32: "C:\windows\system32\regsvr32.exe" "C:\App\TavrointfProxy.dll" /s)";
const std::wstring kLineRegsvrEnded = L"regsvr32 ended: exit code 0";
// The number is the lookup's HRESULT in eight hex digits: S_OK gives 0x00000000, and the failing
// row further down shows CO_E_CLASSSTRING as 0x800401F3.
const std::wstring kLineResolved = L"ProgID Tavro.Interface: resolved (0x00000000)";
const std::wstring kLineSuccess = L"verdict: success";
const std::wstring kLineFailure = L"verdict: failure";
const std::wstring kLineRefused =
    LR"(command refused: "C:\App\Tavro.exe" is not the Tavro.exe beside the registrar; nothing was run)";

// What the stand-ins answer.
struct Answers {
  // The defaults together describe a run in which everything succeeds, so a row of the table
  // changes only the answer it is about. A new field needs a default that keeps the success row
  // true.
  bool commandIsOwn = true;  // its program is the same file as the main program
  bool commandStarts = true;
  bool commandEnds = true;  // within its wait, so that its exit code is read
  // Counts only when the command both starts and ends; RunHidden returns before reading it
  // otherwise.
  DWORD commandExit = 0;
  bool regsvrStarts = true;
  bool regsvrEnds = true;  // within its bound
  std::wstring systemDirectory = LR"(C:\windows\system32)";
  bool shown = true;
  // Given back only if the job asks. Rows with a failed command leave this at S_OK and still
  // expect failure, which shows that a resolved ProgID cannot make up for a failed command.
  HRESULT progId = S_OK;  // the lookup's result
};

// One object plays both the steps and the view, so the calls of the two interfaces land in a
// single list and their order relative to each other can be compared. It decides nothing about the
// job: it records a call, then gives the prepared answer.
class RecordingJob : public IRegistrationSteps, public IRegistrationView {
 public:
  explicit RecordingJob(const Answers& answers) : m_answers(answers) {}

  ChildRun RunHidden(const std::wstring& application, const std::wstring& commandLine, DWORD waitMs) override {
    // Anything other than the main program's exact path counts as regsvr32 and gets the regsvr32
    // answers. A job that passed another spelling of the main program would still be caught,
    // because the path is part of the recorded call.
    const bool isCommand = application == kMainExe;
    calls.push_back(L"run " + application + L" " + commandLine + L"; wait " +
                    (waitMs == INFINITE ? std::wstring(L"INFINITE") : std::to_wstring(waitMs)));
    // A copy taken at the moment of the call. Comparing only the finished record could not show
    // whether the command line was noted before or after the command ran.
    if (isCommand) linesBeforeCommand = lines;
    // The outcome is left as constructed when the child does not start; only the error is filled
    // in, and the table expects the record to say "not started" for it.
    ChildRun run;
    if (!(isCommand ? m_answers.commandStarts : m_answers.regsvrStarts)) {
      // ERROR_FILE_NOT_FOUND is 2, the number in the "not started: error 2" lines of the table.
      run.error = ERROR_FILE_NOT_FOUND;
      return run;
    }
    if (!(isCommand ? m_answers.commandEnds : m_answers.regsvrEnds)) {
      // A bounded wait runs out; an unbounded one can only fail.
      run.outcome = ChildOutcome::NotEnded;
      // ERROR_INVALID_HANDLE is 6, hence "command not seen to end: error 6". For regsvr32 the
      // timeout shows in the record as the length of the wait instead of an error number.
      run.error = waitMs == INFINITE ? ERROR_INVALID_HANDLE : WAIT_TIMEOUT;
      return run;
    }
    run.outcome = ChildOutcome::Ended;
    // A regsvr32 that ends does so with 0 here; Answers has no field to vary its exit code.
    run.exitCode = isCommand ? m_answers.commandExit : 0;
    return run;
  }
  // The answer does not depend on the two paths. They are checked through the recorded call
  // instead, which also fixes their order: the program the command names first, the main program
  // second.
  bool IsSameFile(const std::wstring& a, const std::wstring& b) override {
    calls.push_back(L"same file? " + a + L" | " + b);
    return m_answers.commandIsOwn;
  }
  std::wstring SystemDirectory() override {
    calls.push_back(kSystemDirectory);
    return m_answers.systemDirectory;
  }
  HRESULT LookUpProgId(const wchar_t* progId) override {
    calls.push_back(L"ProgID " + std::wstring(progId) + L"?");
    return m_answers.progId;
  }

  bool IsShown() override {
    calls.push_back(kIsShown);
    return m_answers.shown;
  }
  void ShowVerdict(RegistrationVerdict verdict) override {
    // No row expects the "none" entry, so a job that showed the window an empty verdict would fail
    // its case. When the window has gone, the job is expected to return None without calling this.
    calls.push_back(verdict == RegistrationVerdict::Success   ? kShowSuccess
                    : verdict == RegistrationVerdict::Failure ? kShowFailure
                                                              : L"none");
  }
  void ShowRefusal(const std::wstring& program) override { calls.push_back(L"refusal " + program); }
  void BringToFront() override { calls.push_back(kFront); }
  // Events go to their own list, not into calls. The table therefore fixes the order of the lines
  // among themselves, but not their place between the calls; only linesBeforeCommand ties the two
  // together.
  void Note(const RegistrationEvent& event) override { lines.push_back(FormatRegistrationEvent(event)); }

  std::vector<std::wstring> calls;
  std::vector<std::wstring> lines;               // the record, formatted
  std::vector<std::wstring> linesBeforeCommand;  // the record when the command ran

 private:
  Answers m_answers;
};

// One row: the answers going in, then the verdict returned, the calls and the record expected.
// Calls and lines are compared whole, so an extra, missing or swapped entry fails the case.
struct JobCase {
  const char* what;
  Answers answers;
  RegistrationVerdict verdict;
  std::vector<std::wstring> calls;
  std::vector<std::wstring> lines;
  // Last and with a default, so that a row may leave it out; only the row with the relative path
  // sets it.
  const wchar_t* command = kCommand;
};

// Starts from the successful answers and lets the row spoil some of them. It takes a plain
// function pointer, to which a lambda converts only if it captures nothing.
Answers With(void (*change)(Answers&)) {
  Answers answers;
  change(answers);
  return answers;
}

// The rows copy the strings defined above while the program's globals are being initialised.
// Within one source file that happens in order of definition, so those strings have to stay above
// this table.
const JobCase kJobCases[] = {
    {"success",
     Answers(),
     RegistrationVerdict::Success,
     {kSameFile, kRunCommand, kSystemDirectory, kRunRegsvr, kIsShown, kAskCom, kShowSuccess, kFront},
     {kLineCommand, kLineCommandEnded, kLineRegsvr, kLineRegsvrEnded, kLineResolved, kLineSuccess}},
    {"the command cannot be started",
     With([](Answers& a) { a.commandStarts = false; }),
     RegistrationVerdict::Failure,
     {kSameFile, kRunCommand, kSystemDirectory, kRunRegsvr, kIsShown, kShowFailure, kFront},
     {kLineCommand, L"command not started: error 2", kLineRegsvr, kLineRegsvrEnded, kLineFailure}},
    {"the command ends with 1",
     With([](Answers& a) { a.commandExit = 1; }),
     RegistrationVerdict::Failure,
     {kSameFile, kRunCommand, kSystemDirectory, kRunRegsvr, kIsShown, kShowFailure, kFront},
     {kLineCommand, L"command ended: exit code 1", kLineRegsvr, kLineRegsvrEnded, kLineFailure}},
    {"the command's exit code was never read",
     With([](Answers& a) { a.commandEnds = false; }),
     RegistrationVerdict::Failure,
     {kSameFile, kRunCommand, kSystemDirectory, kRunRegsvr, kIsShown, kShowFailure, kFront},
     {kLineCommand, L"command not seen to end: error 6", kLineRegsvr, kLineRegsvrEnded, kLineFailure}},
    {"COM does not resolve the ProgID",
     With([](Answers& a) { a.progId = CO_E_CLASSSTRING; }),
     RegistrationVerdict::Failure,
     {kSameFile, kRunCommand, kSystemDirectory, kRunRegsvr, kIsShown, kAskCom, kShowFailure, kFront},
     {kLineCommand, kLineCommandEnded, kLineRegsvr, kLineRegsvrEnded,
      L"ProgID Tavro.Interface: not resolved (0x800401F3)", kLineFailure}},
    {"the window has gone: no verdict, no COM",
     With([](Answers& a) { a.shown = false; }),
     RegistrationVerdict::None,
     {kSameFile, kRunCommand, kSystemDirectory, kRunRegsvr, kIsShown, kFront},
     {kLineCommand, kLineCommandEnded, kLineRegsvr, kLineRegsvrEnded, L"no verdict: the window had closed"}},
    {"regsvr32 cannot be started: no effect",
     With([](Answers& a) { a.regsvrStarts = false; }),
     RegistrationVerdict::Success,
     {kSameFile, kRunCommand, kSystemDirectory, kRunRegsvr, kIsShown, kAskCom, kShowSuccess, kFront},
     {kLineCommand, kLineCommandEnded, kLineRegsvr, L"regsvr32 not started: error 2", kLineResolved, kLineSuccess}},
    {"regsvr32 still runs at its bound: no effect",
     With([](Answers& a) { a.regsvrEnds = false; }),
     RegistrationVerdict::Success,
     {kSameFile, kRunCommand, kSystemDirectory, kRunRegsvr, kIsShown, kAskCom, kShowSuccess, kFront},
     {kLineCommand, kLineCommandEnded, kLineRegsvr, L"regsvr32 still running after 3000 ms; not waited for any longer",
      kLineResolved, kLineSuccess}},
    {"a command that names the main program otherwise runs as it, by its own path",
     Answers(),
     RegistrationVerdict::Success,
     {LR"(same file? Tavro.exe | C:\App\Tavro.exe)", LR"(run C:\App\Tavro.exe Tavro.exe --register; wait INFINITE)",
      kSystemDirectory, kRunRegsvr, kIsShown, kAskCom, kShowSuccess, kFront},
     {L"command: Tavro.exe --register", kLineCommandEnded, kLineRegsvr, kLineRegsvrEnded, kLineResolved, kLineSuccess},
     L"Tavro.exe --register"},
    {"another program is refused: nothing runs, not regsvr32, no COM",
     With([](Answers& a) { a.commandIsOwn = false; }),
     RegistrationVerdict::Failure,
     {kSameFile, kIsShown, kShowRefusal, kFront},
     {kLineRefused, kLineFailure}},
    {"refused after the window has gone: no verdict",
     With([](Answers& a) {
       // Two answers are changed at once: the refusal is still recorded, but with the window gone
       // neither the refusal nor a verdict is shown, and the result is None instead of Failure.
       a.commandIsOwn = false;
       a.shown = false;
     }),
     RegistrationVerdict::None,
     {kSameFile, kIsShown, kFront},
     {kLineRefused, L"no verdict: the window had closed"}},
    {"no system directory: regsvr32 is skipped",
     With([](Answers& a) { a.systemDirectory.clear(); }),
     RegistrationVerdict::Success,
     {kSameFile, kRunCommand, kSystemDirectory, kIsShown, kAskCom, kShowSuccess, kFront},
     {kLineCommand, kLineCommandEnded, L"regsvr32 skipped: the system directory could not be read", kLineResolved,
      kLineSuccess}},
};

// Runs each row through the real RunRegistrationJob with a fresh recorder, so no calls or lines
// carry over from the row before.
TEST(RegistrationJob, StepsVerdictWhatTheWindowIsShownAndTheRecord) {
  for (const JobCase& c : kJobCases) {
    SCOPED_TRACE(c.what);
    RecordingJob job(c.answers);
    // The same object is passed twice, once as the steps and once as the view. The proxy's path
    // goes in here and comes back inside the recorded regsvr32 command line.
    EXPECT_EQ(RunRegistrationJob(RegistrationInput{c.command, kMainExe, kProxy}, job, job), c.verdict);
    EXPECT_EQ(job.calls, c.calls);
    EXPECT_EQ(job.lines, c.lines);
    // The command is on record before it runs: one that never ends still shows.
    if (c.answers.commandIsOwn) {
      // At that moment the record must hold exactly one line, the command itself. A refused
      // command never reaches RunHidden, so its list stays empty and is not compared.
      EXPECT_EQ(job.linesBeforeCommand, std::vector<std::wstring>{c.lines.front()});
    }
  }
}

// ---- The steps as Windows runs them

const std::wstring kStandinTavro = TAVRO_PROGRAM(STANDIN_TAVRO);

// The stand-in main program run through the steps, in a scratch directory,
// registering nothing. Its environment is set for the one test.
class RegistrationStepsTest : public testing::Test {
 protected:
  // The settings go into this process's own environment, which the child inherits when it is
  // started; they have to be in place before RunHidden is called. If the directory assertion
  // fails, GoogleTest skips the test body but still calls TearDown.
  void SetUp() override {
    ASSERT_TRUE(m_dir.IsValid());
    SetStandin(L"TAVRO_STANDIN_SKIP_PROGID", L"1");
    SetStandin(L"TAVRO_STANDIN_STARTUP", StartupPath().c_str());
  }
  void TearDown() override {
    // The test of the bounded wait leaves a child that would sleep for ten minutes. It is ended
    // here, while the scratch directory still exists, since members are destroyed only after
    // TearDown.
    for (DWORD child : ChildProcesses(::GetCurrentProcessId())) EndProcess(child);
    for (const wchar_t* name :
         {L"TAVRO_STANDIN_SKIP_PROGID", L"TAVRO_STANDIN_STARTUP", L"TAVRO_STANDIN_EXIT", L"TAVRO_STANDIN_SLEEP_MS"}) {
      ::SetEnvironmentVariableW(name, nullptr);
    }
  }

  void SetStandin(const wchar_t* name, const wchar_t* value) { ::SetEnvironmentVariableW(name, value); }
  std::wstring StartupPath() const { return m_dir / L"startup.txt"; }
  // The path is quoted because a build directory may contain blanks, which would otherwise end the
  // program name early.
  std::wstring Standin() const { return Quote(kStandinTavro) + L" --register"; }

  TempDir m_dir;
  CRegistrationSteps m_steps;
};

TEST_F(RegistrationStepsTest, TheChildIsStartedHiddenAndItsExitCodeRead) {
  // Several codes are tried because a single 0 could also be a field nobody filled in. The startup
  // file is deleted before each run, so a report from the previous round cannot pass for this one.
  for (const wchar_t* code : {L"0", L"1", L"7"}) {
    SCOPED_TRACE(testing::Message() << "exit code " << testing::PrintToString(std::wstring(code)));
    SetStandin(L"TAVRO_STANDIN_EXIT", code);
    ::DeleteFileW(StartupPath().c_str());
    const ChildRun run = m_steps.RunHidden(kStandinTavro, Standin(), INFINITE);
    // The exit code means something only for a child that ended, so the test stops here for any
    // other outcome.
    ASSERT_EQ(run.outcome, ChildOutcome::Ended);
    EXPECT_EQ(run.exitCode, static_cast<DWORD>(_wtoi(code)));
    // STARTF_USESHOWWINDOW with SW_HIDE, nothing else.
    EXPECT_EQ(ReadWholeFile(StartupPath()).value_or("not started"), "1 0");
  }
}

TEST_F(RegistrationStepsTest, TheApplicationGivenRunsWhateverTheCommandLineNames) {
  SetStandin(L"TAVRO_STANDIN_EXIT", L"5");
  const ChildRun run = m_steps.RunHidden(kStandinTavro, LR"("C:\nowhere\regsvr32.exe" --register)", INFINITE);
  ASSERT_EQ(run.outcome, ChildOutcome::Ended);
  EXPECT_EQ(run.exitCode, 5u);
}

TEST_F(RegistrationStepsTest, AProgramThatCannotStartIsReportedWithItsError) {
  const ChildRun run =
      m_steps.RunHidden(m_dir / L"absent.exe", Quote(m_dir / L"absent.exe") + L" --register", INFINITE);
  EXPECT_EQ(run.outcome, ChildOutcome::NotStarted);
  EXPECT_EQ(run.error, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

// The command is waited for however long it takes; regsvr32's wait ends at
// its bound while the child runs on, and no exit code is read: the result
// says it still ran.
TEST_F(RegistrationStepsTest, TheWaitEndsWithTheChildOrAtItsBound) {
  // Longer than a start takes, so that the elapsed time below shows a real wait and not just the
  // cost of creating a process.
  SetStandin(L"TAVRO_STANDIN_SLEEP_MS", L"1500");
  ULONGLONG start = ::GetTickCount64();
  ChildRun run = m_steps.RunHidden(kStandinTavro, Standin(), INFINITE);
  EXPECT_GE(::GetTickCount64() - start, 1500u);
  ASSERT_EQ(run.outcome, ChildOutcome::Ended);
  EXPECT_EQ(run.exitCode, 0u);

  // Ten minutes, far beyond the bound: the child cannot end by itself while the test is waiting,
  // so only the timeout can bring RunHidden back.
  SetStandin(L"TAVRO_STANDIN_SLEEP_MS", L"600000");
  start = ::GetTickCount64();
  run = m_steps.RunHidden(kStandinTavro, Standin(), kRegsvrWaitMs);
  const ULONGLONG waitedMs = ::GetTickCount64() - start;
  // The tick count advances in steps of some 10 to 16 ms, so a full wait can measure slightly
  // short; 20 ms allows for that. With a bound of 3000 the accepted range is 2980 up to, but not
  // including, 5000.
  EXPECT_GE(waitedMs, kRegsvrWaitMs - 20);
  EXPECT_LT(waitedMs, kRegsvrWaitMs + 2000u);
  EXPECT_EQ(run.outcome, ChildOutcome::NotEnded);
  EXPECT_EQ(run.error, static_cast<DWORD>(WAIT_TIMEOUT));
  // The first child has already ended, so the one counted is the child whose wait ran out. This
  // shows that giving up the wait does not end the process.
  EXPECT_EQ(ChildProcesses(::GetCurrentProcessId()).size(), 1u) << "the child should run on";
}

TEST_F(RegistrationStepsTest, TheSystemDirectoryHoldsRegsvr32) {
  const std::wstring directory = m_steps.SystemDirectory();
  ASSERT_FALSE(directory.empty());
  EXPECT_TRUE(FileExists(directory + L"\\regsvr32.exe")) << testing::PrintToString(directory);
}

// A ProgID of this test's own, so that it never meets the registrar's.
class ProgIdTest : public testing::Test {
 protected:
  void SetUp() override {
    // The process number keeps test programs running at the same time from sharing, and deleting,
    // each other's key.
    m_progId = L"TavroTest.JobProgId" + std::to_wstring(::GetCurrentProcessId());
    const std::wstring key = m_progId + L"\\CLSID";
    // An array, not a pointer, so that sizeof below gives the size of the text in bytes including
    // its terminating null, which a REG_SZ value should contain. No class is registered under this
    // CLSID: the lookup is expected to succeed from the ProgID's entry alone.
    const wchar_t clsid[] = L"{0D5B8C1E-3F2A-4B69-8E17-5C4A9D2F6B03}";
    ASSERT_EQ(::RegSetKeyValueW(HKEY_CLASSES_ROOT, key.c_str(), nullptr, REG_SZ, clsid, sizeof(clsid)), ERROR_SUCCESS);
  }
  // Deletes the ProgID's key together with the CLSID key beneath it.
  void TearDown() override { ::RegDeleteTreeW(HKEY_CLASSES_ROOT, m_progId.c_str()); }

  // How COM stands on the thread before the lookup.
  enum class Before { Nothing, SingleThreaded, MultiThreaded };

  // The lookup on a thread of its own.
  static HRESULT LookUpOnThread(const std::wstring& progId, Before before) {
    // None of the expected results, so a lookup that did not store its own would fail the
    // comparison.
    HRESULT result = E_UNEXPECTED;
    // COM's state belongs to a thread. A new one for each lookup starts without any, so neither
    // GoogleTest's thread nor an earlier case can influence the result.
    std::thread worker([&] {
      HRESULT hr = S_FALSE;
      if (before == Before::SingleThreaded) hr = ::CoInitialize(nullptr);
      if (before == Before::MultiThreaded) hr = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
      result = CRegistrationSteps().LookUpProgId(progId.c_str());
      // Balances only an initialisation made here that succeeded; with Before::Nothing hr is still
      // its starting value S_FALSE, which also counts as success, hence the first condition.
      if (before != Before::Nothing && SUCCEEDED(hr)) ::CoUninitialize();
    });
    // The thread writes to local variables of this function by reference, so it must have ended
    // before result is read and the function returns.
    worker.join();
    return result;
  }

  std::wstring m_progId;
};

// The results are what the log shows.
TEST_F(ProgIdTest, ResolvesOnlyInAnApartmentOfItsOwn) {
  EXPECT_EQ(LookUpOnThread(m_progId, Before::Nothing), S_OK);
  EXPECT_EQ(LookUpOnThread(m_progId + L"Absent", Before::Nothing), CO_E_CLASSSTRING);
  // COM already initialised on the thread: CoInitialize gives S_FALSE, or
  // RPC_E_CHANGED_MODE for another kind of apartment.
  EXPECT_EQ(LookUpOnThread(m_progId, Before::SingleThreaded), CO_E_ALREADYINITIALIZED);
  // The thread is already in the multithreaded apartment, so the lookup's own request for a
  // single-threaded one is turned down, and that error is passed on unchanged instead of the
  // ProgID being looked up anyway.
  EXPECT_EQ(LookUpOnThread(m_progId, Before::MultiThreaded), RPC_E_CHANGED_MODE);
}

}  // namespace
