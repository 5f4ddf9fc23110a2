// The registration job apart from the window: check that the command's
// program is the main program beside the registrar, run the command, then
// regsvr32, then prove the registration through COM and show the verdict.
// What it runs comes in through IRegistrationSteps; what it shows, and what
// it reports for the record, go out through IRegistrationView.
#pragma once

#include <windows.h>

#include <string>

enum class RegistrationVerdict {
  None,     // not worked out (no job, or the window went first)
  Success,  // the command ended with 0 and the ProgID resolves
  Failure,  // anything else, a refused command too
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
  std::wstring command;      // run first, waited for without a time limit
  std::wstring mainExePath;  // the main program beside the registrar: the one program the command may name
  std::wstring proxyPath;    // the proxy library's full path, for regsvr32
};

// How a child process went.
enum class ChildOutcome {
  NotStarted,  // it could not be started
  Ended,       // it ended within the wait, and its exit code was read
  NotEnded,    // it still ran when the wait ended, or its end could not be read
};

struct ChildRun {
  ChildOutcome outcome = ChildOutcome::NotStarted;
  DWORD exitCode = 0;  // Ended: the exit code
  // NotStarted: why. NotEnded: WAIT_TIMEOUT (also a Win32 error code) when
  // the wait ran out, else why the wait or the exit code failed.
  DWORD error = ERROR_SUCCESS;
};

// What the job runs. Each call returns when the step is over.
class IRegistrationSteps {
 public:
  // Starts application with commandLine, hidden, and waits for it at most
  // waitMs (INFINITE: until it ends).
  virtual ChildRun RunHidden(const std::wstring& application, const std::wstring& commandLine, DWORD waitMs) = 0;
  // Whether two paths name one and the same existing file, told by the
  // files' identities, never by the texts.
  virtual bool IsSameFile(const std::wstring& a, const std::wstring& b) = 0;
  // This system's own directory, or empty when it cannot be read.
  virtual std::wstring SystemDirectory() = 0;
  // Asks COM for progId's class on this thread: S_OK when it resolves, else
  // the failure that says why not.
  virtual HRESULT LookUpProgId(const wchar_t* progId) = 0;

 protected:
  ~IRegistrationSteps() = default;
};

// What the job reports for the record, as it happens: each step before it
// runs (so that a step that never ends still shows) and how it went.
enum class RegistrationEventKind {
  CommandRefused,     // text: the program the command named, not the main program beside the registrar
  CommandStarting,    // text: the command line
  CommandNotStarted,  // error
  CommandEnded,       // code: its exit code
  CommandNotEnded,    // error
  RegsvrSkipped,      // the system directory could not be read
  RegsvrStarting,     // text: its command line
  RegsvrNotStarted,   // error
  RegsvrEnded,        // code: its exit code
  RegsvrNotEnded,     // error: WAIT_TIMEOUT when it still ran after kRegsvrWaitMs
  ProgIdLookedUp,     // text: the ProgID; code: the lookup's HRESULT
  Verdict,            // code: the verdict shown; RegistrationVerdict::None: the window had gone
};

struct RegistrationEvent {
  RegistrationEventKind kind;
  std::wstring text{};  // a command line, or the ProgID
  DWORD code = 0;
  DWORD error = ERROR_SUCCESS;  // the Win32 error of a step that failed
};

// The event as a line of the log: English whatever the window's language (it
// is read by support), numbers as Windows gives them (errors in decimal,
// HRESULTs in hex), so that they can be looked up.
std::wstring FormatRegistrationEvent(const RegistrationEvent& event);

// The window as the job sees it. The window may go away at any moment.
class IRegistrationView {
 public:
  // True while the window still shows its status line: only then is a verdict
  // worked out.
  virtual bool IsShown() = 0;
  // The verdict's text in the status line; returns when it has reached the
  // window, or at once when the window has gone.
  virtual void ShowVerdict(RegistrationVerdict verdict) = 0;
  // The same for a refused command: the verdict is a failure, and the status
  // line names the program refused.
  virtual void ShowRefusal(const std::wstring& program) = 0;
  virtual void BringToFront() = 0;
  // One thing that happened, for the record. Whether it is kept changes
  // nothing in the job.
  virtual void Note(const RegistrationEvent& event) = 0;

 protected:
  ~IRegistrationView() = default;
};

// The job: first the command's program must be the main program beside the
// registrar (ApplicationForCommand); any other is refused, and then nothing
// runs at all: not the command, not regsvr32, and COM is not asked; while the
// window is shown the refusal is its verdict. Else it runs the command, as the
// main program by that program's own path (success only when it ends with
// exit code 0), then regsvr32 from the system directory on the proxy library
// (bounded by kRegsvrWaitMs, its outcome ignored, skipped when the system
// directory cannot be read). While the window is shown it then works out the
// verdict, asking COM only after a successful command, and shows it. Last it
// brings the window to the front. Each step, and how it went, is noted for
// the record. Returns the verdict shown, RegistrationVerdict::None when the
// window had gone.
RegistrationVerdict RunRegistrationJob(const RegistrationInput& input, IRegistrationView& view,
                                       IRegistrationSteps& steps);
