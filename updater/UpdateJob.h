// The update's work apart from the window: the prepare step (tell the main
// program, move its executable aside) and the job over the package.
#pragma once

#include <windows.h>

#include <string>

#include "UpdateRequest.h"

// Sent to the main program's window before its executable is moved aside.
constexpr UINT WM_UPDATER_NOTIFY = WM_USER + 100;

// How long the prepare step waits for the main program to handle
// WM_UPDATER_NOTIFY. The main program only has to save its state and let go of
// its files; a main program that is still busy after this long is taken to hang
// and the update goes ahead rather than waiting forever.
constexpr UINT kNotifyTimeoutMs = 30000;

extern const wchar_t kMsgPackageInvalid[];  // the package could not be applied
extern const wchar_t kMsgUpdateDone[];      // the final status text

// What a finished run tells the main program through the exit code.
enum UpdateExitCode : int {
  kExitUpdated = 0,            // every item written, package deleted
  kExitBadStart = 1,           // the command line was refused
  kExitPackageUnreadable = 2,  // the package could not be opened
  kExitItemsFailed = 3,        // some items could not be written; package kept
  kExitNotRun = 4,             // the window ended before the job could finish
  kExitMainExeMissing = 5,     // the main executable could not be put back
  kExitPackageKept = 6,        // updated, but the package could not be deleted
  kExitPackageNotSigned = 7,   // the package carries no valid signature of the vendor's; nothing touched
};

enum class UpdateOutcome { Updated, PackageUnreadable, ItemsFailed };

// How the job ended, and whether the install folder is left without its main
// executable (it was moved aside, and neither the package nor the backup
// could put one in its place).
struct UpdateResult {
  UpdateOutcome outcome = UpdateOutcome::Updated;
  bool mainExeMissing = false;
};

// The exit code of a run: a missing main executable overrides the outcome,
// since the main program cannot start at all.
int ExitCodeOf(const UpdateResult& result);

// What the job shows while it runs. Each call has reached the window when it
// returns.
class IUpdateView {
 public:
  // The progress range becomes 0 .. upper.
  virtual void SetProgressRange(WORD upper) = 0;
  virtual void SetProgressPos(int position) = 0;
  virtual void SetStatusText(const wchar_t* text) = 0;
  // A message box owned by the window; returns when the user has dismissed it.
  virtual void ShowFailure(const wchar_t* text) = 0;

 protected:
  ~IUpdateView() = default;
};

// The prepare step. Tells the main program's window (waiting at most
// timeoutMs for it to handle the message), then replaces an old backup by the
// main executable. Returns true when the executable was moved to the backup.
bool MoveMainExeAside(const UpdateRequest& request, UINT timeoutMs);

// Moves the backup back to the main executable's name, when nothing has
// taken that name since. True when the main executable exists afterwards.
bool PutMainExeBack(const UpdateRequest& request);

// The job: extracts items 1 to n-1 of the package under the install directory
// while it drives the view, then deletes the package and shows the final
// status. A package that cannot be opened or an item that cannot be written
// ends in the failure message instead; the package is then kept, and an
// executable that was moved aside and not written again is put back. After a
// success whose package carried no main executable, a copy of the backup takes
// its name; the backup stays.
UpdateResult RunUpdateJob(const UpdateRequest& request, bool mainExeMovedAside, IUpdateView& view);
