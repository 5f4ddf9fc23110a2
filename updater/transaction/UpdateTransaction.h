// What the file system sees of an update: every file staged beside its
// target, made durable, then moved into place in one commit that is written
// down first, undone when a step fails, and finished by the next run when
// this one is killed. At every moment each target is its old file whole or
// its new file whole.
#pragma once

#include <windows.h>

#include <deque>
#include <memory>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "UpdateEvents.h"
#include "base/FileSteps.h"
#include "transaction/Journal.h"

// How a file that another process holds is waited for: tried again after a
// pause that doubles each time, until about budgetMs have passed.
struct InUseWait {
  DWORD budgetMs = 20000;
  DWORD firstPauseMs = 100;
  DWORD longestPauseMs = 3200;
};

// Where one target stands in the commit. Each step changes one name on the
// disk, and the state can be read back from which of the target's work files
// exist (see base/FileSteps.h): the staged file (S), a hard link of the old
// file (A), the old file renamed away (A2).
enum class CommitState {
  NotStarted,  // S; the target is the old file, or absent
  Linked,      // S and A; the target is the old file, A a second name of it
  Away,        // S and A2; the target's name is free
  Done,        // no S; the target is the new file, the old one (if any) is A or A2
};

struct CommitEntry {
  std::wstring relative;  // the target under the install folder, backslashes
  std::wstring folder;    // the target's folder, full, ending in a backslash
  DWORD number = 0;       // of its work files
  CommitState state = CommitState::NotStarted;
  bool targetMissing = false;  // when staged: its name is tried first as a new file's
  size_t order = 0;            // its item's place in the package

  std::wstring Target() const;
  std::wstring WorkFile(WorkFileKind kind) const;
};

// A file item's place in the install folder, as CUpdateTransaction::PrepareFile
// gives it on the staging thread. Checking its target and writing its staged
// file (CStagedFile::Create in folder) may then happen on any thread; what came
// of it goes back to the transaction on the staging thread, through
// KeepUnchanged or FinishFile.
struct FileSlot {
  std::wstring relative;       // the target under the install folder, backslashes
  std::wstring folder;         // the target's folder, full, ending in a backslash
  bool targetMissing = false;  // in a folder this run made, or found missing when checked
  size_t order = 0;            // of its PrepareFile in the run: the items' order

  std::wstring Target() const;
};

// What a file item's target is: the item's data already (size bytes whose
// CRC-32 is crc, read from the disk through buffer, its access time left as
// it was; found then has its attributes and times), missing, or anything
// else, which includes a target that cannot be read, a folder and a link.
// Any thread.
enum class TargetCheck { Holds, Missing, Differs };
constexpr DWORD kCompareBufferSize = 64 * 1024;
TargetCheck CheckTarget(const FileSlot& slot, ULONGLONG size, DWORD crc, BYTE* buffer, DWORD bufferSize,
                        FILE_BASIC_INFO& found);

// Closes staged files off the thread that writes them: their flush (where
// each file is flushed) and their close, where a virus scanner does its work,
// never hold up the next item. A few threads at once, so that the disk can
// take several flushes together; a bounded queue, so that memory stays flat.
class CFileCloser {
 public:
  struct Pending {
    HANDLE file;            // closed by the closer
    std::wstring path;      // the staged file
    std::wstring relative;  // its target, for a failure
    DWORD attributes;       // given once it is closed
    bool flush;
  };

  CFileCloser() = default;
  ~CFileCloser();
  CFileCloser(const CFileCloser&) = delete;
  CFileCloser& operator=(const CFileCloser&) = delete;

  // Queues a file; waits while the queue is full.
  void Push(Pending pending);
  // Waits until every queued file is closed. False with the first failure's
  // Windows error and target.
  bool Drain(DWORD& error, std::wstring& failedName);

 private:
  static constexpr size_t kThreads = 4;
  static constexpr size_t kCapacity = 64;

  static DWORD WINAPI ThreadProc(LPVOID closer);
  void Run();

  // Windows' own lock and condition: waits that need no call into the
  // system while nobody waits (Wine's runtime mutexes would ask its server
  // for every hand-over).
  SRWLOCK m_lock = SRWLOCK_INIT;
  CONDITION_VARIABLE m_changed = CONDITION_VARIABLE_INIT;
  std::deque<Pending> m_queue;
  size_t m_busy = 0;
  bool m_stop = false;
  DWORD m_error = ERROR_SUCCESS;
  std::wstring m_failedName;
  std::vector<UniqueHandle> m_threads;
};

// Whether a Windows error is one of a file that another process holds for
// now: such a file is waited for.
bool IsInUseError(DWORD error);

class CUpdateTransaction {
 public:
  CUpdateTransaction(const std::wstring& installDir, IUpdateEvents& events, const InUseWait& wait = InUseWait());
  // Anything staged and not committed is removed.
  ~CUpdateTransaction();
  CUpdateTransaction(const CUpdateTransaction&) = delete;
  CUpdateTransaction& operator=(const CUpdateTransaction&) = delete;

  // Why the last step failed: the Windows error, and the file or folder
  // (relative to the install folder) it concerns.
  DWORD Error() const { return m_error; }
  const std::wstring& FailedName() const { return m_failedName; }

  // ---- Staging: nothing appears under a final name.

  // Notes in the install folder that a run is under way, so that a run
  // killed from here on is cleaned up by the next.
  bool Begin();
  // A folder item. Each folder on a target's way is looked at once per run:
  // made when missing (and removed again if the update is abandoned), and
  // refused when it is a junction or a link (Windows would follow it out of
  // the install folder) or a file.
  bool AddFolder(const std::wstring& relative);
  // A file item: the folders on its way are looked at as for AddFolder.
  // False with Error() set when one is refused. A target in a folder this
  // run made is known to be missing: it is not looked for.
  bool PrepareFile(const std::wstring& relative, FileSlot& slot);
  // The slot's target holds the item's data already (see CheckTarget):
  // nothing is staged or moved for it, and its times and attributes, where
  // they differ from the item's, are set during the commit.
  void KeepUnchanged(const FileSlot& slot, const FILE_BASIC_INFO& found, DWORD attributes, const FILETIME& creation,
                     const FILETIME& access, const FILETIME& write);
  size_t UnchangedCount() const { return m_unchanged; }
  // The slot's staged file is complete: it gets the item's times and
  // attributes, and the transaction takes it over. Files may be finished in
  // any order; the commit takes them in the order they were prepared.
  void FinishFile(const FileSlot& slot, CStagedFile& staged, DWORD attributes, const FILETIME& creation,
                  const FILETIME& access, const FILETIME& write);
  size_t StagedCount() const { return m_entries.size(); }

  // ---- Durable, then in place.

  // The staged files' data on the disk: the volume flushed once, or each
  // staged file before it was closed where the volume cannot be flushed.
  bool Flush();
  // Writes the journal, then moves every staged file into place, the target
  // named last after all the others. A target that is held open is waited
  // for. If a step fails all the same, every step done is undone: the install
  // folder is as it was, and nothing staged is left.
  bool Commit(const std::wstring& lastRelative);
  // After a commit: the old files are deleted (those still in use when
  // Windows next starts) and the run's notes removed.
  void Finish();
  // Before a commit: the staged files are deleted and the folders this run
  // made removed.
  void Abandon();

 private:
  struct TouchUp {
    std::wstring relative;
    DWORD attributes;
    FILETIME creation, access, write;
  };

  bool Fail(DWORD error, const std::wstring& name);
  void ApplyTouchUps();
  bool EnsureFolders(const std::wstring& relativeFolder);
  // The staged files in the items' order; of two for one target, which a
  // package may name twice, the later is the one that counts, as if the
  // files were written one after the other.
  void DropEarlierOfSameTarget();
  bool CommitAll();
  void UndoAll();
  void RemoveMadeFolders();
  void NoteStagingDone();

  // Threads that move files besides the committing one.
  static constexpr size_t kCommitHelpers = 1;

  std::wstring m_installDir;  // ends in a backslash
  IUpdateEvents& m_events;
  InUseWait m_wait;
  DWORD m_error = ERROR_SUCCESS;
  std::wstring m_failedName;

  std::map<std::wstring, bool> m_knownFolders;  // upper case: whether this run made it
  std::vector<std::wstring> m_madeFolders;
  std::vector<CommitEntry> m_entries;
  std::vector<TouchUp> m_touchUps;  // unchanged files whose times or attributes differ
  size_t m_unchanged = 0;
  size_t m_prepared = 0;  // files prepared: the next one's order
  UniqueHandle m_volume;  // open for flushing, when the volume can be flushed at all
  CFileCloser m_closer;
  bool m_begun = false;
  bool m_committed = false;
};

// Replaces target by a copy of source (the backup of the main program):
// copied beside it first, then moved over it as a commit moves a file, so
// that a target that is read-only or still running is replaced all the same
// and is never missing.
bool ReplaceWithCopy(const std::wstring& source, const std::wstring& target, IUpdateEvents& events,
                     const InUseWait& wait, DWORD& error);

// Whether a run was killed before it had finished: its notes or its journal
// are still in the install folder.
bool IsUpdateInterrupted(const std::wstring& installDir);

// What a run that was killed left in the install folder, finished before
// anything else happens.
enum class RecoveryResult {
  NothingToDo,  // no run was interrupted
  Cleaned,      // it was killed before its commit: what it staged is gone
  Finished,     // it was killed in its commit, which is now complete
  Undone,       // its commit could not be finished and is undone
  Failed,       // neither: the journal stays for the next attempt
};
RecoveryResult RecoverInterruptedUpdate(const std::wstring& installDir, IUpdateEvents& events, const InUseWait& wait,
                                        DWORD& error, std::wstring& failedName);
