#include "transaction/Recovery.h"

#include <algorithm>
#include <memory>
#include <set>
#include <vector>

#include "base/PathText.h"
#include "transaction/FileChange.h"
#include "transaction/FolderItems.h"
#include "transaction/Folders.h"
#include "transaction/Journal.h"
#include "transaction/OwnNames.h"
#include "transaction/RecoveryStart.h"
#include "transaction/UpdateTransaction.h"

namespace {

// The journal names a line for each file: this is room for millions.
constexpr size_t kLargestJournal = 64 * 1024 * 1024;

bool IsMissing(DWORD error) { return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND; }

class CRecovery {
 public:
  CRecovery(IFileSystem& fs, ITransactionEvents& events, const RecoveryOptions& options)
      : m_fs(fs), m_events(events), m_options(options), m_folders(fs) {}

  RecoveryResult Run(HANDLE root, const std::wstring& rootPath, Failure& failure) {
    m_rootPath = EndingInBackslash(rootPath);
    DWORD error = m_folders.AdoptRoot(root, rootPath);
    if (error != ERROR_SUCCESS) return Unfinished({Step::OpenFolder, error, L""}, failure);
    error =
        RetryWhileInUse(m_options.wait, [&] { return m_fs.OpenFile(root, kJournalFileName, Access::Own, m_journal); });
    if (IsMissing(error)) return RecoveryResult::NothingToDo;
    if (error == ERROR_DIRECTORY) return NotOurs(error, kJournalFileName, failure);
    // Held for the whole wait: another run works in the folder now.
    if (error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION) {
      failure = {Step::ReadJournal, error, kJournalFileName};
      m_events.Note({TransactionEventKind::RecoveryBusy, kJournalFileName, error, 0, 0, failure});
      return RecoveryResult::Busy;
    }
    if (error != ERROR_SUCCESS) return Unfinished({Step::ReadJournal, error, kJournalFileName}, failure);
    std::string text;
    bool ours = true;
    error = ReadJournal(text, ours);
    if (!ours) return NotOurs(error, kJournalFileName, failure);
    if (error != ERROR_SUCCESS) return Unfinished({Step::ReadJournal, error, kJournalFileName}, failure);
    if (!ParseJournal(text, m_content)) return NotOurs(ERROR_INVALID_DATA, kJournalFileName, failure);
    if (m_content.end != JournalEnd::Whole) {
      m_events.Note({TransactionEventKind::JournalCut, L"", ERROR_SUCCESS, 0,
                     static_cast<DWORD>(m_content.end == JournalEnd::TornLine ? 1 : 2)});
      // What this run writes down follows the last whole line, not the torn
      // line or the hole, where no later run would read it.
      error = m_fs.CutBack(m_journal.Get(), m_content.wholeBytes);
      if (error == ERROR_SUCCESS) error = m_fs.FlushFile(m_journal.Get());
      if (error != ERROR_SUCCESS) return Unfinished({Step::WriteJournal, error, kJournalFileName}, failure);
    }
    // Every folder it names is opened before anything is touched: one that
    // is a link, or leads through one, makes the journal not ours.
    std::wstring failedLevel;
    error = OpenFolders(failedLevel);
    if (error == kErrorLinkOnTheWay || error == ERROR_DIRECTORY) return NotOurs(error, failedLevel, failure);
    if (error != ERROR_SUCCESS) return Unfinished({Step::OpenFolder, error, failedLevel}, failure);
    if (m_fs.OpenVolume(m_rootPath, m_volume) != ERROR_SUCCESS) m_volume.Reset();
    MakeItems();
    // From here on a start at the next logon is there until the folder is
    // whole, whatever ends this run. While the updater's own file may be
    // replaced, it names the updater's copy, as the commit had it.
    std::wstring program = m_options.program;
    if (m_program && m_program->IsDone() && m_content.direction != Direction::Done)
      program = m_rootPath + m_program->CopyName();
    if (!program.empty()) {
      const std::wstring command = RecoveryCommand(program);
      error = RegisterRecoveryStart(m_rootPath, command);
      if (error == ERROR_SUCCESS && program != m_options.program) error = PointRecoveryStart(m_rootPath, command);
      m_events.Note({error == ERROR_SUCCESS ? TransactionEventKind::RecoveryStartRegistered
                                            : TransactionEventKind::RecoveryStartNotRegistered,
                     command, error});
    }

    switch (m_content.direction) {
      case Direction::Staging:
        Clean();
        Whole();
        m_events.Note({TransactionEventKind::RecoveryCleaned, L"", ERROR_SUCCESS, m_removed});
        return RecoveryResult::Cleaned;
      case Direction::Done:
        // Every file was in place: only the old files are left to delete;
        // a file the disk lost since is put in place again. A commit whose
        // new file is gone after all cannot be undone any more either.
        if (Forward(failure)) return RecoveryResult::Finished;
        return Unfinished(failure, failure);
      case Direction::Forward: {
        if (Forward(failure)) return RecoveryResult::Finished;
        const Failure forward = failure;
        error = m_fs.Append(m_journal.Get(), DirectionRecord(Direction::Back));
        if (error == ERROR_SUCCESS) error = m_fs.FlushFile(m_journal.Get());
        // A journal that cannot say so is not undone from: nothing more moves.
        if (error != ERROR_SUCCESS) return Unfinished({Step::WriteJournal, error, kJournalFileName}, failure);
        failure = forward;
        return Back(failure);
      }
      case Direction::Back:
        return Back(failure);
    }
    return RecoveryResult::Unfinished;
  }

 private:
  RecoveryResult Unfinished(const Failure& why, Failure& failure) {
    failure = why;
    m_events.Note({TransactionEventKind::RecoveryUnfinished, why.file, why.error, 0, 0, why});
    return RecoveryResult::Unfinished;
  }

  RecoveryResult NotOurs(DWORD error, const std::wstring& file, Failure& failure) {
    failure = {Step::ReadJournal, error, file};
    m_events.Note({TransactionEventKind::JournalNotOurs, file, error, 0, 0, failure});
    return RecoveryResult::NotOurs;
  }

  ItemContext Context() { return {m_fs, m_events, m_folders.Root(), m_rootPath, m_volume.Get()}; }

  // The journal's text; ours false when the file is not a journal of ours
  // at all: a link at its name, or a file with another name (appending to
  // it would write into that other file).
  DWORD ReadJournal(std::string& text, bool& ours) {
    FILE_BASIC_INFO info;
    DWORD links = 0;
    DWORD error = m_fs.QueryBasicInfo(m_journal.Get(), info);
    if (error == ERROR_SUCCESS) error = m_fs.QueryLinks(m_journal.Get(), links);
    if (error != ERROR_SUCCESS) return error;
    if ((info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) || links != 1) {
      ours = false;
      return (info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? kErrorLinkOnTheWay : ERROR_INVALID_DATA;
    }
    LARGE_INTEGER size;
    if (!::GetFileSizeEx(m_journal.Get(), &size)) return ::GetLastError();
    if (size.QuadPart > static_cast<LONGLONG>(kLargestJournal)) {
      ours = false;
      return ERROR_INVALID_DATA;
    }
    text.assign(static_cast<size_t>(size.QuadPart), '\0');
    DWORD read = 0;
    if (!text.empty() && (!::ReadFile(m_journal.Get(), &text[0], static_cast<DWORD>(text.size()), &read, nullptr) ||
                          read != text.size()))
      return ERROR_READ_FAULT;
    return ERROR_SUCCESS;
  }

  DWORD OpenFolders(std::wstring& failedLevel) {
    std::vector<std::wstring> folders = m_content.folders;
    for (const auto& staged : m_content.stagedFiles) folders.push_back(FolderOf(staged.second));
    for (const PlanEntry& entry : m_content.plan) folders.push_back(FolderOf(entry.relative));
    folders.insert(folders.end(), m_content.emptiedFolders.begin(), m_content.emptiedFolders.end());
    for (const std::wstring& folder : folders) {
      HANDLE handle = nullptr;
      // A folder held without sharing, or refused for now, is waited for.
      const DWORD error = RetryWhileInUse(m_options.wait, [&] { return m_folders.Open(folder, handle, failedLevel); });
      // A folder that is not there holds nothing of the run's.
      if (error != ERROR_SUCCESS && error != ERROR_PATH_NOT_FOUND) return error;
    }
    return ERROR_SUCCESS;
  }

  void MakeItems() {
    ItemContext context = Context();
    if (m_content.hasProgram) {
      m_program.reset(new CProgramCopy(m_content.programNumber, L"TavroUpdate.exe"));
      m_program->ReadState(context, m_content.direction);
      m_plan.push_back(m_program.get());
    }
    for (const PlanEntry& entry : m_content.plan) {
      const HANDLE folder = m_folders.Get(FolderOf(entry.relative));
      if (folder == nullptr) continue;
      m_changes.emplace_back(new CFileChange(entry.kind, entry.number, entry.relative));
      CFileChange& change = *m_changes.back();
      change.Locate(folder);
      change.SetNewId(entry.id);
      change.SetOldId(entry.oldId);
      change.SetOldWritten(entry.written);
      change.ReadState(context, m_content.direction);
      m_plan.push_back(&change);
    }
    for (const std::wstring& folder : m_content.emptiedFolders) {
      m_emptied.emplace_back(new CEmptiedFolder(m_folders, folder));
      m_plan.push_back(m_emptied.back().get());
    }
  }

  // Every item done, the old files deleted, the journal gone.
  bool Forward(Failure& failure) {
    ItemContext context = Context();
    ULONGLONG moved = 0;
    for (CItem* item : m_plan) {
      if (item->IsDone()) continue;
      Step step = Step::RenameIntoPlace;
      const DWORD error = item->CanGoForward() ? RunSteps(*item, false, context, m_options.wait, step)
                                               : static_cast<DWORD>(ERROR_FILE_NOT_FOUND);
      if (error != ERROR_SUCCESS) {
        failure = {step, error, item->Relative()};
        m_events.Note({TransactionEventKind::CommitFailed, item->Relative(), error, 0, 0, failure});
        return false;
      }
      ++moved;
    }
    if (m_content.direction != Direction::Done) {
      // Every move on the disk before the journal says so, where the volume
      // can be flushed.
      if (m_volume) m_fs.FlushFile(m_volume.Get());
      DWORD error = m_fs.Append(m_journal.Get(), DirectionRecord(Direction::Done));
      if (error == ERROR_SUCCESS) error = m_fs.FlushFile(m_journal.Get());
      if (error != ERROR_SUCCESS) {
        failure = {Step::WriteJournal, error, kJournalFileName};
        return false;
      }
    }
    for (CItem* item : m_plan) item->Finish(context);
    DeleteStagedNotInPlan();
    Whole();
    m_events.Note({TransactionEventKind::RecoveryFinished, L"", ERROR_SUCCESS, moved});
    return true;
  }

  // Every item undone, what the run made deleted, the journal gone; or the
  // journal stays.
  RecoveryResult Back(Failure& failure) {
    ItemContext context = Context();
    bool whole = true;
    ULONGLONG undone = 0;
    for (auto it = m_plan.rbegin(); it != m_plan.rend(); ++it) {
      if ((*it)->IsUndone()) continue;
      ++undone;
      Step step = Step::Undo;
      const DWORD error = RunSteps(**it, true, context, m_options.wait, step);
      if (error != ERROR_SUCCESS && whole) {
        whole = false;
        failure = {Step::Undo, error, (*it)->Relative()};
      }
    }
    if (!whole) return Unfinished(failure, failure);
    for (auto it = m_plan.rbegin(); it != m_plan.rend(); ++it) (*it)->Discard(context);
    Clean();
    Whole();
    m_events.Note({TransactionEventKind::RecoveryUndone, L"", ERROR_SUCCESS, undone});
    return RecoveryResult::Undone;
  }

  // What the run made goes: its staged files, then its folders, innermost
  // first, each only when empty.
  void Clean() {
    for (const auto& staged : m_content.stagedFiles) DeleteNewFile(staged.first, staged.second);
    ItemContext context = Context();
    for (auto it = m_content.folders.rbegin(); it != m_content.folders.rend(); ++it)
      CMadeFolder(m_folders, *it).Discard(context);
  }

  void DeleteStagedNotInPlan() {
    std::set<DWORD> planned;
    for (const PlanEntry& entry : m_content.plan) planned.insert(entry.number);
    for (const auto& staged : m_content.stagedFiles) {
      if (planned.count(staged.first) == 0) DeleteNewFile(staged.first, staged.second);
    }
  }

  void DeleteNewFile(DWORD number, const std::wstring& relative) {
    const HANDLE folder = m_folders.Get(FolderOf(relative));
    if (folder == nullptr) return;
    ItemContext context = Context();
    DWORD error = ERROR_SUCCESS;
    if (RemoveWorkName(context, folder, WorkFileName(number, WorkFileKind::NewFile), error) != Removal::Gone)
      ++m_removed;
  }

  // The folder is whole: the work files earlier runs left go while the
  // journal is still held, then the journal, then the start at the logon.
  void Whole() {
    const size_t removed = RemoveLeftovers(Context());
    if (removed != 0) m_events.Note({TransactionEventKind::LeftoversRemoved, L"", ERROR_SUCCESS, removed});
    m_fs.Delete(m_journal.Get());
    m_journal.Reset();
    m_folders.CloseAll();
    if (RemoveRecoveryStart(m_rootPath)) m_events.Note({TransactionEventKind::RecoveryStartRemoved});
  }

  IFileSystem& m_fs;
  ITransactionEvents& m_events;
  const RecoveryOptions& m_options;
  CFolders m_folders;
  std::wstring m_rootPath;
  UniqueHandle m_journal;
  UniqueHandle m_volume;  // open for flushing, where the volume can be flushed at all
  JournalContent m_content;
  std::unique_ptr<CProgramCopy> m_program;
  std::vector<std::unique_ptr<CFileChange>> m_changes;
  std::vector<std::unique_ptr<CEmptiedFolder>> m_emptied;
  std::vector<CItem*> m_plan;
  ULONGLONG m_removed = 0;
};

}  // namespace

RecoveryResult RecoverInterruptedUpdate(HANDLE root, const std::wstring& rootPath, IFileSystem& fs,
                                        ITransactionEvents& events, const RecoveryOptions& options, Failure& failure) {
  CRecovery recovery(fs, events, options);
  return recovery.Run(root, rootPath, failure);
}

bool IsUpdateInterrupted(IFileSystem& fs, HANDLE root) {
  UniqueHandle journal;
  return !IsMissing(fs.OpenFile(root, kJournalFileName, Access::Look, journal));
}
