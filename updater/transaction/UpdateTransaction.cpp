#include "transaction/UpdateTransaction.h"

#include <zlib.h>

#include <algorithm>
#include <set>

#include "base/PathText.h"
#include "base/Sha256.h"
#include "base/WorkPool.h"
#include "transaction/RecoveryStart.h"

namespace {

// The journal names a line for each file: this is room for millions.
constexpr size_t kLargestJournal = 64 * 1024 * 1024;
// The attributes that an item gives its file, and that Windows guards: a
// read-only file refuses to be replaced.
constexpr DWORD kItemAttributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;

bool IsMissing(DWORD error) { return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND; }

std::wstring UpperCase(std::wstring text) {
  if (!text.empty()) ::CharUpperBuffW(&text[0], static_cast<DWORD>(text.size()));
  return text;
}

// Runs a change's steps until it is done (or undone, going back). A file in
// use is waited for, with a pause that doubles, for about the wait's budget,
// and only while the target holds a whole file.
DWORD RunSteps(CFileChange& change, bool back, IFileSystem& fs, const InUseWait& wait, ITransactionEvents& events,
               Step& step) {
  DWORD pause = wait.firstPauseMs, waited = 0;
  bool announced = false;
  // Each state is left within a few steps; the bound only guards against a
  // disk that changes under our feet.
  for (int steps = 0; steps < 64; ++steps) {
    if (back ? change.IsUndone() : change.IsDone()) return ERROR_SUCCESS;
    const DWORD error = back ? change.StepBack(fs, step) : change.StepForward(fs, step, events);
    if (error == ERROR_SUCCESS) continue;
    if (!IsInUseError(error) || !change.MayWait() || waited >= wait.budgetMs) return error;
    if (!announced) {
      events.Note({TransactionEventKind::FileWaiting, change.Relative(), error});
      announced = true;
    }
    ::Sleep(pause);
    waited += pause;
    pause = std::min(pause * 2, wait.longestPauseMs);
  }
  step = back ? Step::Undo : Step::RenameIntoPlace;
  return ERROR_INVALID_STATE;
}

// Gives an open file the item's guarded attributes, the others kept as they
// are now. Where hidden and system are kept beside the file's data (Wine
// keeps them in an extended attribute), a read-only file cannot take them any
// more: the read-only bit comes off with the first call and goes on last.
DWORD SetItemAttributes(IFileSystem& fs, HANDLE file, DWORD now, DWORD wanted) {
  if ((now & kItemAttributes) == (wanted & kItemAttributes)) return ERROR_SUCCESS;
  auto set = [&](DWORD attributes) {
    FILE_BASIC_INFO info = {};
    info.FileAttributes = attributes != 0 ? attributes : FILE_ATTRIBUTE_NORMAL;
    return fs.SetBasicInfo(file, info);
  };
  const DWORD writable =
      (now & ~(kItemAttributes | FILE_ATTRIBUTE_NORMAL)) | (wanted & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
  DWORD error = set(writable);
  if (error == ERROR_SUCCESS && (wanted & FILE_ATTRIBUTE_READONLY)) error = set(writable | FILE_ATTRIBUTE_READONLY);
  return error;
}

bool SameTime(const FILETIME& wanted, const LARGE_INTEGER& found) {
  // A zero time is the item's "leave it as the system sets it".
  return (wanted.dwLowDateTime == 0 && wanted.dwHighDateTime == 0) ||
         (wanted.dwLowDateTime == found.LowPart && wanted.dwHighDateTime == static_cast<DWORD>(found.HighPart));
}

LARGE_INTEGER TimeOf(const FILETIME& time) {
  LARGE_INTEGER value;
  value.LowPart = time.dwLowDateTime;
  value.HighPart = static_cast<LONG>(time.dwHighDateTime);
  return value;
}

// Opens the file name in folder for reading when it is a file of size bytes
// (Holds). A link at the name is opened as itself, never followed, and is
// never the file looked for.
TargetCheck OpenContent(IFileSystem& fs, HANDLE folder, const std::wstring& name, ULONGLONG size,
                        FILE_BASIC_INFO& found, UniqueHandle& target) {
  const DWORD error = fs.OpenFile(folder, name, Access::Read, target);
  if (IsMissing(error)) return TargetCheck::Missing;
  if (error != ERROR_SUCCESS || fs.QueryBasicInfo(target.Get(), found) != ERROR_SUCCESS) return TargetCheck::Differs;
  LARGE_INTEGER foundSize;
  if (found.FileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) return TargetCheck::Differs;
  if (!::GetFileSizeEx(target.Get(), &foundSize) || static_cast<ULONGLONG>(foundSize.QuadPart) != size)
    return TargetCheck::Differs;
  return TargetCheck::Holds;
}

// Reads the file name in folder whole through buffer, each piece given to
// each, when it is a file of size bytes (see OpenContent).
template <typename Each>
TargetCheck ReadContent(IFileSystem& fs, HANDLE folder, const std::wstring& name, ULONGLONG size, BYTE* buffer,
                        DWORD bufferSize, FILE_BASIC_INFO& found, Each each) {
  UniqueHandle target;
  const TargetCheck opened = OpenContent(fs, folder, name, size, found, target);
  if (opened != TargetCheck::Holds) return opened;
  // Reading it leaves its access time as it was.
  FILETIME keepAccess = {0xFFFFFFFF, 0xFFFFFFFF};
  ::SetFileTime(target.Get(), nullptr, &keepAccess, nullptr);
  ULONGLONG total = 0;
  for (;;) {
    DWORD read = 0;
    if (!::ReadFile(target.Get(), buffer, bufferSize, &read, nullptr)) return TargetCheck::Differs;
    if (read == 0) break;
    total += read;
    each(buffer, read);
  }
  // Wine passes over the request above, and Linux may set the access time
  // on reading: set back, or the next update would find it changed.
  FILETIME access;
  access.dwLowDateTime = found.LastAccessTime.LowPart;
  access.dwHighDateTime = static_cast<DWORD>(found.LastAccessTime.HighPart);
  ::SetFileTime(target.Get(), nullptr, &access, nullptr);
  return total == size ? TargetCheck::Holds : TargetCheck::Differs;
}

}  // namespace

TargetCheck CompareContent(IFileSystem& fs, HANDLE folder, const std::wstring& name, const ContentDigest& digest,
                           BYTE* buffer, DWORD bufferSize, FILE_BASIC_INFO& found) {
  const bool hashed = !digest.sha256.empty();
  CSha256 sha256;
  uLong crc = crc32(0L, Z_NULL, 0);
  const TargetCheck check =
      ReadContent(fs, folder, name, digest.size, buffer, bufferSize, found, [&](const BYTE* data, DWORD size) {
        if (hashed) {
          sha256.Update(data, size);
        } else {
          crc = crc32(crc, data, size);
        }
      });
  if (check != TargetCheck::Holds) return check;
  const bool same = hashed ? sha256.FinishHex() == digest.sha256 : static_cast<DWORD>(crc) == digest.crc;
  return same ? TargetCheck::Holds : TargetCheck::Differs;
}

namespace {

// The folders of the old version that a commit may have left empty, each
// removed if it is empty; innermost first, so that a folder whose only
// content was one of them goes too.
void RemoveFoldersIfEmpty(CFolders& folders, std::vector<std::wstring> emptied, ITransactionEvents& events) {
  std::sort(emptied.begin(), emptied.end(),
            [](const std::wstring& a, const std::wstring& b) { return a.size() > b.size(); });
  for (const std::wstring& folder : emptied) {
    HANDLE handle = nullptr;
    std::wstring failedLevel;
    if (folders.Open(folder, nullptr, handle, failedLevel) != ERROR_SUCCESS) continue;
    const DWORD error = folders.RemoveIfEmpty(folder);
    events.Note({error == ERROR_SUCCESS ? TransactionEventKind::FolderRemoved : TransactionEventKind::FolderKept,
                 folder, error});
  }
}

}  // namespace

CUpdateTransaction::CUpdateTransaction(IFileSystem& fs, ITransactionEvents& events, TransactionOptions options)
    : m_fs(fs), m_events(events), m_options(std::move(options)), m_folders(fs) {}

CUpdateTransaction::~CUpdateTransaction() {
  if (m_begun && !m_committed && !m_unfinished) Abandon();
}

bool CUpdateTransaction::Fail(Step step, DWORD error, const std::wstring& file) {
  m_failure = {step, error, file};
  return false;
}

std::wstring CUpdateTransaction::Normalised(const std::wstring& relative) const {
  std::wstring path = WithBackslashes(relative);
  while (!path.empty() && path.back() == L'\\') path.pop_back();
  return path;
}

DWORD CUpdateTransaction::Write(const std::string& record, bool flush) {
  DWORD error = m_fs.Append(m_journal.Get(), record);
  if (error == ERROR_SUCCESS && flush) error = m_fs.FlushFile(m_journal.Get());
  return error;
}

void CUpdateTransaction::DeleteJournal() {
  // Through the handle held since the start: no other file can stand in
  // for it, and nothing is left for Windows to delete later under a name
  // that a later run's journal may have by then.
  if (m_journal) m_fs.Delete(m_journal.Get());
  m_journal.Reset();
}

bool CUpdateTransaction::Begin(const std::wstring& installDir) {
  m_installDir = installDir;
  if (!m_installDir.empty() && m_installDir.back() != L'\\') m_installDir += L'\\';
  DWORD error = m_folders.OpenRoot(m_installDir);
  if (error != ERROR_SUCCESS) return Fail(Step::WriteJournal, error, L"");
  error = m_fs.CreateFile(m_folders.Root(), kJournalFileName, m_journal);
  if (error == ERROR_SUCCESS) error = Write(JournalHeader(), false);
  if (error != ERROR_SUCCESS) {
    DeleteJournal();
    return Fail(Step::WriteJournal, error, kJournalFileName);
  }
  // One flush of the volume at the end where the volume can be flushed (the
  // cheaper on Windows: one call, and the disk writes its cache once);
  // else each staged file is flushed before it is closed. Whether it can is
  // tried now, once.
  if (m_fs.OpenVolume(m_installDir, m_volume) != ERROR_SUCCESS || m_fs.FlushFile(m_volume.Get()) != ERROR_SUCCESS)
    m_volume.Reset();
  m_begun = true;
  return true;
}

bool CUpdateTransaction::AddFolder(const std::wstring& relative) {
  const std::wstring folder = Normalised(relative);
  // A folder of the package stays, empty or not, and so do those on its way.
  for (std::wstring level = folder; !level.empty(); level = FolderOf(level)) m_packageFolders.insert(UpperCase(level));
  // Written down before it is made: a run killed right after making it
  // leaves no folder that the next run does not know of.
  const CFolders::BeforeMake beforeMake = [this](const std::wstring& level) {
    const DWORD error = Write(FolderRecord(level), false);
    if (error == ERROR_SUCCESS) m_madeFolders.push_back(level);
    return error;
  };
  HANDLE handle = nullptr;
  std::wstring failedLevel;
  const DWORD error = m_folders.Open(folder, &beforeMake, handle, failedLevel);
  return error == ERROR_SUCCESS || Fail(Step::MakeFolder, error, failedLevel);
}

bool CUpdateTransaction::AddFile(const std::wstring& relative, const FileFacts& facts, StagedFile*& file) {
  const std::wstring target = Normalised(relative);
  const std::wstring folder = FolderOf(target);
  if (!AddFolder(folder)) return false;
  const DWORD number = NextWorkFileNumber();
  m_files.emplace_back(CFileChange(m_folders.WasMade(folder) ? PlanKind::NewFile : PlanKind::Replace, number, target));
  file = &m_files.back();
  file->facts = facts;
  file->change.Locate(m_folders.Get(folder), m_folders.FullPath(folder));
  return true;
}

bool CUpdateTransaction::IsKnownMissing(const StagedFile& file) const {
  return m_folders.WasMade(FolderOf(file.change.Relative()));
}

TargetCheck CUpdateTransaction::CheckTarget(const StagedFile& file, const ContentDigest& digest, BYTE* buffer,
                                            DWORD bufferSize, FILE_BASIC_INFO& found) {
  return CompareContent(m_fs, file.change.Folder(), file.change.Name(), digest, buffer, bufferSize, found);
}

TargetCheck CUpdateTransaction::MapTarget(const StagedFile& file, ULONGLONG size, UniqueMappedView& view) {
  view.Reset();
  UniqueHandle target;
  FILE_BASIC_INFO found;
  const TargetCheck opened = OpenContent(m_fs, file.change.Folder(), file.change.Name(), size, found, target);
  // An empty file cannot be mapped, and there is nothing to map.
  if (opened != TargetCheck::Holds || size == 0) return opened;
  if (size > static_cast<SIZE_T>(-1)) return TargetCheck::Differs;
  // The view keeps the mapping, and the mapping the file.
  UniqueHandle mapping(::CreateFileMappingW(target.Get(), nullptr, PAGE_READONLY, 0, 0, nullptr));
  if (mapping) view.Reset(::MapViewOfFile(mapping.Get(), FILE_MAP_READ, 0, 0, static_cast<SIZE_T>(size)));
  return view ? TargetCheck::Holds : TargetCheck::Differs;
}

DWORD CUpdateTransaction::CreateStaged(StagedFile& file, UniqueHandle& data, Failure& failure) {
  // Written down before it is made, so that a run killed right after leaves
  // no file the next run does not know of; only a file that is staged costs
  // a line, not one found unchanged.
  DWORD error = ERROR_SUCCESS;
  {
    CScopedLock lock(m_journalLock);
    error = Write(StagedFileRecord(file.change.Number(), file.change.Relative()), false);
  }
  if (error != ERROR_SUCCESS) {
    failure = {Step::WriteJournal, error, file.change.Relative()};
    return error;
  }
  error = m_fs.CreateFile(file.change.Folder(), file.change.WorkName(WorkFileKind::Staged), data);
  if (error != ERROR_SUCCESS) failure = {Step::CreateStaged, error, file.change.Relative()};
  return error;
}

DWORD CUpdateTransaction::FinishStaged(StagedFile& file, UniqueHandle& data, Failure& failure) {
  FILE_BASIC_INFO times = {};
  times.CreationTime = TimeOf(file.facts.creation);
  times.LastAccessTime = TimeOf(file.facts.access);
  times.LastWriteTime = TimeOf(file.facts.write);
  DWORD error = m_fs.SetBasicInfo(data.Get(), times);
  Step step = Step::CreateStaged;
  // Where the volume cannot be flushed at the end, each file is flushed
  // before it is closed.
  if (error == ERROR_SUCCESS && !m_volume) {
    step = Step::Flush;
    error = m_fs.FlushFile(data.Get());
  }
  if (error == ERROR_SUCCESS) {
    step = Step::CreateStaged;
    error = SetItemAttributes(m_fs, data.Get(), FILE_ATTRIBUTE_ARCHIVE, file.facts.attributes);
  }
  data.Reset();
  if (error != ERROR_SUCCESS) {
    failure = {step, error, file.change.Relative()};
    file.change.DeleteNewFile(m_fs);
    return error;
  }
  file.status = StagedFile::Status::Written;
  return ERROR_SUCCESS;
}

void CUpdateTransaction::KeepUnchanged(StagedFile& file, const FILE_BASIC_INFO& found) {
  file.found = found;
  file.status = StagedFile::Status::Unchanged;
}

bool CUpdateTransaction::AddBackup(const std::wstring& mainRelative, const std::wstring& backupRelative) {
  const std::wstring main = UpperCase(Normalised(mainRelative));
  const StagedFile* program = nullptr;
  for (const StagedFile& file : m_files) {
    if (UpperCase(file.change.Relative()) == main) program = &file;
  }
  if (program == nullptr || program->status != StagedFile::Status::Written) return true;
  UniqueHandle source;
  DWORD error = m_fs.OpenFile(program->change.Folder(), program->change.Name(), Access::Read, source);
  // No main program now: nothing to keep.
  if (IsMissing(error)) return true;
  FILE_BASIC_INFO info = {};
  if (error == ERROR_SUCCESS) error = m_fs.QueryBasicInfo(source.Get(), info);
  if (error != ERROR_SUCCESS) return Fail(Step::CopyBackup, error, program->change.Relative());
  FileFacts facts;
  facts.attributes = info.FileAttributes & kItemAttributes;
  facts.creation = {info.CreationTime.LowPart, static_cast<DWORD>(info.CreationTime.HighPart)};
  facts.access = {info.LastAccessTime.LowPart, static_cast<DWORD>(info.LastAccessTime.HighPart)};
  facts.write = {info.LastWriteTime.LowPart, static_cast<DWORD>(info.LastWriteTime.HighPart)};
  StagedFile* backup = nullptr;
  if (!AddFile(backupRelative, facts, backup)) return false;
  UniqueHandle copy;
  Failure failure;
  if (CreateStaged(*backup, copy, failure) != ERROR_SUCCESS) return Fail(failure.step, failure.error, failure.file);
  std::vector<BYTE> buffer(kCompareBufferSize);
  for (;;) {
    DWORD read = 0, written = 0;
    if (!::ReadFile(source.Get(), buffer.data(), static_cast<DWORD>(buffer.size()), &read, nullptr)) {
      error = ::GetLastError();
      break;
    }
    if (read == 0) break;
    if (!::WriteFile(copy.Get(), buffer.data(), read, &written, nullptr) || written != read) {
      error = ::GetLastError();
      break;
    }
  }
  if (error != ERROR_SUCCESS) {
    copy.Reset();
    backup->change.DeleteNewFile(m_fs);
    return Fail(Step::CopyBackup, error, backup->change.Relative());
  }
  if (FinishStaged(*backup, copy, failure) != ERROR_SUCCESS) return Fail(failure.step, failure.error, failure.file);
  return true;
}

bool CUpdateTransaction::AddBytes(const std::wstring& relative, const std::string& bytes) {
  StagedFile* file = nullptr;
  FileFacts facts;
  facts.attributes = FILE_ATTRIBUTE_ARCHIVE;
  if (!AddFile(relative, facts, file)) return false;
  if (!IsKnownMissing(*file)) {
    ContentDigest digest;
    digest.size = bytes.size();
    CSha256 sha256;
    sha256.Update(bytes.data(), static_cast<DWORD>(bytes.size()));
    digest.sha256 = sha256.FinishHex();
    std::vector<BYTE> buffer(kCompareBufferSize);
    FILE_BASIC_INFO found;
    if (CheckTarget(*file, digest, buffer.data(), kCompareBufferSize, found) == TargetCheck::Holds) {
      // Its times are the disk's own: nothing to touch up.
      file->facts.creation = {found.CreationTime.LowPart, static_cast<DWORD>(found.CreationTime.HighPart)};
      file->facts.access = {found.LastAccessTime.LowPart, static_cast<DWORD>(found.LastAccessTime.HighPart)};
      file->facts.write = {found.LastWriteTime.LowPart, static_cast<DWORD>(found.LastWriteTime.HighPart)};
      file->facts.attributes = found.FileAttributes;
      KeepUnchanged(*file, found);
      return true;
    }
  }
  UniqueHandle data;
  Failure failure;
  if (CreateStaged(*file, data, failure) != ERROR_SUCCESS) return Fail(failure.step, failure.error, failure.file);
  DWORD written = 0;
  if (!::WriteFile(data.Get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) ||
      written != bytes.size()) {
    const DWORD error = ::GetLastError();
    data.Reset();
    file->change.DeleteNewFile(m_fs);
    return Fail(Step::CreateStaged, error != ERROR_SUCCESS ? error : ERROR_DISK_FULL, file->change.Relative());
  }
  if (FinishStaged(*file, data, failure) != ERROR_SUCCESS) return Fail(failure.step, failure.error, failure.file);
  return true;
}

bool CUpdateTransaction::AddDrop(const std::wstring& relative, const ContentDigest& digest, DropCheck& check) {
  check = DropCheck::Missing;
  const std::wstring target = Normalised(relative);
  const std::wstring folder = FolderOf(target);
  HANDLE handle = nullptr;
  std::wstring failedLevel;
  const DWORD error = m_folders.Open(folder, nullptr, handle, failedLevel);
  if (error == ERROR_PATH_NOT_FOUND) return true;
  if (error != ERROR_SUCCESS) return Fail(Step::MakeFolder, error, failedLevel);
  std::vector<BYTE> buffer(kCompareBufferSize);
  FILE_BASIC_INFO found;
  switch (CompareContent(m_fs, handle, NameOf(target), digest, buffer.data(), kCompareBufferSize, found)) {
    case TargetCheck::Missing:
      return true;
    case TargetCheck::Differs:
      check = DropCheck::Changed;
      return true;
    case TargetCheck::Holds:
      break;
  }
  check = DropCheck::Dropped;
  m_drops.emplace_back(PlanKind::Aside, NextWorkFileNumber(), target);
  m_drops.back().Locate(handle, m_folders.FullPath(folder));
  return true;
}

void CUpdateTransaction::AddFolderToRemoveIfEmpty(const std::wstring& relative) {
  const std::wstring folder = Normalised(relative);
  if (m_packageFolders.count(UpperCase(folder)) == 0) m_emptiedFolders.push_back(folder);
}

size_t CUpdateTransaction::StagedCount() const {
  return static_cast<size_t>(std::count_if(
      m_files.begin(), m_files.end(), [](const StagedFile& f) { return f.status == StagedFile::Status::Written; }));
}

size_t CUpdateTransaction::UnchangedCount() const {
  return static_cast<size_t>(std::count_if(
      m_files.begin(), m_files.end(), [](const StagedFile& f) { return f.status == StagedFile::Status::Unchanged; }));
}

bool CUpdateTransaction::Flush() {
  const ULONGLONG start = ::GetTickCount64();
  if (!m_volume) {
    // Each file was flushed before it was closed.
    m_events.Note({TransactionEventKind::Flushed, L"", ERROR_SUCCESS, ::GetTickCount64() - start, 0});
    return true;
  }
  if (m_fs.FlushFile(m_volume.Get()) == ERROR_SUCCESS) {
    m_events.Note({TransactionEventKind::Flushed, L"", ERROR_SUCCESS, ::GetTickCount64() - start, 1});
    return true;
  }
  // The volume refused after all: each staged file, opened again. A
  // read-only one takes writing only with its bit off for the moment.
  for (StagedFile& file : m_files) {
    if (file.status != StagedFile::Status::Written) continue;
    const CFileChange& change = file.change;
    const std::wstring staged = change.WorkName(WorkFileKind::Staged);
    const bool readOnly = (file.facts.attributes & FILE_ATTRIBUTE_READONLY) != 0;
    UniqueHandle attributes;
    DWORD error = ERROR_SUCCESS;
    if (readOnly) {
      error = m_fs.OpenFile(change.Folder(), staged, Access::Change, attributes);
      if (error == ERROR_SUCCESS)
        error = SetItemAttributes(m_fs, attributes.Get(), file.facts.attributes,
                                  file.facts.attributes & ~FILE_ATTRIBUTE_READONLY);
    }
    UniqueHandle data;
    if (error == ERROR_SUCCESS) error = m_fs.OpenFile(change.Folder(), staged, Access::Write, data);
    if (error == ERROR_SUCCESS) error = m_fs.FlushFile(data.Get());
    data.Reset();
    if (error == ERROR_SUCCESS && readOnly)
      error = SetItemAttributes(m_fs, attributes.Get(), file.facts.attributes & ~FILE_ATTRIBUTE_READONLY,
                                file.facts.attributes);
    if (error != ERROR_SUCCESS) return Fail(Step::Flush, error, change.Relative());
  }
  m_events.Note({TransactionEventKind::Flushed, L"", ERROR_SUCCESS, ::GetTickCount64() - start, 0});
  return true;
}

bool CUpdateTransaction::Commit(const std::wstring& lastRelative) {
  // Of two files for one target (a package may name one twice), the later
  // counts, as if they had been written one after the other: an earlier one
  // goes even when the later one found the target unchanged.
  std::set<std::wstring> later;
  for (auto it = m_files.rbegin(); it != m_files.rend(); ++it) {
    if (later.insert(UpperCase(it->change.Relative())).second) continue;
    if (it->status == StagedFile::Status::Written) it->change.DeleteNewFile(m_fs);
    it->status = StagedFile::Status::Superseded;
  }
  // The main program goes last: until every other file is in place, the old
  // program stays, and whatever fails before it leaves it alone.
  const std::wstring last = UpperCase(Normalised(lastRelative));
  std::vector<CFileChange*> plan;
  for (StagedFile& file : m_files) {
    if (file.status == StagedFile::Status::Written) plan.push_back(&file.change);
  }
  for (CFileChange& drop : m_drops) plan.push_back(&drop);
  std::stable_partition(plan.begin(), plan.end(),
                        [&](const CFileChange* c) { return UpperCase(c->Relative()) != last; });
  // Whether each target has a file now. In a folder this run made it has
  // none; elsewhere one may have come or gone since it was staged.
  std::vector<PlanEntry> entries;
  for (CFileChange* change : plan) {
    if (change->Kind() != PlanKind::Aside && !m_folders.WasMade(FolderOf(change->Relative()))) {
      UniqueHandle target;
      const DWORD error = m_fs.OpenFile(change->Folder(), change->Name(), Access::Look, target);
      change->SetKind(IsMissing(error) ? PlanKind::NewFile : PlanKind::Replace);
    }
    entries.push_back({change->Kind(), change->Number(), change->Relative()});
  }

  bool registered = false;
  if (!m_options.recoveryCommand.empty()) {
    const DWORD error = RegisterRecoveryStart(m_installDir, m_options.recoveryCommand);
    registered = error == ERROR_SUCCESS;
    m_events.Note(
        {registered ? TransactionEventKind::RecoveryStartRegistered : TransactionEventKind::RecoveryStartNotRegistered,
         m_options.recoveryCommand, error});
  }
  auto unregister = [&] {
    if (registered && RemoveRecoveryStart(m_installDir)) m_events.Note({TransactionEventKind::RecoveryStartRemoved});
  };
  DWORD error = Write(CommitRecords(entries, m_emptiedFolders), true);
  if (error != ERROR_SUCCESS) {
    Fail(Step::WriteJournal, error, kJournalFileName);
    const Failure failure = m_failure;
    Abandon();
    unregister();
    m_failure = failure;
    return false;
  }
  m_events.Note({TransactionEventKind::CommitStarted, L"", ERROR_SUCCESS, plan.size()});

  for (size_t i = 0; i < plan.size(); ++i) {
    Step step = Step::RenameIntoPlace;
    error = RunSteps(*plan[i], false, m_fs, m_options.wait, m_events, step);
    if (error != ERROR_SUCCESS) {
      Fail(step, error, plan[i]->Relative());
      m_events.Note({TransactionEventKind::CommitFailed, plan[i]->Relative(), error, 0, 0, m_failure});
      if (Undo(plan)) unregister();
      return false;
    }
    if (plan[i]->Kind() != PlanKind::Aside)
      m_events.Note({TransactionEventKind::FileMoved, plan[i]->Relative(), ERROR_SUCCESS, i + 1});
  }

  // Unchanged files get the item's times and attributes now: a run killed
  // before this leaves the package, and the next run does it again.
  ApplyTouchUps();
  // Every move on the disk before the journal says so: a journal that says
  // "done" lets the next run delete the old files.
  if (m_volume) m_fs.FlushFile(m_volume.Get());
  Write(DirectionRecord(Direction::Done), true);
  for (CFileChange* change : plan) change->DeleteOldFile(m_fs, m_events);
  RemoveEmptiedFolders();
  DeleteJournal();
  unregister();
  m_committed = true;
  m_begun = false;
  m_events.Note(
      {TransactionEventKind::Committed, L"", ERROR_SUCCESS, plan.size(), static_cast<DWORD>(UnchangedCount())});
  m_folders.CloseAll();
  return true;
}

bool CUpdateTransaction::Undo(std::vector<CFileChange*>& plan) {
  const Failure commitFailure = m_failure;
  // The way back on the disk before the first step back: a run killed from
  // here on is undone by the next one, not finished.
  Write(DirectionRecord(Direction::Back), true);
  bool whole = true;
  size_t undone = 0;
  for (CFileChange* change : plan) change->LetGo();
  for (size_t i = plan.size(); i-- > 0;) {
    CFileChange& change = *plan[i];
    if (change.IsUndone()) continue;
    ++undone;
    Step step = Step::Undo;
    const DWORD error = RunSteps(change, true, m_fs, m_options.wait, m_events, step);
    if (error != ERROR_SUCCESS) {
      // The others are still put back; the journal stays for the next run.
      whole = false;
      m_failure = {Step::Undo, error, change.Relative()};
      m_events.Note({TransactionEventKind::UndoFailed, change.Relative(), error, 0, 0, m_failure});
    }
  }
  if (!whole) {
    // Everything stays for the next run, which needs the journal free.
    m_unfinished = true;
    m_journal.Reset();
    m_folders.CloseAll();
    return false;
  }
  for (StagedFile& file : m_files) {
    if (file.status != StagedFile::Status::Written) continue;
    file.change.DeleteLeftovers(m_fs, m_events);
    file.change.DeleteNewFile(m_fs);
  }
  RemoveMadeFolders();
  DeleteJournal();
  m_begun = false;
  m_failure = commitFailure;
  m_events.Note({TransactionEventKind::CommitUndone, L"", ERROR_SUCCESS, undone});
  return true;
}

void CUpdateTransaction::ApplyTouchUps() {
  for (StagedFile& file : m_files) {
    if (file.status != StagedFile::Status::Unchanged) continue;
    const FileFacts& facts = file.facts;
    const bool sameAttributes = (file.found.FileAttributes & kItemAttributes) == (facts.attributes & kItemAttributes);
    if (sameAttributes && SameTime(facts.creation, file.found.CreationTime) &&
        SameTime(facts.access, file.found.LastAccessTime) && SameTime(facts.write, file.found.LastWriteTime))
      continue;
    UniqueHandle target;
    if (m_fs.OpenFile(file.change.Folder(), file.change.Name(), Access::Change, target) != ERROR_SUCCESS) continue;
    FILE_BASIC_INFO times = {};
    times.CreationTime = TimeOf(facts.creation);
    times.LastAccessTime = TimeOf(facts.access);
    times.LastWriteTime = TimeOf(facts.write);
    m_fs.SetBasicInfo(target.Get(), times);
    if (!sameAttributes) SetItemAttributes(m_fs, target.Get(), file.found.FileAttributes, facts.attributes);
  }
}

void CUpdateTransaction::RemoveEmptiedFolders() { RemoveFoldersIfEmpty(m_folders, m_emptiedFolders, m_events); }

void CUpdateTransaction::RemoveMadeFolders() {
  // Innermost last made, so taken from the end.
  for (auto it = m_madeFolders.rbegin(); it != m_madeFolders.rend(); ++it) m_folders.RemoveIfEmpty(*it);
  m_madeFolders.clear();
}

void CUpdateTransaction::Abandon() {
  if (!m_begun) return;
  size_t removed = 0;
  for (StagedFile& file : m_files) {
    if (file.status == StagedFile::Status::Unchanged) continue;
    file.change.DeleteNewFile(m_fs);
    if (file.status == StagedFile::Status::Written) ++removed;
  }
  m_files.clear();
  RemoveMadeFolders();
  DeleteJournal();
  m_folders.CloseAll();
  m_begun = false;
  m_events.Note({TransactionEventKind::StagingUndone, L"", ERROR_SUCCESS, removed});
}

bool IsUpdateInterrupted(const std::wstring& installDir) {
  std::wstring folder = WithBackslashes(installDir);
  if (!folder.empty() && folder.back() != L'\\') folder += L'\\';
  return ::GetFileAttributesW((folder + kJournalFileName).c_str()) != INVALID_FILE_ATTRIBUTES;
}

namespace {

// A recovery: the journal a killed run left, the changes of its plan read
// back from the disk, and the way on from there.
class CRecovery {
 public:
  CRecovery(IFileSystem& fs, ITransactionEvents& events, const InUseWait& wait)
      : m_fs(fs), m_events(events), m_wait(wait), m_folders(fs) {}

  RecoveryResult Run(const std::wstring& installDir, Failure& failure) {
    std::wstring root = installDir;
    if (!root.empty() && root.back() != L'\\') root += L'\\';
    DWORD error = m_folders.OpenRoot(root);
    if (error != ERROR_SUCCESS) return Unfinished({Step::WriteJournal, error, L""}, failure);
    error = m_fs.OpenFile(m_folders.Root(), kJournalFileName, Access::Own, m_journal);
    if (IsMissing(error)) return RecoveryResult::NothingToDo;
    if (error == ERROR_DIRECTORY) return NotOurs(error, kJournalFileName, failure);
    if (error != ERROR_SUCCESS) return Unfinished({Step::WriteJournal, error, kJournalFileName}, failure);
    std::string text;
    error = ReadJournal(text);
    if (error != ERROR_SUCCESS) return NotOurs(error, kJournalFileName, failure);
    if (!ParseJournal(text, m_content)) return NotOurs(ERROR_INVALID_DATA, kJournalFileName, failure);
    // Every folder it names is opened before anything is touched: one that
    // is a link, or leads through one, makes the journal not ours.
    std::wstring failedLevel;
    if (!OpenFolders(error, failedLevel)) return NotOurs(error, failedLevel, failure);
    ReadChanges();

    switch (m_content.direction) {
      case Direction::Staging:
        Clean();
        m_events.Note({TransactionEventKind::RecoveryCleaned, L"", ERROR_SUCCESS, m_removed});
        return RecoveryResult::Cleaned;
      case Direction::Done:
        // Every file was in place: only the old files are left to delete.
        if (Forward(failure)) return RecoveryResult::Finished;
        return Unfinished(failure, failure);
      case Direction::Forward:
        if (Forward(failure)) return RecoveryResult::Finished;
        m_fs.Append(m_journal.Get(), DirectionRecord(Direction::Back));
        m_fs.FlushFile(m_journal.Get());
        return Back(failure);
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
    failure = {Step::WriteJournal, error, file};
    m_events.Note({TransactionEventKind::JournalNotOurs, file, error, 0, 0, failure});
    return RecoveryResult::NotOurs;
  }

  DWORD ReadJournal(std::string& text) {
    FILE_BASIC_INFO info;
    DWORD error = m_fs.QueryBasicInfo(m_journal.Get(), info);
    if (error != ERROR_SUCCESS) return error;
    // A link at the journal's name is not a journal of ours.
    if (info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return kErrorLinkOnTheWay;
    LARGE_INTEGER size;
    if (!::GetFileSizeEx(m_journal.Get(), &size)) return ::GetLastError();
    if (size.QuadPart > static_cast<LONGLONG>(kLargestJournal)) return ERROR_INVALID_DATA;
    text.assign(static_cast<size_t>(size.QuadPart), '\0');
    DWORD read = 0;
    if (!text.empty() && (!::ReadFile(m_journal.Get(), &text[0], static_cast<DWORD>(text.size()), &read, nullptr) ||
                          read != text.size()))
      return ERROR_READ_FAULT;
    return ERROR_SUCCESS;
  }

  bool OpenFolders(DWORD& error, std::wstring& failedLevel) {
    std::vector<std::wstring> folders = m_content.folders;
    for (const auto& staged : m_content.stagedFiles) folders.push_back(FolderOf(staged.second));
    for (const PlanEntry& entry : m_content.plan) folders.push_back(FolderOf(entry.relative));
    folders.insert(folders.end(), m_content.emptiedFolders.begin(), m_content.emptiedFolders.end());
    for (const std::wstring& folder : folders) {
      HANDLE handle = nullptr;
      error = m_folders.Open(folder, nullptr, handle, failedLevel);
      // A folder that is not there holds nothing of the run's.
      if (error != ERROR_SUCCESS && error != ERROR_PATH_NOT_FOUND) return false;
    }
    return true;
  }

  void ReadChanges() {
    for (const PlanEntry& entry : m_content.plan) {
      const HANDLE folder = m_folders.Get(FolderOf(entry.relative));
      if (folder == nullptr) continue;
      m_changes.emplace_back(entry.kind, entry.number, entry.relative);
      m_changes.back().Locate(folder, m_folders.FullPath(FolderOf(entry.relative)));
      m_changes.back().ReadState(m_fs, m_content.direction);
    }
  }

  // Every change done, the old files deleted, the journal gone.
  bool Forward(Failure& failure) {
    ULONGLONG moved = 0;
    for (CFileChange& change : m_changes) {
      if (change.IsDone()) continue;
      Step step = Step::RenameIntoPlace;
      const DWORD error = RunSteps(change, false, m_fs, m_wait, m_events, step);
      if (error != ERROR_SUCCESS) {
        failure = {step, error, change.Relative()};
        m_events.Note({TransactionEventKind::CommitFailed, change.Relative(), error, 0, 0, failure});
        return false;
      }
      ++moved;
    }
    if (m_content.direction != Direction::Done) {
      m_fs.Append(m_journal.Get(), DirectionRecord(Direction::Done));
      m_fs.FlushFile(m_journal.Get());
    }
    for (CFileChange& change : m_changes) change.DeleteOldFile(m_fs, m_events);
    DeleteStagedNotInPlan();
    RemoveFoldersIfEmpty(m_folders, m_content.emptiedFolders, m_events);
    Finish();
    m_events.Note({TransactionEventKind::RecoveryFinished, L"", ERROR_SUCCESS, moved});
    return true;
  }

  // Every change undone, what the run made deleted, the journal gone; or
  // the journal stays.
  RecoveryResult Back(Failure& failure) {
    bool whole = true;
    ULONGLONG undone = 0;
    for (auto it = m_changes.rbegin(); it != m_changes.rend(); ++it) {
      if (it->IsUndone()) continue;
      ++undone;
      Step step = Step::Undo;
      const DWORD error = RunSteps(*it, true, m_fs, m_wait, m_events, step);
      if (error != ERROR_SUCCESS && whole) {
        whole = false;
        failure = {Step::Undo, error, it->Relative()};
      }
    }
    if (!whole) return Unfinished(failure, failure);
    for (CFileChange& change : m_changes) change.DeleteLeftovers(m_fs, m_events);
    Clean();
    m_events.Note({TransactionEventKind::RecoveryUndone, L"", ERROR_SUCCESS, undone});
    return RecoveryResult::Undone;
  }

  // What the run made goes: its staged and set-aside new files, then its
  // folders, innermost first, each only when empty.
  void Clean() {
    for (const auto& staged : m_content.stagedFiles) DeleteNewFile(staged.first, staged.second);
    for (auto it = m_content.folders.rbegin(); it != m_content.folders.rend(); ++it) m_folders.RemoveIfEmpty(*it);
    Finish();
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
    CFileChange change(PlanKind::NewFile, number, relative);
    change.Locate(folder, m_folders.FullPath(FolderOf(relative)));
    UniqueHandle staged;
    if (m_fs.OpenFile(folder, change.WorkName(WorkFileKind::Staged), Access::Look, staged) == ERROR_SUCCESS) {
      ++m_removed;
      staged.Reset();
    }
    change.DeleteNewFile(m_fs);
  }

  void Finish() {
    m_fs.Delete(m_journal.Get());
    m_journal.Reset();
    m_folders.CloseAll();
  }

  IFileSystem& m_fs;
  ITransactionEvents& m_events;
  const InUseWait& m_wait;
  CFolders m_folders;
  UniqueHandle m_journal;
  JournalContent m_content;
  std::vector<CFileChange> m_changes;
  ULONGLONG m_removed = 0;
};

}  // namespace

RecoveryResult RecoverInterruptedUpdate(const std::wstring& installDir, IFileSystem& fs, ITransactionEvents& events,
                                        const InUseWait& wait, Failure& failure) {
  CRecovery recovery(fs, events, wait);
  const RecoveryResult result = recovery.Run(installDir, failure);
  // Windows' own start of a recovery is not needed any more once the folder
  // is whole.
  if (result != RecoveryResult::Unfinished && result != RecoveryResult::NotOurs && RemoveRecoveryStart(installDir))
    events.Note({TransactionEventKind::RecoveryStartRemoved});
  return result;
}
