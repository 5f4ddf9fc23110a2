// What the file system sees of an update, all or nothing. Every file of the
// package is staged beside its target and made durable; then one commit
// moves them all into place, as a list of changes that each can make and
// undo its own (CFileChange), run forward in order and undone in reverse.
// A journal names everything first, and says which way the commit goes, so
// that a run killed at any moment is finished or undone by the next one from
// the disk alone. At every moment each target is its old file whole or its
// new file whole, and the install folder ends as the old version or the new
// one.
#pragma once

#include <windows.h>

#include <deque>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/Handles.h"
#include "transaction/Failure.h"
#include "transaction/FileChange.h"
#include "transaction/FileSystem.h"
#include "transaction/Folders.h"
#include "transaction/Journal.h"
#include "transaction/TransactionEvents.h"

// How a file that another process holds is waited for: tried again after a
// pause that doubles each time, until about budgetMs have passed. Only ever
// while the target holds a whole file.
struct InUseWait {
  DWORD budgetMs = 20000;
  DWORD firstPauseMs = 100;
  DWORD longestPauseMs = 3200;
};

struct TransactionOptions {
  InUseWait wait;
  // The command Windows runs when an administrator next logs on while a
  // commit is under way (see RecoveryStart.h); none when empty.
  std::wstring recoveryCommand;
};

// What a file of the package gives its staged file: its attributes and times
// (a zero time is left as the system sets it).
struct FileFacts {
  DWORD attributes = 0;
  FILETIME creation = {}, access = {}, write = {};
};

// One file of the package, from the package to its target: made by
// AddFile, written by whichever thread the caller chooses (CreateStaged,
// then FinishStaged) or found unchanged, and committed as its change.
struct StagedFile {
  enum class Status { Pending, Written, Unchanged, Superseded };

  explicit StagedFile(CFileChange c) : change(std::move(c)) {}

  CFileChange change;
  FileFacts facts;
  Status status = Status::Pending;
  FILE_BASIC_INFO found = {};  // the target's, when unchanged
};

// What a file item's target is: the item's data already (size bytes whose
// digest is the item's, read through buffer, its access time left as it
// was; found then has its attributes and times), missing, or anything else,
// which includes a target that cannot be read and a folder. Any thread.
enum class TargetCheck { Holds, Missing, Differs };
constexpr DWORD kCompareBufferSize = 64 * 1024;

// What a file's data is known by: its SHA-256 (64 lowercase hex digits),
// where a release record gives one, else the CRC-32 of its zip entry.
struct ContentDigest {
  ULONGLONG size = 0;
  std::string sha256;  // empty: the CRC-32 counts
  DWORD crc = 0;
};

// What a file that the new version drops is found to be.
enum class DropCheck {
  Dropped,  // as installed: taken away in the commit
  Changed,  // changed since it was installed (the user's now): it stays
  Missing,  // not there
};

class CUpdateTransaction {
 public:
  CUpdateTransaction(IFileSystem& fs, ITransactionEvents& events, TransactionOptions options = TransactionOptions());
  // Anything staged and not committed is removed, unless an undo could not
  // finish: then everything stays for the next run.
  ~CUpdateTransaction();
  CUpdateTransaction(const CUpdateTransaction&) = delete;
  CUpdateTransaction& operator=(const CUpdateTransaction&) = delete;

  // Why the last step failed.
  const Failure& LastFailure() const { return m_failure; }

  // ---- Staging: nothing appears under a final name.

  // Opens the install folder and starts the journal there.
  bool Begin(const std::wstring& installDir);
  // A folder of the package: the folders on its way are opened, each never
  // through a link, and made when missing (written down first).
  bool AddFolder(const std::wstring& relative);
  // A file of the package: its folder as for AddFolder. The record stays the
  // transaction's.
  bool AddFile(const std::wstring& relative, const FileFacts& facts, StagedFile*& file);
  // Whether nothing can be at the target: it lies in a folder this run made.
  bool IsKnownMissing(const StagedFile& file) const;
  // Compares the target with an item's data (see TargetCheck). Any thread.
  TargetCheck CheckTarget(const StagedFile& file, const ContentDigest& digest, BYTE* buffer, DWORD bufferSize,
                          FILE_BASIC_INFO& found);
  // The target mapped read-only into view, when it is a file of size bytes
  // (Holds; an empty file gives no view). What the view shows may change
  // with the file while it is mapped. Any thread.
  TargetCheck MapTarget(const StagedFile& file, ULONGLONG size, UniqueMappedView& view);
  // The staged file, written down in the journal, made and open for writing
  // its data. Any thread.
  DWORD CreateStaged(StagedFile& file, UniqueHandle& data, Failure& failure);
  // Its data written: its times and attributes set, flushed where each file
  // is, closed. Any thread.
  DWORD FinishStaged(StagedFile& file, UniqueHandle& data, Failure& failure);
  // The target holds the item's data already: nothing is staged, and its
  // times and attributes, where they differ from the item's, are set after
  // the commit. Any thread.
  void KeepUnchanged(StagedFile& file, const FILE_BASIC_INFO& found);
  // The new backup of the main program: a copy of the main program as it is
  // now, staged for the backup's name. Only where the main program's new
  // file was staged: a backup changes only when the program does.
  bool AddBackup(const std::wstring& mainRelative, const std::wstring& backupRelative);
  // A file whose content the update makes itself (the installed release
  // record): staged as any other, unless the target holds it already.
  bool AddBytes(const std::wstring& relative, const std::string& bytes);
  // A file that the new version no longer has: taken away in the commit
  // when it is still as installed (digest), put back by an undo, deleted
  // after the commit.
  bool AddDrop(const std::wstring& relative, const ContentDigest& digest, DropCheck& check);
  // A folder of the old version, removed after the commit when it is empty;
  // never a folder of the package (AddFolder).
  void AddFolderToRemoveIfEmpty(const std::wstring& relative);
  size_t StagedCount() const;
  size_t UnchangedCount() const;

  // ---- Durable, then in place.

  // The staged files' data on the disk: the volume flushed once, or each
  // staged file.
  bool Flush();
  // Moves every staged file into place, lastRelative after all others, and
  // deletes the old files. A file in use is waited for. If a step fails all
  // the same, every change is undone: the install folder is the old version
  // and nothing staged is left. If the undo cannot finish, Unfinished() says
  // so and the journal stays for the next run.
  bool Commit(const std::wstring& lastRelative);
  bool Unfinished() const { return m_unfinished; }
  // Before a commit: the staged files are deleted, the folders this run made
  // removed, the journal deleted.
  void Abandon();

 private:
  bool Fail(Step step, DWORD error, const std::wstring& file);
  DWORD Write(const std::string& record, bool flush);
  void DeleteJournal();
  bool Undo(std::vector<CFileChange*>& plan);
  void ApplyTouchUps();
  void RemoveMadeFolders();
  void RemoveEmptiedFolders();
  std::wstring Normalised(const std::wstring& relative) const;

  IFileSystem& m_fs;
  ITransactionEvents& m_events;
  TransactionOptions m_options;
  Failure m_failure;
  CFolders m_folders;
  std::vector<std::wstring> m_madeFolders;
  std::deque<StagedFile> m_files;  // a deque: records stay where they are while others are added
  std::vector<CFileChange> m_drops;
  std::vector<std::wstring> m_emptiedFolders;
  std::set<std::wstring> m_packageFolders;  // in upper case
  UniqueHandle m_journal;
  SRWLOCK m_journalLock = SRWLOCK_INIT;  // staged files are written down from any thread
  UniqueHandle m_volume;                 // open for flushing, where the volume can be flushed at all
  std::wstring m_installDir;
  bool m_begun = false;
  bool m_committed = false;
  bool m_unfinished = false;
};

// Compares the file name in folder with digest (see TargetCheck).
TargetCheck CompareContent(IFileSystem& fs, HANDLE folder, const std::wstring& name, const ContentDigest& digest,
                           BYTE* buffer, DWORD bufferSize, FILE_BASIC_INFO& found);

// What a run that was killed left in the install folder, finished before
// anything else happens.
enum class RecoveryResult {
  NothingToDo,  // no run was interrupted
  Cleaned,      // it was killed before its commit: what it staged is gone
  Finished,     // it was killed in its commit, which is now complete
  Undone,       // its commit could not be finished and is undone: the old version is in place
  Unfinished,   // neither: the journal stays for the next attempt
  NotOurs,      // the journal is not ours, or leads through a link: nothing was touched
};
RecoveryResult RecoverInterruptedUpdate(const std::wstring& installDir, IFileSystem& fs, ITransactionEvents& events,
                                        const InUseWait& wait, Failure& failure);

// Whether a journal is in the install folder: a run was killed before it
// had finished.
bool IsUpdateInterrupted(const std::wstring& installDir);
