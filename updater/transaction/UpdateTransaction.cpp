#include "transaction/UpdateTransaction.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>

#include "base/Handles.h"
#include "base/PathText.h"

namespace {

// ERROR_REPARSE_POINT_ENCOUNTERED, which mingw's headers lack: a junction or
// a link stands where the update would have to go through a folder.
constexpr DWORD kErrorReparsePointOnWay = 4395;
// The staging notes and the journal are small: a line for each file.
constexpr size_t kLargestNotes = 64 * 1024 * 1024;
constexpr char kStagingHeader[] = "TavroUpdate staging 1\r\n";
constexpr char kCommittedHeader[] = "TavroUpdate staging 1 committed\r\n";

std::wstring UpperCase(std::wstring text) {
  if (!text.empty()) ::CharUpperBuffW(&text[0], static_cast<DWORD>(text.size()));
  return text;
}

bool Exists(const std::wstring& path) { return ::GetFileAttributesW(ForCall(path).c_str()) != INVALID_FILE_ATTRIBUTES; }

// The install folder as every path is formed from it: backslashes, one at
// the end.
std::wstring FolderPath(const std::wstring& folder) {
  std::wstring path = WithBackslashes(folder);
  if (!path.empty() && path.back() != L'\\') path += L'\\';
  return path;
}

bool Move(const std::wstring& from, const std::wstring& to, DWORD flags, DWORD& error) {
  if (::MoveFileExW(ForCall(from).c_str(), ForCall(to).c_str(), flags)) return true;
  error = ::GetLastError();
  return false;
}

// The old file is renamed away when it cannot be replaced: a program that
// runs or a DLL that is loaded may be renamed but not replaced, and neither
// may a read-only file. A folder at the target's name is never moved: the
// update would take its content away. A junction or a link there is only a
// name, moved like a file, and never followed.
bool RenameAway(CommitEntry& entry, IUpdateEvents& events, DWORD& error) {
  const std::wstring target = entry.Target();
  const DWORD attributes = ::GetFileAttributesW(ForCall(target).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    error = ::GetLastError();
    return false;
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    error = ERROR_DIRECTORY;
    return false;
  }
  if (!Move(target, entry.WorkFile(WorkFileKind::Away), 0, error)) return false;
  entry.state = CommitState::Away;
  events.Note({UpdateEventKind::FileInUse, entry.relative});
  return true;
}

// One step toward Done. False with the Windows error when the step failed;
// the entry's state then is what it was.
bool StepForward(CommitEntry& entry, IUpdateEvents& events, DWORD& error) {
  const std::wstring target = entry.Target(), staged = entry.WorkFile(WorkFileKind::Staged);
  switch (entry.state) {
    case CommitState::NotStarted: {
      if (entry.targetMissing) {
        // Missing when its item was staged, and most likely still: taken in
        // one step, never over a file. One made since is replaced as any.
        if (RenameFile(staged, target, false, error)) {
          entry.state = CommitState::Done;
          return true;
        }
        if (error != ERROR_ALREADY_EXISTS && error != ERROR_FILE_EXISTS) return false;
        entry.targetMissing = false;
      }
      // Whether the target's name can be taken at all: not while another
      // process holds the file open without letting it be deleted (a running
      // program or a loaded DLL lets it). Such a file is waited for before
      // anything is changed, so that giving up leaves nothing behind.
      UniqueHandle probe(::CreateFileW(ForCall(target).c_str(), DELETE,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                       FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
      if (!probe) {
        error = ::GetLastError();
        if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) return false;
        // A new file: nothing to keep.
        if (!RenameFile(staged, target, false, error)) return false;
        entry.state = CommitState::Done;
        return true;
      }
      probe.Reset();
      // A second name for the old file first: the new file then replaces the
      // target in one step, and the target is never missing.
      const std::wstring linked = entry.WorkFile(WorkFileKind::Linked);
      if (::CreateHardLinkW(ForCall(linked).c_str(), ForCall(target).c_str(), nullptr)) {
        entry.state = CommitState::Linked;
        return true;
      }
      error = ::GetLastError();
      if (error == ERROR_ALREADY_EXISTS) {
        // Left by an earlier run that could not delete it: ours to delete.
        DWORD deleteError = ERROR_SUCCESS;
        return DeleteOrSchedule(linked, deleteError) == DeleteResult::Deleted;
      }
      // No hard links on this volume, or the target is not a plain file.
      return RenameAway(entry, events, error);
    }
    case CommitState::Linked:
      if (RenameFile(staged, target, true, error)) {
        entry.state = CommitState::Done;
        return true;
      }
      return RenameAway(entry, events, error);
    case CommitState::Away:
      if (!RenameFile(staged, target, false, error)) return false;
      entry.state = CommitState::Done;
      return true;
    case CommitState::Done:
      return true;
  }
  return true;
}

// One step back toward NotStarted: the old file under the target's name, the
// new one under its staged name.
bool StepBack(CommitEntry& entry, DWORD& error) {
  const std::wstring target = entry.Target(), staged = entry.WorkFile(WorkFileKind::Staged);
  const std::wstring linked = entry.WorkFile(WorkFileKind::Linked), away = entry.WorkFile(WorkFileKind::Away);
  switch (entry.state) {
    case CommitState::Done:
      // Read back from the disk in this one case: the old file may be in
      // either place.
      if (!Move(target, staged, 0, error)) return false;
      entry.state = Exists(away) ? CommitState::Away : Exists(linked) ? CommitState::Linked : CommitState::NotStarted;
      if (entry.state == CommitState::Linked) {
        // The target's name is free until the old file takes it back.
        if (!Move(linked, target, 0, error)) return false;
        entry.state = CommitState::NotStarted;
      }
      return true;
    case CommitState::Away:
      if (!Move(away, target, 0, error)) return false;
      entry.state = Exists(linked) ? CommitState::Linked : CommitState::NotStarted;
      return true;
    case CommitState::Linked: {
      // Only a second name of the old file is left; one still in use goes
      // when Windows next starts.
      DWORD deleteError = ERROR_SUCCESS;
      DeleteOrSchedule(linked, deleteError);
      entry.state = CommitState::NotStarted;
      return true;
    }
    case CommitState::NotStarted:
      return true;
  }
  return true;
}

using StepFunction = bool (*)(CommitEntry&, IUpdateEvents&, DWORD&);

bool StepBackWithEvents(CommitEntry& entry, IUpdateEvents&, DWORD& error) { return StepBack(entry, error); }

// Runs steps until the entry reaches the wanted state. A file in use is
// waited for, with a pause that doubles, for about the wait's budget.
bool RunSteps(CommitEntry& entry, CommitState wanted, StepFunction step, IUpdateEvents& events, const InUseWait& wait,
              DWORD& error) {
  DWORD pause = wait.firstPauseMs, waited = 0;
  bool announced = false;
  // Each state is left within a few steps; the bound only guards against a
  // disk that changes under our feet.
  for (int steps = 0; entry.state != wanted && steps < 1000; ++steps) {
    if (step(entry, events, error)) continue;
    if (!IsInUseError(error) || waited >= wait.budgetMs) return false;
    if (!announced) {
      events.Note({UpdateEventKind::FileWaiting, entry.relative, 0, error});
      announced = true;
    }
    ::Sleep(pause);
    waited += pause;
    pause = std::min(pause * 2, wait.longestPauseMs);
  }
  return entry.state == wanted;
}

// The state of an entry read back from its work files (see CommitState).
CommitState StateOnDisk(const CommitEntry& entry) {
  if (!Exists(entry.WorkFile(WorkFileKind::Staged))) return CommitState::Done;
  if (Exists(entry.WorkFile(WorkFileKind::Away))) return CommitState::Away;
  if (Exists(entry.WorkFile(WorkFileKind::Linked))) return CommitState::Linked;
  return CommitState::NotStarted;
}

// The old files a finished commit left beside their targets.
void DeleteOldFiles(const CommitEntry& entry, IUpdateEvents& events) {
  for (WorkFileKind kind : {WorkFileKind::Linked, WorkFileKind::Away}) {
    DWORD error = ERROR_SUCCESS;
    switch (DeleteOrSchedule(entry.WorkFile(kind), error)) {
      case DeleteResult::Scheduled:
        events.Note({UpdateEventKind::OldFileScheduled, entry.relative});
        break;
      case DeleteResult::Failed:
        events.Note({UpdateEventKind::OldFileNotDeleted, entry.relative, 0, error});
        break;
      case DeleteResult::Deleted:
      case DeleteResult::Gone:
        break;
    }
  }
}

void DeleteStaged(const CommitEntry& entry) {
  DWORD error = ERROR_SUCCESS;
  DeleteOrSchedule(entry.WorkFile(WorkFileKind::Staged), error);
}

// The volume that holds path, open for flushing: the whole volume's data and
// metadata go to the disk in one call. Its handle needs an administrator,
// which the updater is. Empty when the volume cannot be flushed so (no drive
// letter, no rights, or a system that does not flush volumes).
UniqueHandle OpenVolumeOf(const std::wstring& path) {
  wchar_t volume[MAX_PATH];
  if (!::GetVolumePathNameW(ForCall(path).c_str(), volume, MAX_PATH)) return UniqueHandle();
  std::wstring root = volume;
  if (root.compare(0, 4, L"\\\\?\\") == 0) root = root.substr(4);
  // "C:\" becomes "\\.\C:"; a folder mounted as a volume has no such name.
  if (root.size() != 3 || root[1] != L':') return UniqueHandle();
  const std::wstring device = L"\\\\.\\" + root.substr(0, 2);
  UniqueHandle handle(::CreateFileW(device.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_EXISTING, 0, nullptr));
  if (handle && !::FlushFileBuffers(handle.Get())) handle.Reset();
  return handle;
}

bool FlushVolumeOf(const std::wstring& path) { return OpenVolumeOf(path).IsValid(); }

void AppendToFile(const std::wstring& path, const std::string& bytes) {
  UniqueHandle file(::CreateFileW(ForCall(path).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
  DWORD written = 0;
  if (file) ::WriteFile(file.Get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

// The relative names of the folders a run made, from its staging notes.
std::vector<std::wstring> FoldersInNotes(const std::string& notes) {
  std::vector<std::wstring> folders;
  size_t at = notes.find("\r\n");
  while (at != std::string::npos && at + 2 < notes.size()) {
    const size_t end = notes.find("\r\n", at + 2);
    if (end == std::string::npos) break;
    const std::wstring folder = Utf8ToWide(notes.substr(at + 2, end - at - 2));
    if (IsSafeRelativeTarget(folder)) folders.push_back(folder);
    at = end;
  }
  return folders;
}

// Deletes every work file below folder, not going into junctions or links.
// Counts what went.
void RemoveWorkFiles(const std::wstring& folder, ULONGLONG& removed) {
  WIN32_FIND_DATAW data;
  UniqueFindHandle find(::FindFirstFileExW(ForCall(folder + L"*").c_str(), FindExInfoBasic, &data,
                                           FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH));
  if (!find) return;
  do {
    const std::wstring name = data.cFileName;
    if (name == L"." || name == L"..") continue;
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      if (!(data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) RemoveWorkFiles(folder + name + L"\\", removed);
      continue;
    }
    DWORD number = 0;
    WorkFileKind kind = WorkFileKind::Staged;
    if (!ParseWorkFileName(name, number, kind)) continue;
    DWORD error = ERROR_SUCCESS;
    const DeleteResult result = DeleteOrSchedule(folder + name, error);
    if (result == DeleteResult::Deleted || result == DeleteResult::Scheduled) ++removed;
  } while (::FindNextFileW(find.Get(), &data));
}

void RemoveFoldersIfEmpty(const std::wstring& installDir, const std::vector<std::wstring>& folders) {
  // Innermost last made, so taken from the end.
  for (auto it = folders.rbegin(); it != folders.rend(); ++it)
    ::RemoveDirectoryW(ForCall(installDir + *it, kFolderCallLimit).c_str());
}

std::wstring Normalised(const std::wstring& relative) {
  std::wstring path = WithBackslashes(relative);
  while (!path.empty() && path.back() == L'\\') path.pop_back();
  return path;
}

// The events of a commit that runs on several threads, one at a time.
class CSerialEvents : public IUpdateEvents {
 public:
  explicit CSerialEvents(IUpdateEvents& events) : m_events(events) {}
  void Note(const UpdateEvent& event) override {
    ::AcquireSRWLockExclusive(&m_lock);
    m_events.Note(event);
    ::ReleaseSRWLockExclusive(&m_lock);
  }

 private:
  IUpdateEvents& m_events;
  SRWLOCK m_lock = SRWLOCK_INIT;
};

// Moves the first count entries into place on a few threads at once, each
// taking the next entry not yet begun: a file in use that one thread waits
// for holds up no other. After a failure no further entry is begun.
class CParallelMoves {
 public:
  CParallelMoves(std::vector<CommitEntry>& entries, size_t count, IUpdateEvents& events, const InUseWait& wait)
      : m_entries(entries), m_count(count), m_events(events), m_wait(wait) {}

  // On the calling thread and up to helpers more; returns once all are done.
  void Run(size_t helpers) {
    std::vector<UniqueHandle> threads;
    for (size_t i = 0; i < helpers && i + 1 < m_count; ++i) {
      UniqueHandle thread(::CreateThread(nullptr, 0, &CParallelMoves::ThreadProc, this, 0, nullptr));
      if (thread) threads.push_back(std::move(thread));
    }
    Work();
    for (const UniqueHandle& thread : threads) ::WaitForSingleObject(thread.Get(), INFINITE);
  }

  // False with the Windows error and the target of the first entry, in the
  // entries' order, that failed.
  bool Succeeded(DWORD& error, std::wstring& failedName) const {
    if (m_failedIndex == kNone) return true;
    error = m_error;
    failedName = m_entries[m_failedIndex].relative;
    return false;
  }

  // Entries moved: the count that FileMoved gives.
  DWORD Moved() const { return m_moved; }

 private:
  static constexpr size_t kNone = static_cast<size_t>(-1);

  static DWORD WINAPI ThreadProc(LPVOID moves) {
    static_cast<CParallelMoves*>(moves)->Work();
    return 0;
  }

  void Work() {
    while (!m_failed) {
      const size_t i = m_next++;
      if (i >= m_count) return;
      CommitEntry& entry = m_entries[i];
      DWORD error = ERROR_SUCCESS;
      if (!RunSteps(entry, CommitState::Done, StepForward, m_events, m_wait, error)) {
        ::AcquireSRWLockExclusive(&m_lock);
        if (m_failedIndex == kNone || i < m_failedIndex) {
          m_failedIndex = i;
          m_error = error;
        }
        ::ReleaseSRWLockExclusive(&m_lock);
        m_failed = true;
        return;
      }
      m_events.Note({UpdateEventKind::FileMoved, entry.relative, ++m_moved});
    }
  }

  std::vector<CommitEntry>& m_entries;
  const size_t m_count;
  IUpdateEvents& m_events;
  const InUseWait& m_wait;
  std::atomic<size_t> m_next{0};
  std::atomic<DWORD> m_moved{0};
  std::atomic<bool> m_failed{false};
  SRWLOCK m_lock = SRWLOCK_INIT;
  size_t m_failedIndex = kNone;
  DWORD m_error = ERROR_SUCCESS;
};

}  // namespace

CFileCloser::~CFileCloser() {
  ::AcquireSRWLockExclusive(&m_lock);
  m_stop = true;
  ::ReleaseSRWLockExclusive(&m_lock);
  ::WakeAllConditionVariable(&m_changed);
  for (const UniqueHandle& thread : m_threads) ::WaitForSingleObject(thread.Get(), INFINITE);
}

void CFileCloser::Push(Pending pending) {
  ::AcquireSRWLockExclusive(&m_lock);
  if (m_threads.empty()) {
    for (size_t i = 0; i < kThreads; ++i) {
      UniqueHandle thread(::CreateThread(nullptr, 0, &CFileCloser::ThreadProc, this, 0, nullptr));
      if (thread) m_threads.push_back(std::move(thread));
    }
  }
  if (m_threads.empty()) {
    // No thread to hand it to: closed here.
    ::ReleaseSRWLockExclusive(&m_lock);
    m_queue.push_back(std::move(pending));
    Run();
    return;
  }
  while (m_queue.size() >= kCapacity) ::SleepConditionVariableSRW(&m_changed, &m_lock, INFINITE, 0);
  m_queue.push_back(std::move(pending));
  ::ReleaseSRWLockExclusive(&m_lock);
  ::WakeAllConditionVariable(&m_changed);
}

bool CFileCloser::Drain(DWORD& error, std::wstring& failedName) {
  ::AcquireSRWLockExclusive(&m_lock);
  while (!m_queue.empty() || m_busy != 0) ::SleepConditionVariableSRW(&m_changed, &m_lock, INFINITE, 0);
  const bool failed = m_error != ERROR_SUCCESS;
  if (failed) {
    error = m_error;
    failedName = m_failedName;
  }
  ::ReleaseSRWLockExclusive(&m_lock);
  return !failed;
}

DWORD WINAPI CFileCloser::ThreadProc(LPVOID closer) {
  static_cast<CFileCloser*>(closer)->Run();
  return 0;
}

void CFileCloser::Run() {
  ::AcquireSRWLockExclusive(&m_lock);
  for (;;) {
    while (!m_stop && m_queue.empty() && !m_threads.empty())
      ::SleepConditionVariableSRW(&m_changed, &m_lock, INFINITE, 0);
    if (m_queue.empty()) break;
    Pending pending = std::move(m_queue.front());
    m_queue.pop_front();
    ++m_busy;
    ::ReleaseSRWLockExclusive(&m_lock);
    ::WakeAllConditionVariable(&m_changed);
    DWORD error = ERROR_SUCCESS;
    if (pending.flush && !::FlushFileBuffers(pending.file)) error = ::GetLastError();
    ::CloseHandle(pending.file);
    if (error == ERROR_SUCCESS && !ApplyAttributes(pending.path, pending.attributes)) error = ::GetLastError();
    ::AcquireSRWLockExclusive(&m_lock);
    if (error != ERROR_SUCCESS && m_error == ERROR_SUCCESS) {
      m_error = error;
      m_failedName = pending.relative;
    }
    --m_busy;
    ::WakeAllConditionVariable(&m_changed);
  }
  ::ReleaseSRWLockExclusive(&m_lock);
}

std::wstring CommitEntry::Target() const {
  const size_t nameStart = relative.find_last_of(L'\\') + 1;
  return folder + relative.substr(nameStart);
}

std::wstring CommitEntry::WorkFile(WorkFileKind kind) const { return folder + WorkFileName(number, kind); }

bool IsInUseError(DWORD error) {
  // Held open without delete sharing (32), locked (33), or in a state that
  // passes, such as a virus scanner's look at a new file or a delete that is
  // still pending (5).
  return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION || error == ERROR_ACCESS_DENIED;
}

CUpdateTransaction::CUpdateTransaction(const std::wstring& installDir, IUpdateEvents& events, const InUseWait& wait)
    : m_installDir(FolderPath(installDir)), m_events(events), m_wait(wait) {
  // Every target's full path is this and its relative name: the native
  // renames of the commit take nothing else.
  wchar_t full[MAX_PATH];
  const DWORD length = ::GetFullPathNameW(m_installDir.c_str(), MAX_PATH, full, nullptr);
  if (length > 0 && length < MAX_PATH) m_installDir.assign(full, length);
}

CUpdateTransaction::~CUpdateTransaction() {
  if (m_begun && !m_committed) Abandon();
}

bool CUpdateTransaction::Fail(DWORD error, const std::wstring& name) {
  m_error = error;
  m_failedName = name;
  return false;
}

bool CUpdateTransaction::Begin() {
  DWORD error = ERROR_SUCCESS;
  if (!WriteFileDurably(m_installDir + kStagingFileName, kStagingHeader, error)) return Fail(error, kStagingFileName);
  // One flush of the volume at the end where the volume can be flushed (the
  // cheaper on Windows: one call, and the disk writes its cache once);
  // else each staged file is flushed before it is closed.
  m_volume = OpenVolumeOf(m_installDir);
  m_begun = true;
  return true;
}

bool CUpdateTransaction::EnsureFolders(const std::wstring& relativeFolder) {
  const std::wstring folder = Normalised(relativeFolder);
  size_t end = 0;
  while (end < folder.size()) {
    end = folder.find(L'\\', end + 1);
    if (end == std::wstring::npos) end = folder.size();
    const std::wstring relative = folder.substr(0, end);
    const std::wstring key = UpperCase(relative);
    if (m_knownFolders.count(key) != 0) continue;
    const std::wstring full = ForCall(m_installDir + relative, kFolderCallLimit);
    const DWORD attributes = ::GetFileAttributesW(full.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
      const DWORD error = ::GetLastError();
      if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) return Fail(error, relative);
      // Noted first: a run killed right after making it leaves no folder
      // that the next run does not know of.
      AppendToFile(m_installDir + kStagingFileName, WideToUtf8(relative) + "\r\n");
      if (!::CreateDirectoryW(full.c_str(), nullptr)) return Fail(::GetLastError(), relative);
      m_madeFolders.push_back(relative);
      m_knownFolders[key] = true;
      continue;
    } else if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
      // Windows would follow it wherever it points, with the updater's rights.
      return Fail(kErrorReparsePointOnWay, relative);
    } else if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
      return Fail(ERROR_DIRECTORY, relative);
    }
    m_knownFolders[key] = false;
  }
  return true;
}

bool CUpdateTransaction::AddFolder(const std::wstring& relative) { return EnsureFolders(relative); }

namespace {

bool SameTime(const FILETIME& wanted, const LARGE_INTEGER& found) {
  // A zero time is the item's "leave it as the system sets it".
  return (wanted.dwLowDateTime == 0 && wanted.dwHighDateTime == 0) ||
         (wanted.dwLowDateTime == found.LowPart && wanted.dwHighDateTime == static_cast<DWORD>(found.HighPart));
}

}  // namespace

std::wstring FileSlot::Target() const { return folder + relative.substr(relative.find_last_of(L'\\') + 1); }

TargetCheck CheckTarget(const FileSlot& slot, ULONGLONG size, DWORD crc, BYTE* buffer, DWORD bufferSize,
                        FILE_BASIC_INFO& found) {
  // A link at the target's name is opened as itself, never followed, and is
  // always replaced.
  const std::wstring target = ForCall(slot.Target());
  auto open = [&](DWORD access) {
    return ::CreateFileW(target.c_str(), access, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  };
  // With the right to keep its access time; Wine refuses that right for a
  // read-only file, which is then read without it.
  UniqueHandle file(open(GENERIC_READ | FILE_WRITE_ATTRIBUTES));
  if (!file && ::GetLastError() == ERROR_ACCESS_DENIED) file.Reset(open(GENERIC_READ));
  if (!file && ::GetLastError() == ERROR_FILE_NOT_FOUND) return TargetCheck::Missing;
  // Not GetFileInformationByHandle: its volume serial number costs Wine a
  // round trip through its mount manager for every file.
  LARGE_INTEGER foundSize;
  if (!file || !::GetFileInformationByHandleEx(file.Get(), FileBasicInfo, &found, sizeof(found)))
    return TargetCheck::Differs;
  if (found.FileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) return TargetCheck::Differs;
  if (!::GetFileSizeEx(file.Get(), &foundSize) || static_cast<ULONGLONG>(foundSize.QuadPart) != size)
    return TargetCheck::Differs;
  // Reading it leaves its access time as it was.
  FILETIME keepAccess = {0xFFFFFFFF, 0xFFFFFFFF};
  ::SetFileTime(file.Get(), nullptr, &keepAccess, nullptr);
  uLong sum = crc32(0L, Z_NULL, 0);
  for (;;) {
    DWORD read = 0;
    if (!::ReadFile(file.Get(), buffer, bufferSize, &read, nullptr)) return TargetCheck::Differs;
    if (read == 0) break;
    sum = crc32(sum, buffer, read);
  }
  // Wine passes over the request above, and Linux may set the access time
  // on reading: set back, or the next update would find it changed.
  FILETIME access;
  access.dwLowDateTime = found.LastAccessTime.LowPart;
  access.dwHighDateTime = static_cast<DWORD>(found.LastAccessTime.HighPart);
  ::SetFileTime(file.Get(), nullptr, &access, nullptr);
  return static_cast<DWORD>(sum) == crc ? TargetCheck::Holds : TargetCheck::Differs;
}

bool CUpdateTransaction::PrepareFile(const std::wstring& relative, FileSlot& slot) {
  slot.relative = WithBackslashes(relative);
  const size_t nameStart = slot.relative.find_last_of(L'\\') + 1;
  slot.folder = m_installDir + slot.relative.substr(0, nameStart);
  slot.order = m_prepared++;
  if (!EnsureFolders(slot.relative.substr(0, nameStart))) return false;
  const auto folder = m_knownFolders.find(UpperCase(Normalised(slot.relative.substr(0, nameStart))));
  slot.targetMissing = folder != m_knownFolders.end() && folder->second;
  return true;
}

void CUpdateTransaction::KeepUnchanged(const FileSlot& slot, const FILE_BASIC_INFO& found, DWORD attributes,
                                       const FILETIME& creation, const FILETIME& access, const FILETIME& write) {
  if ((found.FileAttributes & kGuardedAttributes) != (attributes & kGuardedAttributes) ||
      !SameTime(creation, found.CreationTime) || !SameTime(access, found.LastAccessTime) ||
      !SameTime(write, found.LastWriteTime))
    m_touchUps.push_back({slot.relative, attributes, creation, access, write});
  ++m_unchanged;
}

void CUpdateTransaction::ApplyTouchUps() {
  for (const TouchUp& t : m_touchUps) {
    const std::wstring target = ForCall(m_installDir + t.relative);
    {
      UniqueHandle file(::CreateFileW(target.c_str(), FILE_WRITE_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
      if (file) ::SetFileTime(file.Get(), &t.creation, &t.access, &t.write);
    }
    // As a written file would have them: the item's read-only, hidden and
    // system bits, the others kept.
    const DWORD now = ::GetFileAttributesW(target.c_str());
    if (now == INVALID_FILE_ATTRIBUTES || (now & kGuardedAttributes) == (t.attributes & kGuardedAttributes)) continue;
    const DWORD wanted = (now & ~kGuardedAttributes) | (t.attributes & kGuardedAttributes);
    ::SetFileAttributesW(target.c_str(), wanted ? wanted : FILE_ATTRIBUTE_NORMAL);
  }
}

void CUpdateTransaction::FinishFile(const FileSlot& slot, CStagedFile& staged, DWORD attributes,
                                    const FILETIME& creation, const FILETIME& access, const FILETIME& write) {
  ::SetFileTime(staged.Handle(), &creation, &access, &write);
  CommitEntry entry;
  entry.relative = slot.relative;
  entry.folder = slot.folder;
  entry.number = staged.Number();
  entry.targetMissing = slot.targetMissing;
  entry.order = slot.order;
  // Flushed (where the volume cannot be) and closed by the closer; a failure
  // there shows when the staged files are made durable.
  m_closer.Push({staged.ReleaseHandle(), staged.Path(), slot.relative, attributes, !m_volume});
  m_entries.push_back(entry);
  staged.Keep();
}

bool CUpdateTransaction::Flush() {
  const ULONGLONG start = ::GetTickCount64();
  DWORD error = ERROR_SUCCESS;
  std::wstring failedName;
  if (!m_closer.Drain(error, failedName)) {
    m_events.Note({UpdateEventKind::FlushFailed, failedName, 0, error});
    return Fail(error, failedName);
  }
  if (!m_volume) {
    // Each file was flushed before it was closed: what is left to wait for.
    m_events.Note({UpdateEventKind::Flushed, L"", 0, 0, ::GetTickCount64() - start});
    return true;
  }
  if (::FlushFileBuffers(m_volume.Get())) {
    m_events.Note({UpdateEventKind::Flushed, L"", 1, 0, ::GetTickCount64() - start});
    return true;
  }
  // The volume refused after all: each staged file, opened again.
  for (const CommitEntry& entry : m_entries) {
    UniqueHandle file(::CreateFileW(ForCall(entry.WorkFile(WorkFileKind::Staged)).c_str(), GENERIC_WRITE, 0, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file || !::FlushFileBuffers(file.Get())) {
      error = ::GetLastError();
      m_events.Note({UpdateEventKind::FlushFailed, entry.relative, 0, error});
      return Fail(error, entry.relative);
    }
  }
  m_events.Note({UpdateEventKind::Flushed, L"", 0, 0, ::GetTickCount64() - start});
  return true;
}

bool CUpdateTransaction::Commit(const std::wstring& lastRelative) {
  // The main program goes last: until every other file is in place, the old
  // program stays, and whatever fails before it leaves it alone.
  const std::wstring last = Normalised(lastRelative);
  DropEarlierOfSameTarget();
  std::stable_partition(m_entries.begin(), m_entries.end(),
                        [&](const CommitEntry& e) { return !IsSamePathNoCase(e.relative, last); });

  std::vector<JournalEntry> journal;
  journal.reserve(m_entries.size());
  for (const CommitEntry& entry : m_entries) journal.push_back({entry.number, entry.relative});
  DWORD error = ERROR_SUCCESS;
  if (!WriteFileDurably(m_installDir + kJournalFileName, FormatJournal(journal), error)) {
    Abandon();
    return Fail(error, kJournalFileName);
  }
  m_events.Note({UpdateEventKind::CommitStarted, L"", 0, 0, m_entries.size()});

  if (!CommitAll()) {
    const DWORD commitError = m_error;
    const std::wstring failedName = m_failedName;
    m_events.Note({UpdateEventKind::CommitFailed, failedName, 0, commitError});
    UndoAll();
    m_error = commitError;
    m_failedName = failedName;
    return false;
  }

  // Unchanged files get the item's times and attributes now: a run killed
  // before this leaves the package, and the next run does it again.
  ApplyTouchUps();
  // The moves on the disk before the journal goes: a journal that outlives
  // them only makes the next run find every file in place already.
  if (m_volume) ::FlushFileBuffers(m_volume.Get());
  DeleteOrSchedule(m_installDir + kJournalFileName, error);
  WriteFileDurably(m_installDir + kStagingFileName, kCommittedHeader, error);
  m_committed = true;
  m_events.Note({UpdateEventKind::Committed, L"", static_cast<DWORD>(m_unchanged), 0, m_entries.size()});
  return true;
}

void CUpdateTransaction::DropEarlierOfSameTarget() {
  std::stable_sort(m_entries.begin(), m_entries.end(),
                   [](const CommitEntry& a, const CommitEntry& b) { return a.order < b.order; });
  std::set<std::wstring> later;
  std::vector<CommitEntry> kept;
  kept.reserve(m_entries.size());
  for (auto it = m_entries.rbegin(); it != m_entries.rend(); ++it) {
    if (later.insert(UpperCase(it->relative)).second) {
      kept.push_back(std::move(*it));
    } else {
      DeleteStaged(*it);
    }
  }
  std::reverse(kept.begin(), kept.end());
  m_entries.swap(kept);
}

bool CUpdateTransaction::CommitAll() {
  if (m_entries.empty()) return true;
  // Every entry but the last on two threads, then the last alone.
  CSerialEvents events(m_events);
  CParallelMoves moves(m_entries, m_entries.size() - 1, events, m_wait);
  moves.Run(kCommitHelpers);
  DWORD error = ERROR_SUCCESS;
  std::wstring failedName;
  if (!moves.Succeeded(error, failedName)) return Fail(error, failedName);
  CommitEntry& last = m_entries.back();
  if (!RunSteps(last, CommitState::Done, StepForward, m_events, m_wait, error)) return Fail(error, last.relative);
  m_events.Note({UpdateEventKind::FileMoved, last.relative, moves.Moved() + 1});
  return true;
}

void CUpdateTransaction::UndoAll() {
  // Every entry that was begun, whichever thread began it; a step that
  // failed may have left its entry half way.
  bool whole = true;
  size_t undone = 0;
  for (size_t i = m_entries.size(); i-- > 0;) {
    CommitEntry& entry = m_entries[i];
    if (entry.state == CommitState::NotStarted) continue;
    ++undone;
    DWORD error = ERROR_SUCCESS;
    if (!RunSteps(entry, CommitState::NotStarted, StepBackWithEvents, m_events, m_wait, error)) {
      // The journal stays: the next run finishes what this one could not.
      m_events.Note({UpdateEventKind::RecoveryFailed, entry.relative, 0, error});
      whole = false;
    }
  }
  if (!whole) {
    // Everything stays as it is, journal and notes included.
    m_begun = false;
    return;
  }
  DWORD error = ERROR_SUCCESS;
  DeleteOrSchedule(m_installDir + kJournalFileName, error);
  m_events.Note({UpdateEventKind::CommitUndone, L"", 0, 0, undone});
  Abandon();
}

void CUpdateTransaction::Finish() {
  for (const CommitEntry& entry : m_entries) DeleteOldFiles(entry, m_events);
  DWORD error = ERROR_SUCCESS;
  DeleteOrSchedule(m_installDir + kStagingFileName, error);
  m_begun = false;
}

void CUpdateTransaction::Abandon() {
  // Every staged file closed before it is deleted.
  DWORD error = ERROR_SUCCESS;
  std::wstring failedName;
  m_closer.Drain(error, failedName);
  for (const CommitEntry& entry : m_entries) DeleteStaged(entry);
  const size_t removed = m_entries.size();
  m_entries.clear();
  RemoveFoldersIfEmpty(m_installDir, m_madeFolders);
  m_madeFolders.clear();
  m_knownFolders.clear();
  if (m_begun) {
    DeleteOrSchedule(m_installDir + kStagingFileName, error);
    m_events.Note({UpdateEventKind::StagingUndone, L"", 0, 0, removed});
  }
  m_begun = false;
}

bool ReplaceWithCopy(const std::wstring& source, const std::wstring& target, IUpdateEvents& events,
                     const InUseWait& wait, DWORD& error) {
  CommitEntry entry;
  const size_t nameStart = target.find_last_of(L"\\/") + 1;
  entry.folder = target.substr(0, nameStart);
  entry.relative = target.substr(nameStart);
  // A number whose staged name nobody holds.
  for (int attempt = 0; attempt < 64; ++attempt) {
    entry.number = NextWorkFileNumber();
    if (::CopyFileW(ForCall(source).c_str(), ForCall(entry.WorkFile(WorkFileKind::Staged)).c_str(), TRUE)) break;
    error = ::GetLastError();
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) return false;
    entry.number = 0;
  }
  if (entry.number == 0) return false;
  if (!RunSteps(entry, CommitState::Done, StepForward, events, wait, error)) {
    DWORD ignored = ERROR_SUCCESS;
    RunSteps(entry, CommitState::NotStarted, StepBackWithEvents, events, wait, ignored);
    DeleteStaged(entry);
    return false;
  }
  DeleteOldFiles(entry, events);
  return true;
}

bool IsUpdateInterrupted(const std::wstring& installDir) {
  const std::wstring folder = FolderPath(installDir);
  return Exists(folder + kJournalFileName) || Exists(folder + kStagingFileName);
}

RecoveryResult RecoverInterruptedUpdate(const std::wstring& installDirIn, IUpdateEvents& events, const InUseWait& wait,
                                        DWORD& error, std::wstring& failedName) {
  const std::wstring installDir = FolderPath(installDirIn);
  const std::wstring journalPath = installDir + kJournalFileName, notesPath = installDir + kStagingFileName;
  const bool hasJournal = Exists(journalPath), hasNotes = Exists(notesPath);
  if (!hasJournal && !hasNotes) return RecoveryResult::NothingToDo;
  error = ERROR_SUCCESS;

  RecoveryResult result = RecoveryResult::Cleaned;
  if (hasJournal) {
    std::string text;
    std::vector<JournalEntry> journal;
    if (!ReadSmallFile(journalPath, kLargestNotes, text) || !ParseJournal(text, journal)) {
      // Never written by a run of ours, or damaged: nothing can be said of
      // the files, so nothing is touched.
      error = ERROR_INVALID_DATA;
      failedName = kJournalFileName;
      events.Note({UpdateEventKind::RecoveryFailed, failedName, 0, error});
      return RecoveryResult::Failed;
    }
    std::vector<CommitEntry> entries(journal.size());
    for (size_t i = 0; i < journal.size(); ++i) {
      entries[i].relative = journal[i].relative;
      entries[i].folder = installDir + journal[i].relative.substr(0, journal[i].relative.find_last_of(L'\\') + 1);
      entries[i].number = journal[i].number;
      entries[i].state = StateOnDisk(entries[i]);
    }
    // Finished where possible: every staged file was on the disk before the
    // journal was written.
    size_t done = 0;
    ULONGLONG moved = 0;
    for (; done < entries.size(); ++done) {
      const bool wasDone = entries[done].state == CommitState::Done;
      if (!RunSteps(entries[done], CommitState::Done, StepForward, events, wait, error)) break;
      if (!wasDone) ++moved;
    }
    if (done == entries.size()) {
      FlushVolumeOf(installDir);
      events.Note({UpdateEventKind::RecoveryFinished, L"", 0, 0, moved});
      result = RecoveryResult::Finished;
    } else {
      failedName = entries[done].relative;
      const DWORD forwardError = error;
      for (size_t i = done + 1; i-- > 0;) {
        if (!RunSteps(entries[i], CommitState::NotStarted, StepBackWithEvents, events, wait, error)) {
          failedName = entries[i].relative;
          events.Note({UpdateEventKind::RecoveryFailed, failedName, 0, error});
          return RecoveryResult::Failed;
        }
      }
      for (const CommitEntry& entry : entries) DeleteStaged(entry);
      error = forwardError;
      events.Note({UpdateEventKind::RecoveryUndone, L"", 0, 0, done + 1});
      result = RecoveryResult::Undone;
    }
    DeleteOrSchedule(journalPath, error);
    error = ERROR_SUCCESS;
  }

  // Staged files of a run that never reached its commit, old files of one
  // that did.
  ULONGLONG removed = 0;
  RemoveWorkFiles(installDir, removed);
  if (removed > 0) events.Note({UpdateEventKind::LeftoversRemoved, L"", 0, 0, removed});
  // The folders a run made belong to no version unless its commit went
  // through.
  std::string notes;
  if (result != RecoveryResult::Finished && ReadSmallFile(notesPath, kLargestNotes, notes) &&
      notes.compare(0, sizeof(kStagingHeader) - 1, kStagingHeader) == 0)
    RemoveFoldersIfEmpty(installDir, FoldersInNotes(notes));
  DWORD ignored = ERROR_SUCCESS;
  DeleteOrSchedule(notesPath, ignored);
  return result;
}
