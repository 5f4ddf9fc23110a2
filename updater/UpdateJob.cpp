#include "UpdateJob.h"

#include <cwchar>
#include <algorithm>
#include <memory>

#include "PackageStaging.h"
#include "UpdateLog.h"
#include "UpdatePaths.h"
#include "package/PackageArchive.h"

const wchar_t kMsgUpdateDone[] = L"更新完成!";
const wchar_t kMsgPackageInvalid[] = L"Tavro升级包无效,解压失败!";
const wchar_t kMsgNothingChanged[] = L"Tavro的文件没有任何改动。";
const wchar_t kMsgSeeLog[] = L"详细情况请见 TavroUpdate.log。";
const wchar_t kMsgWaitingForMainProgram[] = L"正在等待Tavro退出...";
const wchar_t kMsgRecovering[] = L"正在完成上次中断的更新...";
const wchar_t kMsgFlushing[] = L"正在写入磁盘...";
const wchar_t kMsgCommitting[] = L"正在替换文件...";
const wchar_t kMsgWaitingForFile[] = L"文件正在使用中,等待: ";

namespace {

const wchar_t kMsgDiskFull[] = L"磁盘空间不足,无法更新。";
const wchar_t kMsgFileInUse[] = L"文件正在被其他程序使用,无法更新: ";
const wchar_t kMsgCannotWrite[] = L"无法写入文件,更新失败: ";
const wchar_t kMsgUnfinished[] = L"更新没有完成,下次启动时将继续完成: ";

bool IsDiskFull(DWORD error) { return error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL; }

}  // namespace

int ExitCodeOf(const UpdateResult& result) {
  if (result.mainExeMissing) return kExitMainExeMissing;
  switch (result.outcome) {
    case UpdateOutcome::Updated:
      return result.packageKept ? kExitPackageKept : kExitUpdated;
    case UpdateOutcome::PackageUnreadable:
      return kExitPackageUnreadable;
    case UpdateOutcome::NotApplied:
      break;
  }
  return result.failure == UpdateFailure::Unfinished ? kExitUnfinished : kExitNotApplied;
}

std::wstring FailureMessage(const UpdateResult& result) {
  std::wstring what;
  switch (result.failure) {
    case UpdateFailure::None:
      return std::wstring();
    case UpdateFailure::PackageInvalid:
      what = kMsgPackageInvalid;
      break;
    case UpdateFailure::DiskFull:
      what = kMsgDiskFull;
      break;
    case UpdateFailure::FileInUse:
      what = kMsgFileInUse + result.failedName;
      break;
    case UpdateFailure::CannotWrite:
      what = kMsgCannotWrite + result.failedName;
      break;
    case UpdateFailure::Unfinished:
      // The one failure that leaves files changed: the journal stays, and
      // the next start finishes what this one could not.
      return kMsgUnfinished + result.failedName + L"\n" + kMsgSeeLog;
  }
  return what + L"\n" + kMsgNothingChanged + L"\n" + kMsgSeeLog;
}

UpdateFailure FailureKindOf(const Failure& failure) {
  switch (failure.step) {
    case Step::None:
      return UpdateFailure::None;
    case Step::ReadItem:
      return UpdateFailure::PackageInvalid;
    case Step::Undo:
      return UpdateFailure::Unfinished;
    case Step::Probe:
    case Step::Link:
    case Step::RenameAway:
    case Step::RenameIntoPlace:
      // These steps wait for a file in use: one still in use at the end is
      // what kept the update.
      if (IsInUseError(failure.error)) return UpdateFailure::FileInUse;
      break;
    default:
      break;
  }
  return IsDiskFull(failure.error) ? UpdateFailure::DiskFull : UpdateFailure::CannotWrite;
}

MainProgramNotice NotifyMainProgram(const UpdateRequest& request, UINT timeoutMs, IUpdateEvents& events) {
  MainProgramNotice notice;
  if (!IsExistingFile(request.mainExePath) || request.notifyWnd == nullptr) return notice;

  // Taken before the send: once the handler has returned, the process may
  // end at any moment, and its id could name another process later.
  DWORD pid = 0;
  ::GetWindowThreadProcessId(request.notifyWnd, &pid);
  if (pid != 0 && pid != ::GetCurrentProcessId()) notice.process.Reset(::OpenProcess(SYNCHRONIZE, FALSE, pid));

  notice.sentAt = ::GetTickCount64();
  DWORD_PTR answer = 0;
  if (::SendMessageTimeoutW(request.notifyWnd, WM_UPDATER_NOTIFY, 0, 0, SMTO_NORMAL, timeoutMs, &answer)) {
    events.Note({UpdateEventKind::NotifySent, L"", 0, 0, ::GetTickCount64() - notice.sentAt});
  } else {
    const DWORD error = ::GetLastError();
    if (error == ERROR_TIMEOUT) {
      events.Note({UpdateEventKind::NotifyTimedOut, L"", 0, 0, ::GetTickCount64() - notice.sentAt});
    } else {
      events.Note({UpdateEventKind::NotifyNotSent, L"", 0, error});
    }
  }
  return notice;
}

namespace {

// The job's own reports on their way to the view: a file in use is named in
// the status line while it is waited for.
class CJobEvents : public ITransactionEvents {
 public:
  explicit CJobEvents(IUpdateView& view) : m_view(view) {}
  void Note(const TransactionEvent& event) override {
    if (event.kind == TransactionEventKind::FileWaiting) {
      const std::wstring text = kMsgWaitingForFile + event.name;
      m_view.SetStatusText(text.c_str());
    }
    m_view.Note(event);
  }

 private:
  IUpdateView& m_view;
};

void WaitForMainProgram(MainProgramNotice& notice, DWORD boundMs, IUpdateView& view) {
  if (!notice.process) return;
  const ULONGLONG elapsed = ::GetTickCount64() - notice.sentAt;
  DWORD remaining = elapsed < boundMs ? static_cast<DWORD>(boundMs - elapsed) : 0;
  if (::WaitForSingleObject(notice.process.Get(), 0) != WAIT_OBJECT_0) {
    view.SetStatusText(kMsgWaitingForMainProgram);
    ::WaitForSingleObject(notice.process.Get(), remaining);
  }
  const bool ended = ::WaitForSingleObject(notice.process.Get(), 0) == WAIT_OBJECT_0;
  view.Note({ended ? UpdateEventKind::MainProgramEnded : UpdateEventKind::MainProgramRunning, L"", 0, 0,
             ::GetTickCount64() - notice.sentAt});
  notice.process.Reset();
}

void CheckMainExe(const UpdateRequest& request, IUpdateView& view, UpdateResult& result) {
  result.mainExeMissing = !IsExistingFile(request.mainExePath);
  if (result.mainExeMissing) view.Note({UpdateEventKind::MainExeMissing, request.mainExePath});
}

// A failure of the transaction's, as the result tells it.
void TakeFailure(UpdateResult& result, const Failure& failure) {
  result.failure = FailureKindOf(failure);
  result.failedName = failure.file;
  result.error = failure.error;
  result.step = failure.step;
}

// The end of a job that failed: on record, the user told, the main program
// checked.
UpdateResult Failed(UpdateResult result, UpdateOutcome outcome, const UpdateRequest& request, IUpdateView& view) {
  result.outcome = outcome;
  if (result.step != Step::None)
    view.Note({UpdateEventKind::UpdateFailed, L"", 0, result.error, 0, {result.step, result.error, result.failedName}});
  const std::wstring message = FailureMessage(result);
  view.ShowFailure(message.c_str());
  CheckMainExe(request, view, result);
  return result;
}

// Finishes or undoes what a killed run left. False when the folder could not
// be made whole, or holds a journal that is not ours: result says which.
bool Recover(const std::wstring& installDir, IFileSystem& fs, CJobEvents& events, const InUseWait& wait,
             UpdateResult& result) {
  Failure failure;
  switch (RecoverInterruptedUpdate(installDir, fs, events, wait, failure)) {
    case RecoveryResult::NothingToDo:
    case RecoveryResult::Cleaned:
    case RecoveryResult::Finished:
    case RecoveryResult::Undone:
      return true;
    case RecoveryResult::Unfinished:
      TakeFailure(result, failure);
      result.failure = UpdateFailure::Unfinished;
      return false;
    case RecoveryResult::NotOurs:
      // Nothing was touched; the update cannot start over it.
      TakeFailure(result, failure);
      result.failure = UpdateFailure::CannotWrite;
      return false;
  }
  return false;
}

}  // namespace

UpdateResult RunUpdateJob(const UpdateRequest& request, MainProgramNotice& notice, CPackageFile& package,
                          IUpdateView& view, const UpdateOptions& options) {
  UpdateResult result;
  CJobEvents events(view);
  CWindowsFileSystem windows;
  IFileSystem& fs = options.fileSystem != nullptr ? *options.fileSystem : windows;
  const std::wstring installDir = request.installDir;

  WaitForMainProgram(notice, options.mainProgramBoundMs, view);

  // What a killed run left comes first: the new staging would otherwise
  // start from a half-committed folder.
  if (IsUpdateInterrupted(installDir)) view.SetStatusText(kMsgRecovering);
  if (!Recover(installDir, fs, events, options.wait, result))
    return Failed(result, UpdateOutcome::NotApplied, request, view);

  std::unique_ptr<CPackageArchive> archive(package.IsOpen() ? CPackageArchive::OpenHandle(package.Handle()) : nullptr);
  if (!archive) {
    view.Note({UpdateEventKind::PackageUnreadable, request.packagePath});
    result.failure = UpdateFailure::PackageInvalid;
    return Failed(result, UpdateOutcome::PackageUnreadable, request, view);
  }
  {
    PACKAGE_ITEM count = PACKAGE_ITEM();
    archive->GetItem(-1, count);
    view.Note(
        {UpdateEventKind::PackageOpened, request.packagePath, static_cast<DWORD>(count.nIndex), 0, package.Size()});
  }

  TransactionOptions transactionOptions;
  transactionOptions.wait = options.wait;
  transactionOptions.recoveryCommand = options.recoveryCommand;
  CUpdateTransaction transaction(fs, events, transactionOptions);
  const std::wstring mainRelative = request.mainExePath.substr(request.installDir.size());
  // The backup is the program the update replaces: staged as a copy of it
  // only when the package brings a new one, and the main program is not
  // itself the backup's name.
  const std::wstring backup = BuildBackupPath(request.installDir);
  bool backupWanted = !NamesTheSameFile(backup, request.mainExePath);
  // A folder in the backup's place stays: the update goes on without one.
  const DWORD backupAttributes = ::GetFileAttributesW(backup.c_str());
  if (backupWanted && backupAttributes != INVALID_FILE_ATTRIBUTES && (backupAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    view.Note({UpdateEventKind::BackupNotMade, kBackupFileName, 0, ERROR_DIRECTORY});
    backupWanted = false;
  }
  bool staged = transaction.Begin(installDir);
  if (!staged) {
    TakeFailure(result, transaction.LastFailure());
  } else {
    staged = StagePackage(*archive, package.Handle(), installDir, transaction, view, options.itemWorkers, result);
  }
  archive->Close();
  archive.reset();
  const size_t stagedBefore = transaction.StagedCount();
  if (staged && backupWanted && !transaction.AddBackup(mainRelative, kBackupFileName)) {
    TakeFailure(result, transaction.LastFailure());
    staged = false;
  }
  const bool backupStaged = transaction.StagedCount() > stagedBefore;
  if (!staged) {
    transaction.Abandon();
    return Failed(result, UpdateOutcome::NotApplied, request, view);
  }

  view.SetStatusText(kMsgFlushing);
  if (!transaction.Flush()) {
    TakeFailure(result, transaction.LastFailure());
    transaction.Abandon();
    return Failed(result, UpdateOutcome::NotApplied, request, view);
  }

  view.SetStatusText(kMsgCommitting);
  if (!transaction.Commit(mainRelative)) {
    TakeFailure(result, transaction.LastFailure());
    if (transaction.Unfinished()) result.failure = UpdateFailure::Unfinished;
    return Failed(result, UpdateOutcome::NotApplied, request, view);
  }
  if (backupStaged) view.Note({UpdateEventKind::BackupMade, kBackupFileName});

  // Only once the commit is on the disk: a package that is gone is an update
  // that is done.
  DWORD deleteError = ERROR_SUCCESS;
  if (package.Delete(deleteError)) {
    view.Note({UpdateEventKind::PackageDeleted, request.packagePath});
  } else {
    result.packageKept = true;
    view.Note({UpdateEventKind::PackageKept, request.packagePath, 0, deleteError});
  }
  view.SetStatusText(kMsgUpdateDone);
  CheckMainExe(request, view, result);
  return result;
}

UpdateResult RunRecoveryJob(const std::wstring& installDir, IUpdateView& view, const UpdateOptions& options) {
  UpdateResult result;
  CJobEvents events(view);
  CWindowsFileSystem windows;
  IFileSystem& fs = options.fileSystem != nullptr ? *options.fileSystem : windows;
  if (!Recover(installDir, fs, events, options.wait, result)) {
    result.outcome = UpdateOutcome::NotApplied;
    view.Note({UpdateEventKind::UpdateFailed, L"", 0, result.error, 0, {result.step, result.error, result.failedName}});
  }
  return result;
}
