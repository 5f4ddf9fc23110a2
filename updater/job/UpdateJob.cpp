#include "job/UpdateJob.h"

#include <cwchar>
#include <algorithm>
#include <memory>
#include <set>

#include "base/PathText.h"
#include "base/Sha256.h"
#include "job/PackageStaging.h"
#include "job/UpdateLog.h"
#include "package/PackageArchive.h"
#include "transaction/Folders.h"
#include "transaction/OwnNames.h"
#include "transaction/Recovery.h"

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
const wchar_t kMsgCannotRead[] = L"无法读取文件,更新失败: ";
const wchar_t kMsgBusy[] = L"另一个Tavro升级正在进行,未做任何更改。";
const wchar_t kMsgUnfinished[] = L"更新没有完成,下次启动时将继续完成: ";
const wchar_t kMsgPackageOlder[] = L"Tavro升级包的版本(%ls)低于已安装的版本(%ls),未做任何更改!";
const wchar_t kMsgPackageWithoutRelease[] = L"Tavro升级包没有版本记录,未做任何更改!";
const wchar_t kMsgPackageOtherProduct[] = L"Tavro升级包不是这个程序的,未做任何更改!";
const wchar_t kMsgNeedsFullPackage[] = L"增量升级包与已安装的Tavro不符,需要完整升级包";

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
  if (result.failure == UpdateFailure::ReleaseRefused) return kExitReleaseRefused;
  if (result.failure == UpdateFailure::Busy) return kExitBusy;
  if (result.failure == UpdateFailure::NeedsFullPackage) return kExitNeedsFullPackage;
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
    case UpdateFailure::CannotRead:
      what = kMsgCannotRead + result.failedName;
      break;
    case UpdateFailure::Busy:
      return kMsgBusy;
    case UpdateFailure::Unfinished:
      // The one failure that leaves files changed: the journal stays, and
      // the next start finishes what this one could not.
      return kMsgUnfinished + result.failedName + L"\n" + kMsgSeeLog;
    case UpdateFailure::NeedsFullPackage:
      what = kMsgNeedsFullPackage + (result.failedName.empty() ? std::wstring(L"。") : L": " + result.failedName);
      break;
    case UpdateFailure::ReleaseRefused:
      // Refused before anything is touched, as an unsigned package is.
      switch (result.verdict) {
        case ReleaseVerdict::Older: {
          wchar_t text[160];
          swprintf(text, 160, kMsgPackageOlder, result.packageVersion.c_str(), result.installedVersion.c_str());
          return text;
        }
        case ReleaseVerdict::OtherProduct:
          return kMsgPackageOtherProduct;
        case ReleaseVerdict::NoRecord:
        case ReleaseVerdict::Accept:
        case ReleaseVerdict::NotItsSource:
        case ReleaseVerdict::SourceChanged:
          break;
      }
      return kMsgPackageWithoutRelease;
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
    case Step::ReadRecord:
      return IsInUseError(failure.error) ? UpdateFailure::FileInUse : UpdateFailure::CannotRead;
    case Step::OpenTarget:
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

// The main program's name in the install folder.
std::wstring MainName(const UpdateRequest& request) { return request.mainExePath.substr(request.installDir.size()); }

// Whether the install folder the run holds has its main program: looked at
// from the folder's handle, by name.
void CheckMainExe(const UpdateRequest& request, IFileSystem& fs, IUpdateView& view, UpdateResult& result) {
  UniqueHandle program;
  const DWORD error = request.installFolder != nullptr
                          ? fs.OpenFile(request.installFolder, MainName(request), Access::Look, program)
                          : ERROR_INVALID_HANDLE;
  result.mainExeMissing = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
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
UpdateResult Failed(UpdateResult result, UpdateOutcome outcome, const UpdateRequest& request, IFileSystem& fs,
                    IUpdateView& view) {
  result.outcome = outcome;
  if (result.step != Step::None)
    view.Note({UpdateEventKind::UpdateFailed, L"", 0, result.error, 0, {result.step, result.error, result.failedName}});
  const std::wstring message = FailureMessage(result);
  view.ShowFailure(message.c_str());
  CheckMainExe(request, fs, view, result);
  return result;
}

// Finishes or undoes what a killed run left. False when the folder could not
// be made whole, another run works in it, or it holds a journal that is not
// ours: result says which.
bool Recover(HANDLE root, const std::wstring& installDir, IFileSystem& fs, CJobEvents& events,
             const UpdateOptions& options, UpdateResult& result) {
  RecoveryOptions recovery;
  recovery.wait = options.wait;
  recovery.program = options.recoveryProgram;
  Failure failure;
  switch (RecoverInterruptedUpdate(root, installDir, fs, events, recovery, failure)) {
    case RecoveryResult::NothingToDo:
    case RecoveryResult::Cleaned:
    case RecoveryResult::Finished:
    case RecoveryResult::Undone:
      return true;
    case RecoveryResult::Unfinished:
      TakeFailure(result, failure);
      result.failure = UpdateFailure::Unfinished;
      return false;
    case RecoveryResult::Busy:
      TakeFailure(result, failure);
      result.failure = UpdateFailure::Busy;
      return false;
    case RecoveryResult::NotOurs:
      // Nothing was touched; the update cannot start over it.
      TakeFailure(result, failure);
      result.failure = UpdateFailure::CannotWrite;
      return false;
  }
  return false;
}

// The release record goes with the files: the new one staged (unchanged
// when it is the same), or an old one taken away when the package carries
// none, so that the install folder's record always says what is there. A
// file of the old release that the new one drops goes in the same commit,
// when it is still as installed; so does a folder of the old release left
// empty. Anything else stays: a file the user changed, a file no record
// names; and the main program, which an update never takes away.
bool StageRelease(const ReleaseFacts& release, const std::wstring& mainRelative, CUpdateTransaction& transaction,
                  IUpdateView& view) {
  const InstalledRelease& installed = release.installed;
  if (release.present) {
    if (!transaction.AddBytes(kReleaseRecordName, FormatInstalledRecord(release.package))) return false;
  } else if (installed.hasRecord) {
    ContentDigest digest;
    digest.size = installed.recordBytes.size();
    CSha256 sha256;
    sha256.Update(installed.recordBytes.data(), static_cast<DWORD>(installed.recordBytes.size()));
    digest.sha256 = sha256.FinishHex();
    DropCheck check = DropCheck::Missing;
    return transaction.AddDrop(kReleaseRecordName, digest, check);
  }
  if (!release.present || !installed.hasRecord) return true;
  std::set<std::wstring> keptFolders, droppedFolders;
  for (const ReleaseEntry& entry : release.package.entries) {
    for (std::wstring folder = FolderOf(entry.name); !folder.empty(); folder = FolderOf(folder))
      keptFolders.insert(ReleaseKey(folder));
  }
  for (const ReleaseEntry& entry : installed.record.entries) {
    if (release.package.Find(entry.name) != nullptr || IsSamePathNoCase(entry.name, mainRelative)) continue;
    ContentDigest digest;
    digest.size = entry.size;
    digest.sha256 = entry.sha256;
    DropCheck check = DropCheck::Missing;
    if (!transaction.AddDrop(entry.name, digest, check)) return false;
    if (check == DropCheck::Changed) view.Note({UpdateEventKind::DroppedFileKept, entry.name});
    for (std::wstring folder = FolderOf(entry.name); !folder.empty(); folder = FolderOf(folder)) {
      if (keptFolders.count(ReleaseKey(folder)) == 0 && droppedFolders.insert(ReleaseKey(folder)).second)
        transaction.AddFolderToRemoveIfEmpty(folder);
    }
  }
  return true;
}

// The files that stay though no release names them (the user's downloads,
// settings...), on record by name, up to a bound.
void NoteUnrecordedFiles(IFileSystem& fs, const UpdateRequest& request, const ReleaseFacts& release,
                         IUpdateView& view) {
  constexpr size_t kNamedAtMost = 50;
  CFolders folders(fs);
  if (folders.AdoptRoot(request.installFolder, request.installDir) != ERROR_SUCCESS) return;
  size_t named = 0;
  ULONGLONG more = 0;
  WalkFiles(fs, folders, L"", [&](const std::wstring& relative, DWORD) {
    // A changed file of the old release was named when it was kept.
    if (release.package.Find(relative) != nullptr || IsUpdaterOwnName(relative) ||
        (release.installed.hasRecord && release.installed.record.Find(relative) != nullptr))
      return;
    if (named == kNamedAtMost) {
      ++more;
      return;
    }
    ++named;
    view.Note({UpdateEventKind::UnrecordedFileKept, relative});
  });
  if (more == 0) return;
  UpdateEvent event{UpdateEventKind::UnrecordedFilesMore};
  event.number = more;
  view.Note(event);
}

// Whether a folder stands at the backup's name: the update then goes on
// without a backup.
bool IsFolderAt(IFileSystem& fs, HANDLE root, const std::wstring& name) {
  UniqueHandle file;
  return fs.OpenFile(root, name, Access::Look, file) == ERROR_DIRECTORY;
}

}  // namespace

bool CheckPackageRelease(CPackageArchive& archive, const UpdateRequest& request, bool keyed, const InUseWait& wait,
                         ReleaseFacts& facts, UpdateResult& result, IUpdateEvents& events) {
  facts = ReleaseFacts();
  if (ReadPackageRelease(archive, facts.package, facts.present) != ERROR_SUCCESS) {
    events.Note({UpdateEventKind::ItemFailed, kReleaseRecordName, PKG_E_DATA, ERROR_INVALID_DATA});
    result.failure = UpdateFailure::PackageInvalid;
    result.failedName = kReleaseRecordName;
    result.error = ERROR_INVALID_DATA;
    result.step = Step::ReadItem;
    return false;
  }
  DWORD error = ERROR_SUCCESS;
  facts.installed = ReadInstalledRelease(request.installFolder, request.installDir, MainName(request), wait, error);
  if (error != ERROR_SUCCESS) {
    // What is installed cannot be told: no package is judged against a
    // guess.
    TakeFailure(result, {Step::ReadRecord, error, kReleaseRecordName});
    return false;
  }
  const std::wstring packageVersion = facts.present ? facts.package.version.Text() : std::wstring();
  const std::wstring installedVersion = facts.installed.known ? facts.installed.version.Text() : std::wstring();
  const ReleaseVerdict verdict = JudgeRelease(keyed, facts.present ? &facts.package : nullptr, facts.installed);
  UpdateEvent event{
      verdict == ReleaseVerdict::Accept ? UpdateEventKind::ReleaseAccepted : UpdateEventKind::ReleaseRefused,
      packageVersion, static_cast<DWORD>(verdict)};
  event.detail = installedVersion;
  events.Note(event);
  if (verdict == ReleaseVerdict::Accept && facts.package.delta) {
    // Every patch is of a kind this updater applies: another is never
    // guessed at.
    if (const ReleaseEntry* unknown = FindUnknownPatchKind(facts.package)) {
      UpdateEvent event{UpdateEventKind::PatchKindUnknown, unknown->name};
      event.detail.assign(unknown->patchKindName.begin(), unknown->patchKindName.end());
      events.Note(event);
      result.failure = UpdateFailure::NeedsFullPackage;
      result.failedName = unknown->name;
      return false;
    }
    // Every file a patch applies to is the one it was made from.
    std::wstring changed;
    if (FindChangedSource(request.installFolder, request.installDir, facts.package, changed)) {
      events.Note({UpdateEventKind::PatchSourceChanged, changed});
      result.failure = UpdateFailure::NeedsFullPackage;
      result.verdict = ReleaseVerdict::SourceChanged;
      result.failedName = changed;
      return false;
    }
  }
  if (verdict == ReleaseVerdict::Accept) return true;
  if (verdict == ReleaseVerdict::NotItsSource) {
    result.failure = UpdateFailure::NeedsFullPackage;
    result.verdict = verdict;
    return false;
  }
  result.failure = UpdateFailure::ReleaseRefused;
  result.verdict = verdict;
  result.packageVersion = packageVersion;
  result.installedVersion = installedVersion;
  return false;
}

UpdateResult RunUpdateJob(const UpdateRequest& request, MainProgramNotice& notice, CPackageFile& package,
                          IUpdateView& view, const UpdateOptions& options) {
  UpdateResult result;
  CJobEvents events(view);
  CWindowsFileSystem windows;
  IFileSystem& fs = options.fileSystem != nullptr ? *options.fileSystem : windows;
  const std::wstring& installDir = request.installDir;
  const HANDLE root = request.installFolder;

  WaitForMainProgram(notice, options.mainProgramBoundMs, view);

  // What a killed run left comes first: the new staging would otherwise
  // start from a half-committed folder.
  if (IsUpdateInterrupted(fs, root)) view.SetStatusText(kMsgRecovering);
  if (!Recover(root, installDir, fs, events, options, result))
    return Failed(result, UpdateOutcome::NotApplied, request, fs, view);

  TransactionOptions transactionOptions;
  transactionOptions.wait = options.wait;
  transactionOptions.recoveryProgram = options.recoveryProgram;
  CUpdateTransaction transaction(fs, events, transactionOptions);
  // From here to the end the journal is this run's: no other run can
  // commit in the folder between the release's check and this commit.
  if (!transaction.Begin(root, installDir)) {
    TakeFailure(result, transaction.LastFailure());
    const DWORD error = result.error;
    // Another run made its journal first, and works in the folder now.
    if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS || IsInUseError(error))
      result.failure = UpdateFailure::Unfinished;
    return Failed(result, UpdateOutcome::NotApplied, request, fs, view);
  }

  std::unique_ptr<CPackageArchive> archive(package.IsOpen() ? CPackageArchive::OpenHandle(package.Handle()) : nullptr);
  if (!archive) {
    view.Note({UpdateEventKind::PackageUnreadable, request.packagePath});
    result.failure = UpdateFailure::PackageInvalid;
    transaction.Abandon();
    return Failed(result, UpdateOutcome::PackageUnreadable, request, fs, view);
  }
  {
    PACKAGE_ITEM count = PACKAGE_ITEM();
    archive->GetItem(-1, count);
    view.Note(
        {UpdateEventKind::PackageOpened, request.packagePath, static_cast<DWORD>(count.nIndex), 0, package.Size()});
  }
  // Told at start-up already; again here, since a killed run that was
  // finished just now may have installed another release, and only now can
  // no other run commit before this one.
  ReleaseFacts release;
  if (!CheckPackageRelease(*archive, request, options.keyed, options.wait, release, result, view)) {
    transaction.Abandon();
    return Failed(result, UpdateOutcome::NotApplied, request, fs, view);
  }

  const std::wstring mainRelative = MainName(request);
  // The backup is the program the update replaces: staged as a copy of it
  // only when the package brings a new one, and the main program is not
  // itself the backup's name. A folder in the backup's place stays: the
  // update goes on without one.
  bool backupWanted = !IsSamePathNoCase(mainRelative, kBackupFileName);
  if (backupWanted && IsFolderAt(fs, root, kBackupFileName)) {
    view.Note({UpdateEventKind::BackupNotMade, kBackupFileName, 0, ERROR_DIRECTORY});
    backupWanted = false;
  }
  bool staged = StagePackage(*archive, package.Handle(), installDir, transaction, view, options.itemWorkers,
                             release.present ? &release.package : nullptr, result);
  archive->Close();
  archive.reset();
  bool backupMade = false;
  if (staged && backupWanted && !transaction.AddBackup(mainRelative, kBackupFileName, backupMade)) {
    TakeFailure(result, transaction.LastFailure());
    staged = false;
  }
  if (staged && !StageRelease(release, mainRelative, transaction, view)) {
    TakeFailure(result, transaction.LastFailure());
    staged = false;
  }
  if (!staged) {
    transaction.Abandon();
    return Failed(result, UpdateOutcome::NotApplied, request, fs, view);
  }

  view.SetStatusText(kMsgFlushing);
  if (!transaction.Flush()) {
    TakeFailure(result, transaction.LastFailure());
    transaction.Abandon();
    return Failed(result, UpdateOutcome::NotApplied, request, fs, view);
  }

  view.SetStatusText(kMsgCommitting);
  if (!transaction.Commit(mainRelative)) {
    TakeFailure(result, transaction.LastFailure());
    if (transaction.Unfinished()) result.failure = UpdateFailure::Unfinished;
    return Failed(result, UpdateOutcome::NotApplied, request, fs, view);
  }
  if (backupMade) view.Note({UpdateEventKind::BackupMade, kBackupFileName});
  if (release.present) NoteUnrecordedFiles(fs, request, release, view);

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
  CheckMainExe(request, fs, view, result);
  return result;
}

UpdateResult RunRecoveryJob(HANDLE root, const std::wstring& installDir, IUpdateView& view,
                            const UpdateOptions& options) {
  UpdateResult result;
  CJobEvents events(view);
  CWindowsFileSystem windows;
  IFileSystem& fs = options.fileSystem != nullptr ? *options.fileSystem : windows;
  if (!Recover(root, installDir, fs, events, options, result)) {
    result.outcome = UpdateOutcome::NotApplied;
    view.Note({UpdateEventKind::UpdateFailed, L"", 0, result.error, 0, {result.step, result.error, result.failedName}});
  }
  return result;
}
