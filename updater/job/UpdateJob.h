// The update's work apart from the window: the notify step (tell the main
// program, on the user-interface thread), then the job on the worker: wait
// for the main program to end, finish what a killed run left, stage every
// item of the package (and a new backup of the main program where it is
// replaced), and commit them all or none.
#pragma once

#include <windows.h>

#include <string>

#include "release/ReleaseCheck.h"
#include "job/UpdateEvents.h"
#include "job/UpdateRequest.h"
#include "base/Handles.h"
#include "package/PackageFile.h"
#include "transaction/FileSystem.h"
#include "transaction/TransactionEvents.h"
#include "transaction/UpdateTransaction.h"

// Sent to the main program's window before anything of the install folder is
// touched.
constexpr UINT WM_UPDATER_NOTIFY = WM_USER + 100;

// How long the updater waits for the main program: for its handler of
// WM_UPDATER_NOTIFY, and from the send on for its process to end. The main
// program only has to save its state and end; one still running after this
// long is taken to hang, and the update goes ahead: the commit replaces what
// it still has loaded.
constexpr UINT kNotifyTimeoutMs = 30000;

// The final status text, and the failure messages.
extern const wchar_t kMsgUpdateDone[];
extern const wchar_t kMsgPackageInvalid[];  // the package cannot be read, or its data is bad
extern const wchar_t kMsgNothingChanged[];  // the second line of a failure message that changed nothing
extern const wchar_t kMsgSeeLog[];          // the last line of every failure message
// The status texts while the job works outside the items.
extern const wchar_t kMsgWaitingForMainProgram[];
extern const wchar_t kMsgRecovering[];
extern const wchar_t kMsgFlushing[];
extern const wchar_t kMsgCommitting[];
extern const wchar_t kMsgWaitingForFile[];  // followed by the file's name

// What a finished run tells the main program through its exit code.
constexpr int kExitUpdated = 0;            // the new version is in place; the package is deleted
constexpr int kExitBadStart = 1;           // the command line was refused; nothing touched
constexpr int kExitPackageUnreadable = 2;  // the package could not be opened; nothing changed
constexpr int kExitNotApplied = 3;         // the update could not be applied; the old version is in place
constexpr int kExitNotRun = 4;             // the window ended before the job could run; nothing changed
constexpr int kExitMainExeMissing = 5;     // the install folder has no main executable at the end
constexpr int kExitPackageKept = 6;        // the new version is in place, but the package could not be deleted
constexpr int kExitPackageNotSigned = 7;   // the package carries no valid signature of the vendor's; nothing touched
constexpr int kExitUnfinished = 8;         // a commit could be neither finished nor undone; the next start finishes it
constexpr int kExitReleaseRefused = 9;     // the package's release may not be applied over the installed one
// A delta package that does not fit this installation: another version, a
// file changed since it was installed, a patch that does not give its file.
// Nothing changed; the full package applies.
constexpr int kExitNeedsFullPackage = 12;
// "--recover" only: another run of the updater holds the journal and works in
// the install folder now. Nothing was done; that run ends what it began.
constexpr int kExitBusy = 13;

enum class UpdateOutcome { Updated, PackageUnreadable, NotApplied };

// Why an update was not applied, as the failure message tells it.
enum class UpdateFailure {
  None,
  PackageInvalid,  // an item's data or name is bad
  DiskFull,
  FileInUse,    // a file that another process held open for the whole wait
  CannotWrite,  // a file or folder that could not be written for another reason
  CannotRead,   // a file the update must read first (the installed release record) that could not be read
  Unfinished,   // a commit (this run's or a killed run's) could be neither finished nor undone
  // The package's release may not be applied over the installed one: older,
  // another product's, or (in a build with a key) without a release record.
  ReleaseRefused,
  // A delta package that does not fit what is installed: the full package
  // is needed.
  NeedsFullPackage,
  // Another run holds the journal and works in the install folder now.
  Busy,
};

struct UpdateResult {
  UpdateOutcome outcome = UpdateOutcome::Updated;
  UpdateFailure failure = UpdateFailure::None;
  std::wstring failedName;  // relative to the install folder
  DWORD error = ERROR_SUCCESS;
  Step step = Step::None;       // what failed
  bool packageKept = false;     // updated, but the package is still there
  bool mainExeMissing = false;  // no main executable at the end, whoever took it
  // When the release was refused: why, and the two versions.
  ReleaseVerdict verdict = ReleaseVerdict::Accept;
  std::wstring packageVersion, installedVersion;
};

// The exit code of a run: a missing main executable overrides the outcome,
// since the main program cannot start at all.
int ExitCodeOf(const UpdateResult& result);

// The failure message the user is shown; empty for an update that was applied.
std::wstring FailureMessage(const UpdateResult& result);

// How a failure is told: what kind of trouble a step's failure is.
UpdateFailure FailureKindOf(const Failure& failure);

// What the job shows while it runs, and where it and its transaction report
// what happens. Each call has reached the window when it returns.
class IUpdateView : public IUpdateEvents, public ITransactionEvents {
 public:
  using ITransactionEvents::Note;
  using IUpdateEvents::Note;
  // The progress range becomes 0 .. upper.
  virtual void SetProgressRange(WORD upper) = 0;
  virtual void SetProgressPos(int position) = 0;
  virtual void SetStatusText(const wchar_t* text) = 0;
  // A message box owned by the window; returns when the user has dismissed it.
  virtual void ShowFailure(const wchar_t* text) = 0;

 protected:
  ~IUpdateView() = default;
};

// The main program's process, taken before it was notified, so that the job
// can wait for it to end.
struct MainProgramNotice {
  UniqueHandle process;  // SYNCHRONIZE; empty when there is none to wait for
  ULONGLONG sentAt = 0;  // GetTickCount64 when the message was sent
};

// The notify step, on the user-interface thread. Only when the main
// executable exists: takes the notify window's process, then sends it
// WM_UPDATER_NOTIFY and waits at most timeoutMs for the handler.
MainProgramNotice NotifyMainProgram(const UpdateRequest& request, UINT timeoutMs, IUpdateEvents& events);

struct UpdateOptions {
  InUseWait wait;                               // for a file that another process holds
  DWORD mainProgramBoundMs = kNotifyTimeoutMs;  // for the main program's process, from the send
  // Threads that check targets, inflate items and close their files, at
  // most; with none the staging thread does it itself.
  size_t itemWorkers = 4;
  // The program Windows runs (with "--recover") at the next logon while a
  // commit is under way or a recovery could not finish: the updater, by the
  // install folder's final path; none when empty.
  std::wstring recoveryProgram;
  // Where the update's changes to the disk go; Windows' own when null.
  IFileSystem* fileSystem = nullptr;
  // A build with the vendor's key: a package without a release record is
  // refused.
  bool keyed = false;
};

// The package's release and the installed one, as CheckPackageRelease read
// them. The installed one is read from the install folder the request holds:
// a record that is there but cannot be read refuses the package (FileInUse
// or CannotRead) after the wait, as a held file does.
struct ReleaseFacts {
  bool present = false;   // the package has a release record
  ReleaseRecord package;  // its record, when present
  InstalledRelease installed;
};

// Whether the package's release may be applied over what the install folder
// holds, told before anything is touched: true, or false with the refusal in
// result (failure ReleaseRefused, or PackageInvalid for a record that is not
// one). Reported to events either way.
bool CheckPackageRelease(CPackageArchive& archive, const UpdateRequest& request, bool keyed, const InUseWait& wait,
                         ReleaseFacts& facts, UpdateResult& result, IUpdateEvents& events);

// The job, on the worker thread. Applies items 1 to n-1 of the package under
// the install folder, all or none, while it drives the view; deletes the
// package after a success. The package is read and deleted through the file
// the caller opened (and checked): a package file that is not open is one
// that cannot be read. The install folder ends holding the old version whole
// or the new version whole.
UpdateResult RunUpdateJob(const UpdateRequest& request, MainProgramNotice& notice, CPackageFile& package,
                          IUpdateView& view, const UpdateOptions& options = UpdateOptions());

// A recovery on its own: finishes or undoes what a killed run left in the
// install folder (root, held by the caller; installDir its final path), with
// neither the package nor the main program, and once it is whole removes the
// work files earlier runs left for Windows to delete (with no journal there,
// the next update does, holding its journal). The outcome is Updated when the
// folder is whole (nothing was left, or it was finished or undone),
// NotApplied with Unfinished when it could not be made whole, with Busy
// when another run holds the journal, or with CannotWrite when the journal
// there is not ours.
UpdateResult RunRecoveryJob(HANDLE root, const std::wstring& installDir, IUpdateView& view,
                            const UpdateOptions& options = UpdateOptions());
