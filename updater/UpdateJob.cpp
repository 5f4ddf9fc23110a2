#include "UpdateJob.h"

#include <cwchar>
#include <algorithm>
#include <memory>

#include "ItemWorkers.h"
#include "UpdateLog.h"
#include "UpdatePaths.h"
#include "package/PackageArchive.h"

const wchar_t kMsgUpdateDone[] = L"更新完成!";
const wchar_t kMsgPackageInvalid[] = L"Tavro升级包无效,解压失败!";
const wchar_t kMsgNothingChanged[] = L"Tavro的文件没有任何改动。";
const wchar_t kMsgWaitingForMainProgram[] = L"正在等待Tavro退出...";
const wchar_t kMsgRecovering[] = L"正在完成上次中断的更新...";
const wchar_t kMsgFlushing[] = L"正在写入磁盘...";
const wchar_t kMsgCommitting[] = L"正在替换文件...";
const wchar_t kMsgWaitingForFile[] = L"文件正在使用中,等待: ";

namespace {

const wchar_t kMsgDiskFull[] = L"磁盘空间不足,无法更新。";
const wchar_t kMsgFileInUse[] = L"文件正在被其他程序使用,无法更新: ";
const wchar_t kMsgCannotWrite[] = L"无法写入文件,更新失败: ";
const wchar_t kMsgInterrupted[] = L"上次中断的更新无法完成: ";

bool IsDiskFull(DWORD error) { return error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL; }

// What a file that could not be written tells the user: a full disk, a file
// in use (where the step waits for such files), or that it could not be
// written.
UpdateFailure WriteFailureOf(DWORD error, bool inUseCounts) {
  if (IsDiskFull(error)) return UpdateFailure::DiskFull;
  return inUseCounts && IsInUseError(error) ? UpdateFailure::FileInUse : UpdateFailure::CannotWrite;
}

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
  return kExitNotApplied;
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
    case UpdateFailure::Interrupted:
      // The one failure that may leave files changed: those of the run that
      // was killed. The journal stays for the next attempt.
      return kMsgInterrupted + result.failedName;
  }
  return what + L"\n" + kMsgNothingChanged;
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
class CJobEvents : public IUpdateEvents {
 public:
  explicit CJobEvents(IUpdateView& view) : m_view(view) {}
  void Note(const UpdateEvent& event) override {
    if (event.kind == UpdateEventKind::FileWaiting) {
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

// Whether an item's relative name may be written at all: a name that the
// updater keeps for itself in the install folder, or that Windows would take
// as another name, fails the item.
bool IsAcceptableName(const std::wstring& relative) {
  if (!IsPathWindowsCanHold(relative.c_str(), relative.size())) return false;
  const std::wstring path = WithBackslashes(relative);
  size_t nameStart = path.find_last_of(L'\\', path.size() > 1 ? path.size() - 2 : 0);
  nameStart = nameStart == std::wstring::npos ? 0 : nameStart + 1;
  std::wstring name = path.substr(nameStart);
  if (!name.empty() && name.back() == L'\\') name.pop_back();
  DWORD number = 0;
  WorkFileKind kind = WorkFileKind::Staged;
  if (ParseWorkFileName(name, number, kind)) return false;
  std::wstring top = path;
  while (!top.empty() && top[0] == L'\\') top.erase(0, 1);
  for (const std::wstring& own : {std::wstring(kJournalFileName), std::wstring(kStagingFileName),
                                  std::wstring(kUpdateLogFileName), std::wstring(kUpdateLogFileName) + L".1"}) {
    if (IsSamePathNoCase(top, own)) return false;
  }
  return true;
}

// Stages every item in order. The work of a file item (checking its target,
// inflating it) goes to the workers, a few items at a time; its end goes back
// to the transaction as soon as it is done.
class CStager {
 public:
  CStager(const std::wstring& installDir, CPackageArchive& archive, CUpdateTransaction& transaction, IUpdateView& view,
          UpdateResult& result)
      : m_installDir(installDir), m_archive(archive), m_transaction(transaction), m_view(view), m_result(result) {}

  // Every item after the top folder staged; false at the first that fails,
  // with nothing of a later item kept.
  bool StageAll(HANDLE package, size_t workers) {
    PACKAGE_ITEM count = PACKAGE_ITEM();
    m_archive.GetItem(-1, count);
    const LONG n = count.nIndex;
    // The range is 0 to n - 1, in 16 bits.
    m_view.SetProgressRange(static_cast<WORD>(n - 1));
    if (n <= 1) return true;
    PACKAGE_ITEM top = PACKAGE_ITEM();
    DWORD code = m_archive.GetItem(0, top);
    if (code != PKG_OK) return ItemFailed(L"", code, ERROR_INVALID_DATA);
    m_top.assign(top.szName, wcsnlen(top.szName, MAX_PATH));
    SYSTEM_INFO system;
    ::GetSystemInfo(&system);
    m_workers.Start(package, system.dwNumberOfProcessors > 1 ? workers : std::min<size_t>(workers, 1), m_archive);
    bool staged = true;
    for (LONG i = 1; i < n && staged; ++i) {
      m_view.SetProgressPos(i);
      staged = StageItem(i);
    }
    staged = staged && CompleteAll();
    m_workers.Stop();
    return staged;
  }

 private:
  // Items whose work is on its way at most: enough to keep the workers busy
  // while the staging thread makes files, few enough to keep memory flat.
  static constexpr size_t kInFlight = 8;

  bool StageItem(LONG index) {
    PACKAGE_ITEM item = PACKAGE_ITEM();
    DWORD code = m_archive.GetItem(index, item);
    if (code != PKG_OK) return FailAt(index, L"#" + std::to_wstring(index), code, m_archive.LastError());
    const size_t length = wcsnlen(item.szName, MAX_PATH);
    const std::wstring name(item.szName, length);
    // Without the top folder's name in front, a name would be cut wrong.
    if (!HasTopFolderPrefix(item.szName, length, m_top.c_str(), m_top.size()))
      return FailAt(index, name, PKG_E_CREATE, ERROR_INVALID_NAME);
    const std::wstring relative = name.substr(m_top.size());
    // Nothing may land outside the install folder: such items are left out.
    if (HasDotDotComponent(relative.c_str(), relative.size())) return true;
    if (!IsAcceptableName(relative)) return FailAt(index, relative, PKG_E_CREATE, ERROR_INVALID_NAME);
    // Targets stay within 260 units, the longest that other programs of the
    // install folder can open.
    wchar_t target[MAX_PATH];
    if (!BuildTargetPath(m_installDir, relative.c_str(), relative.size(), target))
      return FailAt(index, relative, PKG_E_CREATE, ERROR_FILENAME_EXCED_RANGE);
    m_view.SetStatusText(relative.c_str());

    if (item.dwAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      if (!m_transaction.AddFolder(relative)) return FailAt(index, relative, PKG_E_CREATE, m_transaction.Error());
      m_view.Note({UpdateEventKind::ItemStaged, relative, static_cast<DWORD>(index)});
      return true;
    }
    std::unique_ptr<ItemWork> work(new ItemWork);
    if (!m_transaction.PrepareFile(relative, work->slot))
      return FailAt(index, relative, PKG_E_CREATE, m_transaction.Error());
    work->index = index;
    work->name = relative;
    work->size = item.dwUncompressedSize;
    work->compare = m_archive.ItemCrc32(index, work->crc) == PKG_OK;
    work->attributes = item.dwAttributes;
    work->creation = item.ftCreationTime;
    work->access = item.ftLastAccessTime;
    work->write = item.ftLastWriteTime;
    ItemWork& submitted = *work;
    m_inFlight.push_back(std::move(work));
    m_workers.Submit(submitted);
    return m_inFlight.size() < kInFlight || CompleteOne();
  }

  // An item whose work is done, whichever it is, given to the transaction:
  // a large item holds up no other. The transaction puts the files back in
  // the items' order for the commit.
  bool CompleteOne() {
    const std::unique_ptr<ItemWork> work = TakeDone();
    const DWORD index = static_cast<DWORD>(work->index);
    switch (work->outcome) {
      case ItemWork::Outcome::Unchanged:
        m_transaction.KeepUnchanged(work->slot, work->found, work->attributes, work->creation, work->access,
                                    work->write);
        m_view.Note({UpdateEventKind::ItemUnchanged, work->name, index});
        return true;
      case ItemWork::Outcome::Written:
        m_transaction.FinishFile(work->slot, work->staged, work->attributes, work->creation, work->access, work->write);
        m_view.Note({UpdateEventKind::ItemStaged, work->name, index});
        return true;
      case ItemWork::Outcome::Failed:
      case ItemWork::Outcome::Pending:
        break;
    }
    return FailAt(work->index, work->name, work->code, work->error);
  }

  bool CompleteAll() {
    while (!m_inFlight.empty()) {
      if (!CompleteOne()) return false;
    }
    return true;
  }

  // An item failed: the others on their way are waited for, and of all that
  // failed the earliest in the package is the one told. Nothing staged is
  // given to the transaction any more; the files of the items that were
  // written go with them.
  bool FailAt(LONG index, const std::wstring& name, DWORD code, DWORD error) {
    struct {
      LONG index;
      std::wstring name;
      DWORD code, error;
    } first = {index, name, code, error};
    while (!m_inFlight.empty()) {
      const std::unique_ptr<ItemWork> done = TakeDone();
      if (done->outcome == ItemWork::Outcome::Failed && done->index < first.index)
        first = {done->index, done->name, done->code, done->error};
    }
    return ItemFailed(first.name, first.code, first.error);
  }

  // The next item whose work is done, taken off the items on their way.
  std::unique_ptr<ItemWork> TakeDone() {
    ItemWork* done = m_workers.WaitAny();
    auto it = std::find_if(m_inFlight.begin(), m_inFlight.end(),
                           [done](const std::unique_ptr<ItemWork>& w) { return w.get() == done; });
    std::unique_ptr<ItemWork> work = std::move(*it);
    m_inFlight.erase(it);
    return work;
  }

  bool ItemFailed(const std::wstring& name, DWORD code, DWORD error) {
    m_view.Note({UpdateEventKind::ItemFailed, name, code, error});
    m_result.failedName = name;
    m_result.error = error;
    const bool written = IsDiskFull(error) || (code == PKG_E_CREATE && error != ERROR_INVALID_NAME);
    m_result.failure = written ? WriteFailureOf(error, true) : UpdateFailure::PackageInvalid;
    return false;
  }

 private:
  const std::wstring& m_installDir;
  CPackageArchive& m_archive;
  CUpdateTransaction& m_transaction;
  IUpdateView& m_view;
  UpdateResult& m_result;
  std::wstring m_top;
  CItemWorkers m_workers;
  std::vector<std::unique_ptr<ItemWork>> m_inFlight;
};

void MakeBackup(const UpdateRequest& request, const UpdateOptions& options, IUpdateEvents& events) {
  if (!IsExistingFile(request.mainExePath)) return;
  // Compared as full paths: "dir\sub\..\bak_tavro.exe" names the backup too,
  // and the executable must never replace itself.
  const std::wstring backup = BuildBackupPath(request.installDir);
  if (NamesTheSameFile(backup, request.mainExePath)) return;
  DWORD error = ERROR_SUCCESS;
  if (ReplaceWithCopy(request.mainExePath, backup, events, options.wait, error)) {
    events.Note({UpdateEventKind::BackupMade, kBackupFileName});
  } else {
    events.Note({UpdateEventKind::BackupFailed, kBackupFileName, 0, error});
  }
}

void CheckMainExe(const UpdateRequest& request, IUpdateView& view, UpdateResult& result) {
  result.mainExeMissing = !IsExistingFile(request.mainExePath);
  if (result.mainExeMissing) view.Note({UpdateEventKind::MainExeMissing, request.mainExePath});
}

// The end of a job that failed: the user told, the main program checked.
UpdateResult Failed(UpdateResult result, UpdateOutcome outcome, const UpdateRequest& request, IUpdateView& view) {
  result.outcome = outcome;
  const std::wstring message = FailureMessage(result);
  view.ShowFailure(message.c_str());
  CheckMainExe(request, view, result);
  return result;
}

// A step of the transaction that failed, as the result tells it.
void TakeFailure(UpdateResult& result, const CUpdateTransaction& transaction, UpdateFailure failure) {
  result.failure = failure;
  result.failedName = transaction.FailedName();
  result.error = transaction.Error();
}

}  // namespace

UpdateResult RunUpdateJob(const UpdateRequest& request, MainProgramNotice& notice, CPackageFile& package,
                          IUpdateView& view, const UpdateOptions& options) {
  UpdateResult result;
  CJobEvents events(view);
  const std::wstring installDir = request.installDir;

  WaitForMainProgram(notice, options.mainProgramBoundMs, view);

  // What a killed run left comes first: the backup and the new staging
  // would otherwise start from a half-committed folder.
  DWORD error = ERROR_SUCCESS;
  std::wstring failedName;
  if (IsUpdateInterrupted(installDir)) view.SetStatusText(kMsgRecovering);
  const RecoveryResult recovery = RecoverInterruptedUpdate(installDir, events, options.wait, error, failedName);
  if (recovery == RecoveryResult::Failed) {
    result.failure = UpdateFailure::Interrupted;
    result.failedName = failedName;
    result.error = error;
    return Failed(result, UpdateOutcome::NotApplied, request, view);
  }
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
  // The backup only for a package that can be read: an update that cannot
  // start changes nothing.
  MakeBackup(request, options, events);

  CUpdateTransaction transaction(installDir, events, options.wait);
  CStager stager(installDir, *archive, transaction, view, result);
  bool staged = transaction.Begin();
  if (!staged) {
    TakeFailure(result, transaction, WriteFailureOf(transaction.Error(), false));
  } else {
    staged = stager.StageAll(package.Handle(), options.itemWorkers);
  }
  archive->Close();
  archive.reset();
  if (!staged) {
    transaction.Abandon();
    return Failed(result, UpdateOutcome::NotApplied, request, view);
  }

  view.SetStatusText(kMsgFlushing);
  if (!transaction.Flush()) {
    TakeFailure(result, transaction, WriteFailureOf(transaction.Error(), false));
    transaction.Abandon();
    return Failed(result, UpdateOutcome::NotApplied, request, view);
  }

  view.SetStatusText(kMsgCommitting);
  const std::wstring mainRelative = request.mainExePath.substr(request.installDir.size());
  if (!transaction.Commit(mainRelative)) {
    TakeFailure(result, transaction,
                IsInUseError(transaction.Error()) ? UpdateFailure::FileInUse : UpdateFailure::CannotWrite);
    return Failed(result, UpdateOutcome::NotApplied, request, view);
  }

  // Only once the commit is on the disk: a package that is gone is an update
  // that is done.
  DWORD deleteError = ERROR_SUCCESS;
  if (package.Delete(deleteError)) {
    view.Note({UpdateEventKind::PackageDeleted, request.packagePath});
  } else {
    result.packageKept = true;
    view.Note({UpdateEventKind::PackageKept, request.packagePath, 0, deleteError});
  }
  transaction.Finish();
  view.SetStatusText(kMsgUpdateDone);
  CheckMainExe(request, view, result);
  return result;
}
