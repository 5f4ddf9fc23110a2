#include "transaction/UpdateTransaction.h"

#include <zlib.h>

#include <algorithm>

#include "base/PathText.h"
#include "base/Sha256.h"
#include "base/WorkPool.h"

namespace {

bool IsMissing(DWORD error) { return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND; }

std::wstring UpperCase(std::wstring text) {
  if (!text.empty()) ::CharUpperBuffW(&text[0], static_cast<DWORD>(text.size()));
  return text;
}

// The file the recovery start names, in the install folder: while a commit
// replaces it, the start names a copy (CProgramCopy).
constexpr wchar_t kUpdaterFileName[] = L"TavroUpdate.exe";

// Opens the file name in folder for reading when it is a file of size bytes
// with no other name (Holds). A link at the name is opened as itself, never
// followed, and is never the file looked for; nor is a file that another
// name may make anyone's.
TargetCheck OpenContent(IFileSystem& fs, HANDLE folder, const std::wstring& name, ULONGLONG size,
                        FILE_BASIC_INFO& found, UniqueHandle& target) {
  const DWORD error = fs.OpenFile(folder, name, Access::Read, target);
  if (IsMissing(error)) return TargetCheck::Missing;
  if (error != ERROR_SUCCESS || fs.QueryBasicInfo(target.Get(), found) != ERROR_SUCCESS) return TargetCheck::Differs;
  if (found.FileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) return TargetCheck::Differs;
  DWORD links = 0;
  if (fs.QueryLinks(target.Get(), links) != ERROR_SUCCESS || links != 1) return TargetCheck::Differs;
  LARGE_INTEGER foundSize;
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
  // on reading: set back (the file has no other name), or the next update
  // would find it changed.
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

size_t RemoveLeftovers(const ItemContext& context) {
  std::vector<FolderEntry> entries;
  if (context.fs.ListFolder(context.root, entries) != ERROR_SUCCESS) return 0;
  size_t removed = 0;
  for (const FolderEntry& entry : entries) {
    DWORD number = 0;
    WorkFileKind kind = WorkFileKind::NewFile;
    if ((entry.attributes & FILE_ATTRIBUTE_DIRECTORY) || !ParseWorkFileName(entry.name, number, kind)) continue;
    UniqueHandle file;
    if (context.fs.OpenFile(context.root, entry.name, Access::Change, file) != ERROR_SUCCESS) continue;
    if (DeleteWorkFile(context.fs, file.Get()) == ERROR_SUCCESS) {
      ++removed;
      continue;
    }
    // Still in use: it is already where nobody can swap a folder on its way
    // for a link, under a number later runs seldom meet, so Windows deletes
    // it by that name (again, should the run that left it have asked
    // already). Not moved: a file in use for longer than one run would move
    // at every run.
    file.Reset();
    context.fs.DeleteAtRestart(context.rootPath + entry.name);
  }
  return removed;
}

CUpdateTransaction::CUpdateTransaction(IFileSystem& fs, ITransactionEvents& events, TransactionOptions options)
    : m_fs(fs), m_events(events), m_options(std::move(options)), m_folders(fs) {}

CUpdateTransaction::~CUpdateTransaction() {
  if (m_begun && !m_committed && !m_unfinished) Abandon();
}

bool CUpdateTransaction::Fail(Step step, DWORD error, const std::wstring& file) {
  m_failure = {step, error, file};
  return false;
}

ItemContext CUpdateTransaction::Context() { return {m_fs, m_events, m_folders.Root(), m_rootPath, m_volume.Get()}; }

std::wstring CUpdateTransaction::Normalised(const std::wstring& relative) const {
  // Empty parts ("/a", "a//b", "a/") name what Windows names without them;
  // the journal takes back only names without them.
  std::wstring path;
  for (const wchar_t c : WithBackslashes(relative)) {
    if (c == L'\\' && (path.empty() || path.back() == L'\\')) continue;
    path += c;
  }
  while (!path.empty() && path.back() == L'\\') path.pop_back();
  return path;
}

DWORD CUpdateTransaction::Write(const std::string& record) {
  // Every line is on the disk before the step that relies on it.
  CScopedLock lock(m_journalLock);
  DWORD error = m_fs.Append(m_journal.Get(), record);
  if (error == ERROR_SUCCESS) error = m_fs.FlushFile(m_journal.Get());
  return error;
}

void CUpdateTransaction::DeleteJournal() {
  // Through the handle held since the start: no other file can stand in
  // for it, and nothing is left for Windows to delete later under a name
  // that a later run's journal may have by then.
  if (m_journal) m_fs.Delete(m_journal.Get());
  m_journal.Reset();
}

bool CUpdateTransaction::Begin(HANDLE root, const std::wstring& rootPath) {
  m_rootPath = EndingInBackslash(rootPath);
  DWORD error = m_folders.AdoptRoot(root, m_rootPath);
  if (error != ERROR_SUCCESS) return Fail(Step::OpenFolder, error, L"");
  // A journal that is there already belongs to another run, which works in
  // the folder now.
  error = m_fs.CreateFile(m_folders.Root(), kJournalFileName, m_journal);
  if (error == ERROR_SUCCESS) error = Write(JournalHeader());
  if (error != ERROR_SUCCESS) {
    DeleteJournal();
    return Fail(Step::WriteJournal, error, kJournalFileName);
  }
  m_begun = true;
  const size_t removed = RemoveLeftovers(Context());
  if (removed != 0) m_events.Note({TransactionEventKind::LeftoversRemoved, L"", ERROR_SUCCESS, removed});
  m_stableIds = StableFileIds(m_folders.Root());
  // One flush of the volume at the end where the volume can be flushed (the
  // cheaper on Windows: one call, and the disk writes its cache once);
  // else each staged file is flushed before it is closed. Whether it can is
  // tried now, once.
  if (m_fs.OpenVolume(m_rootPath, m_volume) != ERROR_SUCCESS || m_fs.FlushFile(m_volume.Get()) != ERROR_SUCCESS)
    m_volume.Reset();
  return true;
}

bool CUpdateTransaction::OpenOrPlanFolder(const std::wstring& folder) {
  if (folder.empty() || m_folders.Get(folder) != nullptr || m_plannedFolders.count(UpperCase(folder)) != 0) return true;
  // Below a folder that is to be made nothing is there yet: no look.
  const std::wstring parent = FolderOf(folder);
  if (!OpenOrPlanFolder(parent)) return false;
  if (m_plannedFolders.count(UpperCase(parent)) == 0) {
    HANDLE handle = nullptr;
    std::wstring failedLevel;
    const DWORD error = m_folders.Open(folder, handle, failedLevel);
    if (error == ERROR_SUCCESS) return true;
    if (error != ERROR_PATH_NOT_FOUND) return Fail(Step::OpenFolder, error, failedLevel);
  }
  m_plannedFolders.insert(UpperCase(folder));
  m_madeFolders.push_back(folder);
  return true;
}

bool CUpdateTransaction::AddFolder(const std::wstring& relative) {
  const std::wstring folder = Normalised(relative);
  // A folder of the package stays, empty or not, and so do those on its way.
  for (std::wstring level = folder; !level.empty(); level = FolderOf(level)) m_packageFolders.insert(UpperCase(level));
  const size_t before = m_madeFolders.size();
  if (!OpenOrPlanFolder(folder)) return false;
  if (!m_stagingWritten || m_madeFolders.size() == before) return true;
  // After the staging was written down: each folder on its own.
  std::string lines;
  for (size_t i = m_foldersWritten; i < m_madeFolders.size(); ++i) lines += FolderRecord(m_madeFolders[i]);
  const DWORD error = Write(lines);
  if (error != ERROR_SUCCESS) return Fail(Step::WriteJournal, error, kJournalFileName);
  const size_t from = m_foldersWritten;
  m_foldersWritten = m_madeFolders.size();
  return MakeFolders(from);
}

bool CUpdateTransaction::MakeFolders(size_t from) {
  for (size_t i = from; i < m_madeFolders.size(); ++i) {
    const DWORD error = m_folders.Make(m_madeFolders[i]);
    if (error != ERROR_SUCCESS) return Fail(Step::MakeFolder, error, m_madeFolders[i]);
  }
  return true;
}

void CUpdateTransaction::LocateFiles(size_t from) {
  for (size_t i = from; i < m_files.size(); ++i) {
    StagedFile& file = m_files[i];
    file.change.Locate(m_folders.Get(FolderOf(file.change.Relative())));
  }
}

bool CUpdateTransaction::AddFile(const std::wstring& relative, const FileFacts& facts, StagedFile*& file) {
  const std::wstring target = Normalised(relative);
  const std::wstring folder = FolderOf(target);
  if (!AddFolder(folder)) return false;
  const bool made = m_plannedFolders.count(UpperCase(folder)) != 0;
  m_files.emplace_back(CFileChange(made ? PlanKind::Add : PlanKind::Replace, NextWorkFileNumber(), target));
  file = &m_files.back();
  file->facts = facts;
  file->knownMissing = made;
  if (!m_stagingWritten) return true;
  // After the staging was written down: on its own, before it is made.
  const DWORD error = Write(StagedFileRecord(file->change.Number(), target));
  if (error != ERROR_SUCCESS) return Fail(Step::WriteJournal, error, kJournalFileName);
  m_filesWritten = m_files.size();
  LocateFiles(m_files.size() - 1);
  return true;
}

bool CUpdateTransaction::WriteStaging() {
  // Written down before any is made, in one piece: a run killed, or a power
  // lost, right after making one leaves nothing the next run does not know
  // of.
  std::string lines;
  for (const std::wstring& folder : m_madeFolders) lines += FolderRecord(folder);
  for (const StagedFile& file : m_files) lines += StagedFileRecord(file.change.Number(), file.change.Relative());
  if (!lines.empty()) {
    const DWORD error = Write(lines);
    if (error != ERROR_SUCCESS) return Fail(Step::WriteJournal, error, kJournalFileName);
  }
  m_stagingWritten = true;
  m_foldersWritten = m_madeFolders.size();
  m_filesWritten = m_files.size();
  if (!MakeFolders(0)) return false;
  LocateFiles(0);
  return true;
}

TargetCheck CUpdateTransaction::CheckTarget(const StagedFile& file, const ContentDigest& digest, BYTE* buffer,
                                            DWORD bufferSize, FILE_BASIC_INFO& found) {
  if (file.knownMissing) return TargetCheck::Missing;
  return CompareContent(m_fs, file.change.Folder(), file.change.Name(), digest, buffer, bufferSize, found);
}

TargetCheck CUpdateTransaction::MapTarget(const StagedFile& file, ULONGLONG size, UniqueMappedView& view) {
  view.Reset();
  if (file.knownMissing) return TargetCheck::Missing;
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
  // Its line went to the journal, and the journal to the disk, before.
  const DWORD error = m_fs.CreateFile(file.change.Folder(), file.change.WorkName(WorkFileKind::NewFile), data);
  if (error != ERROR_SUCCESS) failure = {Step::CreateStaged, error, file.change.Relative()};
  return error;
}

DWORD CUpdateTransaction::FinishStaged(StagedFile& file, UniqueHandle& data, Failure& failure) {
  DWORD error = m_fs.SetBasicInfo(data.Get(), TimesToSet(file.facts));
  Step step = Step::FinishStaged;
  // Where the volume cannot be flushed at the end, each file is flushed
  // before it is closed.
  if (error == ERROR_SUCCESS && !m_volume) {
    step = Step::Flush;
    error = m_fs.FlushFile(data.Get());
  }
  if (error == ERROR_SUCCESS) {
    step = Step::FinishStaged;
    error = SetItemAttributes(m_fs, data.Get(), FILE_ATTRIBUTE_ARCHIVE, file.facts.attributes);
  }
  // Its number tells it from the old file in the target's place later.
  ULONGLONG id = 0;
  if (error == ERROR_SUCCESS && m_stableIds && m_fs.QueryId(data.Get(), id) == ERROR_SUCCESS) file.change.SetNewId(id);
  data.Reset();
  if (error != ERROR_SUCCESS) {
    failure = {step, error, file.change.Relative()};
    DWORD ignored = ERROR_SUCCESS;
    RemoveWorkName(Context(), file.change.Folder(), file.change.WorkName(WorkFileKind::NewFile), ignored);
    return error;
  }
  file.status = StagedFile::Status::Written;
  return ERROR_SUCCESS;
}

void CUpdateTransaction::KeepUnchanged(StagedFile& file, const FILE_BASIC_INFO& found) {
  file.found = found;
  file.status = StagedFile::Status::Unchanged;
}

bool CUpdateTransaction::AddBackup(const std::wstring& mainRelative, const std::wstring& backupRelative, bool& made) {
  made = false;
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
  DWORD links = 0;
  if (error == ERROR_SUCCESS) error = m_fs.QueryBasicInfo(source.Get(), info);
  if (error == ERROR_SUCCESS) error = m_fs.QueryLinks(source.Get(), links);
  if (error != ERROR_SUCCESS) return Fail(Step::CopyBackup, error, program->change.Relative());
  // A main program with another name may be anyone's file: its bytes are
  // not copied where the user can read them.
  if (links != 1) {
    m_events.Note({TransactionEventKind::BackupSkipped, backupRelative, ERROR_SUCCESS, links});
    return true;
  }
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
      error = ::GetLastError() != ERROR_SUCCESS ? ::GetLastError() : ERROR_DISK_FULL;
      break;
    }
  }
  if (error != ERROR_SUCCESS) {
    copy.Reset();
    DWORD ignored = ERROR_SUCCESS;
    RemoveWorkName(Context(), backup->change.Folder(), backup->change.WorkName(WorkFileKind::NewFile), ignored);
    return Fail(Step::CopyBackup, error, backup->change.Relative());
  }
  if (FinishStaged(*backup, copy, failure) != ERROR_SUCCESS) return Fail(failure.step, failure.error, failure.file);
  made = true;
  return true;
}

bool CUpdateTransaction::AddBytes(const std::wstring& relative, const std::string& bytes) {
  StagedFile* file = nullptr;
  FileFacts facts;
  facts.attributes = FILE_ATTRIBUTE_ARCHIVE;
  if (!AddFile(relative, facts, file)) return false;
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
  UniqueHandle data;
  Failure failure;
  if (CreateStaged(*file, data, failure) != ERROR_SUCCESS) return Fail(failure.step, failure.error, failure.file);
  DWORD written = 0;
  if (!::WriteFile(data.Get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) ||
      written != bytes.size()) {
    const DWORD error = ::GetLastError();
    data.Reset();
    DWORD ignored = ERROR_SUCCESS;
    RemoveWorkName(Context(), file->change.Folder(), file->change.WorkName(WorkFileKind::NewFile), ignored);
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
  const DWORD error = m_folders.Open(folder, handle, failedLevel);
  if (error == ERROR_PATH_NOT_FOUND) return true;
  if (error != ERROR_SUCCESS) return Fail(Step::OpenFolder, error, failedLevel);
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
  m_drops.emplace_back(PlanKind::Drop, NextWorkFileNumber(), target);
  m_drops.back().Locate(handle);
  m_drops.back().SetOldWritten(static_cast<ULONGLONG>(found.LastWriteTime.QuadPart));
  UniqueHandle file;
  ULONGLONG id = 0;
  if (m_stableIds && m_fs.OpenFile(handle, NameOf(target), Access::Look, file) == ERROR_SUCCESS &&
      m_fs.QueryId(file.Get(), id) == ERROR_SUCCESS)
    m_drops.back().SetOldId(id);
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
  // read-only one takes writing only with its bit off for the moment, and
  // only while it has no other name.
  for (StagedFile& file : m_files) {
    if (file.status != StagedFile::Status::Written) continue;
    const CFileChange& change = file.change;
    const std::wstring staged = change.WorkName(WorkFileKind::NewFile);
    const bool readOnly = (file.facts.attributes & FILE_ATTRIBUTE_READONLY) != 0;
    UniqueHandle attributes;
    DWORD links = 0;
    DWORD error = m_fs.OpenFile(change.Folder(), staged, Access::Change, attributes);
    if (error == ERROR_SUCCESS) error = m_fs.QueryLinks(attributes.Get(), links);
    if (error == ERROR_SUCCESS && links != 1) error = ERROR_ACCESS_DENIED;
    if (error == ERROR_SUCCESS && readOnly)
      error = SetItemAttributes(m_fs, attributes.Get(), file.facts.attributes,
                                file.facts.attributes & ~FILE_ATTRIBUTE_READONLY);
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
  ItemContext context = Context();
  // Of two files for one target (a package may name one twice), the later
  // counts, as if they had been written one after the other: an earlier one
  // goes even when the later one found the target unchanged.
  std::set<std::wstring> later;
  for (auto it = m_files.rbegin(); it != m_files.rend(); ++it) {
    if (later.insert(UpperCase(it->change.Relative())).second) continue;
    if (it->status == StagedFile::Status::Written) it->change.Discard(context);
    it->status = StagedFile::Status::Superseded;
  }
  // The main program goes last: until every other file is in place, the old
  // program stays, and whatever fails before it leaves it alone.
  const std::wstring last = UpperCase(Normalised(lastRelative));
  std::vector<CFileChange*> changes;
  for (StagedFile& file : m_files) {
    if (file.status == StagedFile::Status::Written) changes.push_back(&file.change);
  }
  for (CFileChange& drop : m_drops) changes.push_back(&drop);
  std::stable_partition(changes.begin(), changes.end(),
                        [&](const CFileChange* c) { return UpperCase(c->Relative()) != last; });
  // Whether each target has a file now. In a folder this run made it has
  // none; elsewhere one may have come or gone since it was staged.
  std::vector<PlanEntry> entries;
  std::unique_ptr<CProgramCopy> program;
  for (CFileChange* change : changes) {
    if (change->Kind() != PlanKind::Drop && m_plannedFolders.count(UpperCase(FolderOf(change->Relative()))) == 0) {
      UniqueHandle target;
      const DWORD error = m_fs.OpenFile(change->Folder(), change->Name(), Access::Look, target);
      change->SetKind(IsMissing(error) ? PlanKind::Add : PlanKind::Replace);
      // The old file's number tells it, in whichever name, from anything
      // else found at one of the update's names later.
      ULONGLONG id = 0;
      if (target && m_stableIds && m_fs.QueryId(target.Get(), id) == ERROR_SUCCESS) change->SetOldId(id);
    }
    entries.push_back(change->Entry());
    // The file the recovery start names is replaced: for that while the
    // start names a copy of the updater.
    if (change->Kind() != PlanKind::Add && IsSamePathNoCase(change->Relative(), kUpdaterFileName))
      program.reset(new CProgramCopy(NextWorkFileNumber(), kUpdaterFileName));
  }
  std::vector<CTouchUp> touchUps;
  for (const StagedFile& file : m_files) {
    if (file.status == StagedFile::Status::Unchanged && !HasFacts(file.found, file.facts))
      touchUps.emplace_back(file.change.Folder(), file.change.Relative(), file.found, file.facts);
  }
  std::vector<CEmptiedFolder> emptied;
  for (const std::wstring& folder : m_emptiedFolders) emptied.emplace_back(m_folders, folder);

  // The plan, in the order it runs.
  std::vector<CItem*> plan;
  if (program) plan.push_back(program.get());
  plan.insert(plan.end(), changes.begin(), changes.end());
  for (CTouchUp& touchUp : touchUps) plan.push_back(&touchUp);
  for (CEmptiedFolder& folder : emptied) plan.push_back(&folder);

  if (!m_options.recoveryProgram.empty()) {
    m_recoveryStart.reset(new CRecoveryStart(m_rootPath, m_options.recoveryProgram));
    m_recoveryStart->Register(m_events);
  }
  DWORD error = Write(CommitRecords(entries, m_emptiedFolders, program != nullptr, program ? program->Number() : 0));
  if (error != ERROR_SUCCESS) {
    Fail(Step::WriteJournal, error, kJournalFileName);
    const Failure failure = m_failure;
    Abandon();
    m_failure = failure;
    return false;
  }
  m_events.Note({TransactionEventKind::CommitStarted, L"", ERROR_SUCCESS, changes.size()});

  ULONGLONG moved = 0;
  for (CItem* item : plan) {
    Step step = Step::RenameIntoPlace;
    error = RunSteps(*item, false, context, m_options.wait, step);
    if (error != ERROR_SUCCESS) {
      Fail(step, error, item->Relative());
      m_events.Note({TransactionEventKind::CommitFailed, item->Relative(), error, 0, 0, m_failure});
      Undo(plan);
      return false;
    }
    if (std::find(changes.begin(), changes.end(), item) != changes.end() &&
        static_cast<CFileChange*>(item)->Kind() != PlanKind::Drop)
      m_events.Note({TransactionEventKind::FileMoved, item->Relative(), ERROR_SUCCESS, ++moved});
  }

  // Every move on the disk before the journal says so: a journal that says
  // "done" lets the next run delete the old files. A journal that cannot
  // say it stops the run here: the next one finishes from "forward".
  if (m_volume) m_fs.FlushFile(m_volume.Get());
  error = Write(DirectionRecord(Direction::Done));
  if (error != ERROR_SUCCESS) {
    Fail(Step::WriteJournal, error, kJournalFileName);
    m_unfinished = true;
    m_journal.Reset();
    m_folders.CloseAll();
    return false;
  }
  for (CItem* item : plan) item->Finish(context);
  DeleteJournal();
  if (m_recoveryStart) m_recoveryStart->Remove(m_events);
  m_committed = true;
  m_begun = false;
  m_events.Note(
      {TransactionEventKind::Committed, L"", ERROR_SUCCESS, changes.size(), static_cast<DWORD>(UnchangedCount())});
  m_folders.CloseAll();
  return true;
}

bool CUpdateTransaction::Undo(std::vector<CItem*>& plan) {
  const Failure commitFailure = m_failure;
  ItemContext context = Context();
  for (StagedFile& file : m_files) file.change.LetGo();
  for (CFileChange& drop : m_drops) drop.LetGo();
  // The way back on the disk before the first step back: a run killed from
  // here on is undone by the next one, not finished. A journal that cannot
  // say so stops the run with nothing more moved: the next one finishes.
  DWORD error = Write(DirectionRecord(Direction::Back));
  if (error != ERROR_SUCCESS) {
    m_failure = {Step::WriteJournal, error, kJournalFileName};
    m_events.Note({TransactionEventKind::UndoFailed, kJournalFileName, error, 0, 0, m_failure});
    m_unfinished = true;
    m_journal.Reset();
    m_folders.CloseAll();
    return false;
  }
  bool whole = true;
  size_t undone = 0;
  for (size_t i = plan.size(); i-- > 0;) {
    CItem& item = *plan[i];
    if (item.IsUndone()) continue;
    ++undone;
    Step step = Step::Undo;
    error = RunSteps(item, true, context, m_options.wait, step);
    if (error != ERROR_SUCCESS) {
      // The others are still put back; the journal stays for the next run.
      whole = false;
      m_failure = {Step::Undo, error, item.Relative()};
      m_events.Note({TransactionEventKind::UndoFailed, item.Relative(), error, 0, 0, m_failure});
    }
  }
  if (!whole) {
    // Everything stays for the next run, which needs the journal free.
    m_unfinished = true;
    m_journal.Reset();
    m_folders.CloseAll();
    return false;
  }
  for (size_t i = plan.size(); i-- > 0;) plan[i]->Discard(context);
  for (auto it = m_madeFolders.rbegin(); it != m_madeFolders.rend(); ++it) CMadeFolder(m_folders, *it).Discard(context);
  m_madeFolders.clear();
  DeleteJournal();
  if (m_recoveryStart) m_recoveryStart->Remove(m_events);
  m_begun = false;
  m_failure = commitFailure;
  m_events.Note({TransactionEventKind::CommitUndone, L"", ERROR_SUCCESS, undone});
  return true;
}

void CUpdateTransaction::Abandon() {
  if (!m_begun) return;
  ItemContext context = Context();
  const bool staged = !m_files.empty() || !m_madeFolders.empty();
  size_t removed = 0;
  for (StagedFile& file : m_files) {
    if (file.status == StagedFile::Status::Unchanged || !file.change.Folder()) continue;
    file.change.Discard(context);
    if (file.status == StagedFile::Status::Written) ++removed;
  }
  m_files.clear();
  for (auto it = m_madeFolders.rbegin(); it != m_madeFolders.rend(); ++it) CMadeFolder(m_folders, *it).Discard(context);
  m_madeFolders.clear();
  DeleteJournal();
  if (m_recoveryStart) m_recoveryStart->Remove(m_events);
  m_folders.CloseAll();
  m_begun = false;
  if (staged) m_events.Note({TransactionEventKind::StagingUndone, L"", ERROR_SUCCESS, removed});
}
