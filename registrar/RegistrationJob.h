// The registration job apart from the window: run the command, then
// regsvr32, then prove the registration through COM and show the verdict.
// What it runs comes in through IRegistrationSteps, what it shows goes out
// through IRegistrationView.
#pragma once

#include <windows.h>

#include <string>

enum class RegistrationVerdict {
  kNone,     // not worked out (no job, or the window went first)
  kSuccess,  // the command ended with 0 and the ProgID resolves
  kFailure,
};

// The ProgID whose class proves the registration.
extern const wchar_t kProgId[];

// The registrar's exit code: whether the verdict it showed was a success.
constexpr int kExitRegistered = 0;
constexpr int kExitNotRegistered = 1;

// regsvr32 gets this long; the job goes on without it afterwards.
constexpr DWORD kRegsvrWaitMs = 3000;

// What the job works on; copies, so that the job needs nothing of the window.
struct RegistrationInput {
  std::wstring command;    // run first, waited for without a time limit
  std::wstring proxyPath;  // the proxy library's full path, for regsvr32
};

// What the job runs. Each call returns when the step is over.
class IRegistrationSteps {
 public:
  // Starts commandLine hidden and waits for it at most waitMs (INFINITE: until
  // it ends). With application null the program is the command line's first
  // token. When the process ended within the wait and exitCode is given, it
  // receives the exit code. False when the process could not be started.
  virtual bool RunHidden(const wchar_t* application, const std::wstring& commandLine, DWORD waitMs,
                         DWORD* exitCode) = 0;
  // This system's own directory, or empty when it cannot be read.
  virtual std::wstring SystemDirectory() = 0;
  // Asks COM for progId on this thread. True when it resolves to a class.
  virtual bool IsProgIdRegistered(const wchar_t* progId) = 0;

 protected:
  ~IRegistrationSteps() = default;
};

// The window as the job sees it. The window may go away at any moment.
class IRegistrationView {
 public:
  // True while the window still shows its status line: only then is a verdict
  // worked out.
  virtual bool IsShown() = 0;
  // The verdict's text in the status line; returns when it has reached the
  // window, or at once when the window has gone.
  virtual void ShowVerdict(RegistrationVerdict verdict) = 0;
  virtual void BringToFront() = 0;

 protected:
  ~IRegistrationView() = default;
};

// The job: runs the command (success only when it ends with exit code 0),
// then regsvr32 from the system directory on the proxy library (bounded by
// kRegsvrWaitMs, its outcome ignored, skipped when the system directory
// cannot be read). While the window is shown it then works out the verdict,
// asking COM only after a successful command, and shows it. Last it brings the
// window to the front. Returns the verdict shown, RegistrationVerdict::kNone when the window
// had gone.
RegistrationVerdict RunRegistrationJob(const RegistrationInput& input, IRegistrationView& view,
                                       IRegistrationSteps& steps);
