// The registration job without a window: a view and steps that record every
// call in one list, so that a case shows what ran, in which order, and what
// the window was shown. Then the steps as Windows runs them, on the stand-in
// main program as the child process.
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
  *os << (verdict == RegistrationVerdict::kSuccess   ? "kSuccess"
          : verdict == RegistrationVerdict::kFailure ? "kFailure"
                                                     : "kNone");
}

namespace {

constexpr wchar_t kCommand[] = LR"("C:\App\Tavro.exe" --register)";
constexpr wchar_t kProxy[] = LR"(C:\App\TavrointfProxy.dll)";

// The calls of one run, as text.
const std::wstring kRunCommand = LR"(run - "C:\App\Tavro.exe" --register; wait INFINITE)";
const std::wstring kRunRegsvr =
    LR"(run C:\windows\system32\regsvr32.exe "C:\windows\system32\regsvr32.exe" "C:\App\TavrointfProxy.dll" /s; )"
    L"wait " +
    std::to_wstring(kRegsvrWaitMs);
const std::wstring kSystemDirectory = L"system directory";
const std::wstring kIsShown = L"shown?";
const std::wstring kAskCom = L"ProgID " + std::wstring(kProgId) + L"?";
const std::wstring kShowSuccess = L"verdict success";
const std::wstring kShowFailure = L"verdict failure";
const std::wstring kFront = L"front";

// What the stand-ins answer.
struct Answers {
  bool commandStarts = true;
  bool commandEnds = true;  // within its wait, so that its exit code is read
  DWORD commandExit = 0;
  bool regsvrStarts = true;
  std::wstring systemDirectory = LR"(C:\windows\system32)";
  bool shown = true;
  bool progIdRegistered = true;
};

class RecordingJob : public IRegistrationSteps, public IRegistrationView {
 public:
  explicit RecordingJob(const Answers& answers) : m_answers(answers) {}

  bool RunHidden(const wchar_t* application, const std::wstring& commandLine, DWORD waitMs, DWORD* exitCode) override {
    const bool isCommand = application == nullptr;
    calls.push_back(L"run " + std::wstring(isCommand ? L"-" : application) + L" " + commandLine + L"; wait " +
                    (waitMs == INFINITE ? std::wstring(L"INFINITE") : std::to_wstring(waitMs)));
    if (!isCommand) return m_answers.regsvrStarts;
    if (!m_answers.commandStarts) return false;
    if (exitCode != nullptr && m_answers.commandEnds) *exitCode = m_answers.commandExit;
    return true;
  }
  std::wstring SystemDirectory() override {
    calls.push_back(kSystemDirectory);
    return m_answers.systemDirectory;
  }
  bool IsProgIdRegistered(const wchar_t* progId) override {
    calls.push_back(L"ProgID " + std::wstring(progId) + L"?");
    return m_answers.progIdRegistered;
  }

  bool IsShown() override {
    calls.push_back(kIsShown);
    return m_answers.shown;
  }
  void ShowVerdict(RegistrationVerdict verdict) override {
    calls.push_back(verdict == RegistrationVerdict::kSuccess   ? kShowSuccess
                    : verdict == RegistrationVerdict::kFailure ? kShowFailure
                                                               : L"none");
  }
  void BringToFront() override { calls.push_back(kFront); }

  std::vector<std::wstring> calls;

 private:
  Answers m_answers;
};

struct JobCase {
  const char* what;
  Answers answers;
  RegistrationVerdict verdict;
  std::vector<std::wstring> calls;
};

Answers With(void (*change)(Answers&)) {
  Answers answers;
  change(answers);
  return answers;
}

const JobCase kJobCases[] = {
    {"success",
     Answers(),
     RegistrationVerdict::kSuccess,
     {kRunCommand, kSystemDirectory, kRunRegsvr, kIsShown, kAskCom, kShowSuccess, kFront}},
    {"the command cannot be started",
     With([](Answers& a) { a.commandStarts = false; }),
     RegistrationVerdict::kFailure,
     {kRunCommand, kSystemDirectory, kRunRegsvr, kIsShown, kShowFailure, kFront}},
    {"the command ends with 1",
     With([](Answers& a) { a.commandExit = 1; }),
     RegistrationVerdict::kFailure,
     {kRunCommand, kSystemDirectory, kRunRegsvr, kIsShown, kShowFailure, kFront}},
    {"the command's exit code was never read",
     With([](Answers& a) { a.commandEnds = false; }),
     RegistrationVerdict::kFailure,
     {kRunCommand, kSystemDirectory, kRunRegsvr, kIsShown, kShowFailure, kFront}},
    {"COM does not resolve the ProgID",
     With([](Answers& a) { a.progIdRegistered = false; }),
     RegistrationVerdict::kFailure,
     {kRunCommand, kSystemDirectory, kRunRegsvr, kIsShown, kAskCom, kShowFailure, kFront}},
    {"the window has gone: no verdict, no COM",
     With([](Answers& a) { a.shown = false; }),
     RegistrationVerdict::kNone,
     {kRunCommand, kSystemDirectory, kRunRegsvr, kIsShown, kFront}},
    {"regsvr32 cannot be started: no effect",
     With([](Answers& a) { a.regsvrStarts = false; }),
     RegistrationVerdict::kSuccess,
     {kRunCommand, kSystemDirectory, kRunRegsvr, kIsShown, kAskCom, kShowSuccess, kFront}},
    {"no system directory: regsvr32 is skipped",
     With([](Answers& a) { a.systemDirectory.clear(); }),
     RegistrationVerdict::kSuccess,
     {kRunCommand, kSystemDirectory, kIsShown, kAskCom, kShowSuccess, kFront}},
};

TEST(RegistrationJob, StepsVerdictAndWhatTheWindowIsShown) {
  for (const JobCase& c : kJobCases) {
    SCOPED_TRACE(c.what);
    RecordingJob job(c.answers);
    EXPECT_EQ(RunRegistrationJob(RegistrationInput{kCommand, kProxy}, job, job), c.verdict);
    EXPECT_EQ(job.calls, c.calls);
  }
}

// ---- The steps as Windows runs them

const std::wstring kStandinTavro = TAVRO_PROGRAM(STANDIN_TAVRO);

// The stand-in main program run through the steps, in a scratch directory,
// registering nothing. Its environment is set for the one test.
class RegistrationStepsTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_dir.IsValid());
    SetStandin(L"TAVRO_STANDIN_SKIP_PROGID", L"1");
    SetStandin(L"TAVRO_STANDIN_STARTUP", StartupPath().c_str());
  }
  void TearDown() override {
    for (DWORD child : ChildProcesses(::GetCurrentProcessId())) EndProcess(child);
    for (const wchar_t* name :
         {L"TAVRO_STANDIN_SKIP_PROGID", L"TAVRO_STANDIN_STARTUP", L"TAVRO_STANDIN_EXIT", L"TAVRO_STANDIN_SLEEP_MS"}) {
      ::SetEnvironmentVariableW(name, nullptr);
    }
  }

  void SetStandin(const wchar_t* name, const wchar_t* value) { ::SetEnvironmentVariableW(name, value); }
  std::wstring StartupPath() const { return m_dir / L"startup.txt"; }
  std::wstring Standin() const { return Quote(kStandinTavro) + L" --register"; }

  TempDir m_dir;
  CRegistrationSteps m_steps;
};

TEST_F(RegistrationStepsTest, TheChildIsStartedHiddenAndItsExitCodeRead) {
  for (const wchar_t* code : {L"0", L"1", L"7"}) {
    SCOPED_TRACE(testing::Message() << "exit code " << testing::PrintToString(std::wstring(code)));
    SetStandin(L"TAVRO_STANDIN_EXIT", code);
    ::DeleteFileW(StartupPath().c_str());
    DWORD exitCode = STILL_ACTIVE;
    ASSERT_TRUE(m_steps.RunHidden(nullptr, Standin(), INFINITE, &exitCode));
    EXPECT_EQ(exitCode, static_cast<DWORD>(_wtoi(code)));
    // STARTF_USESHOWWINDOW with SW_HIDE, nothing else.
    EXPECT_EQ(ReadWholeFile(StartupPath()).value_or("not started"), "1 0");
  }
}

TEST_F(RegistrationStepsTest, TheApplicationGivenRunsWhateverTheCommandLineNames) {
  SetStandin(L"TAVRO_STANDIN_EXIT", L"5");
  DWORD exitCode = STILL_ACTIVE;
  ASSERT_TRUE(
      m_steps.RunHidden(kStandinTavro.c_str(), LR"("C:\nowhere\regsvr32.exe" --register)", INFINITE, &exitCode));
  EXPECT_EQ(exitCode, 5u);
}

TEST_F(RegistrationStepsTest, AProgramThatCannotStartIsReported) {
  DWORD exitCode = STILL_ACTIVE;
  EXPECT_FALSE(m_steps.RunHidden(nullptr, Quote(m_dir / L"absent.exe") + L" --register", INFINITE, &exitCode));
  EXPECT_EQ(exitCode, static_cast<DWORD>(STILL_ACTIVE));
}

// The command is waited for however long it takes; regsvr32's wait ends at
// its bound while the child runs on, and no exit code is read.
TEST_F(RegistrationStepsTest, TheWaitEndsWithTheChildOrAtItsBound) {
  SetStandin(L"TAVRO_STANDIN_SLEEP_MS", L"1500");
  DWORD exitCode = STILL_ACTIVE;
  ULONGLONG start = ::GetTickCount64();
  ASSERT_TRUE(m_steps.RunHidden(nullptr, Standin(), INFINITE, &exitCode));
  EXPECT_GE(::GetTickCount64() - start, 1500u);
  EXPECT_EQ(exitCode, 0u);

  SetStandin(L"TAVRO_STANDIN_SLEEP_MS", L"600000");
  exitCode = STILL_ACTIVE;
  start = ::GetTickCount64();
  ASSERT_TRUE(m_steps.RunHidden(nullptr, Standin(), kRegsvrWaitMs, &exitCode));
  const ULONGLONG waitedMs = ::GetTickCount64() - start;
  EXPECT_GE(waitedMs, kRegsvrWaitMs - 20);
  EXPECT_LT(waitedMs, kRegsvrWaitMs + 2000u);
  EXPECT_EQ(exitCode, static_cast<DWORD>(STILL_ACTIVE));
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
    m_progId = L"TavroTest.JobProgId" + std::to_wstring(::GetCurrentProcessId());
    const std::wstring key = m_progId + L"\\CLSID";
    const wchar_t clsid[] = L"{0D5B8C1E-3F2A-4B69-8E17-5C4A9D2F6B03}";
    ASSERT_EQ(::RegSetKeyValueW(HKEY_CLASSES_ROOT, key.c_str(), nullptr, REG_SZ, clsid, sizeof(clsid)), ERROR_SUCCESS);
  }
  void TearDown() override { ::RegDeleteTreeW(HKEY_CLASSES_ROOT, m_progId.c_str()); }

  // How COM stands on the thread before the lookup.
  enum class Before { Nothing, SingleThreaded, MultiThreaded };

  // The lookup on a thread of its own.
  static bool LookUpOnThread(const std::wstring& progId, Before before) {
    bool registered = false;
    std::thread worker([&] {
      HRESULT hr = S_FALSE;
      if (before == Before::SingleThreaded) hr = ::CoInitialize(nullptr);
      if (before == Before::MultiThreaded) hr = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
      registered = CRegistrationSteps().IsProgIdRegistered(progId.c_str());
      if (before != Before::Nothing && SUCCEEDED(hr)) ::CoUninitialize();
    });
    worker.join();
    return registered;
  }

  std::wstring m_progId;
};

TEST_F(ProgIdTest, ResolvesOnlyInAnApartmentOfItsOwn) {
  EXPECT_TRUE(LookUpOnThread(m_progId, Before::Nothing));
  EXPECT_FALSE(LookUpOnThread(m_progId + L"Absent", Before::Nothing));
  // COM already initialised on the thread: CoInitialize gives S_FALSE, or
  // RPC_E_CHANGED_MODE for another kind of apartment.
  EXPECT_FALSE(LookUpOnThread(m_progId, Before::SingleThreaded));
  EXPECT_FALSE(LookUpOnThread(m_progId, Before::MultiThreaded));
}

}  // namespace
