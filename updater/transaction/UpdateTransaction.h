// What the file system sees of an update, all or nothing: a list of items
// (Item.h), each able to make its change, undo it and read back how far it
// got, and one journal (Journal.h) that names them all first. Every file of
// the package is staged beside its target and made durable; then one commit
// runs the items forward in order, or undoes them in reverse, and the journal
// says which way it goes before the first step that way. A run killed, or a
// machine that loses its power, at any moment is finished or undone by the
// next run from the journal and the disk alone (Recovery.h). At every moment
// each target is its old file whole or its new file whole, and the install
// folder ends as the old version or the new one.
//
// The install folder is the one the caller holds open for the run: the
// transaction takes its handle and its final path, and reaches every folder
// below it from its parent's handle (Folders.h).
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
#include "transaction/FolderItems.h"
#include "transaction/Folders.h"
#include "transaction/Item.h"
#include "transaction/Journal.h"
#include "transaction/RecoveryStart.h"
#include "transaction/TouchUp.h"
#include "transaction/TransactionEvents.h"

struct TransactionOptions {
  InUseWait wait;
  // The program the recovery start names while a commit is under way (the
  // updater, by the install folder's final path); none when empty.
  std::wstring recoveryProgram;
};

// One file of the package, from the package to its target: made by
// AddFile on the staging thread, written by whichever thread the caller
// hands it to (CreateStaged, then FinishStaged) or found unchanged, and
// committed as its change.
struct StagedFile {
  enum class Status { Pending, Written, Unchanged, Superseded };

  explicit StagedFile(CFileChange c) : change(std::move(c)) {}

  CFileChange change;
  FileFacts facts;
  // Nothing can be at the target: it lies in a folder this run makes. Set
  // on the staging thread before the file is handed out, and never after.
  bool knownMissing = false;
  Status status = Status::Pending;
  FILE_BASIC_INFO found = {};  // the target's, when unchanged
};

// What a file item's target is: the item's data already (size bytes whose
// digest is the item's, read through buffer, its access time left as it
// was; found then has its attributes and times), missing, or anything else,
// which includes a target that cannot be read, a folder, and a file with
// another name. Any thread.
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

  // Takes the install folder (held by the caller; rootPath its final path)
  // and creates the journal there: from here to the end no other run can
  // work in the folder. Then the work files earlier runs left in the
  // install folder for Windows to delete are removed.
  bool Begin(HANDLE root, const std::wstring& rootPath);
  // A folder of the package, and the folders on its way: those that are
  // there are opened, each never through a link; the others are made by
  // WriteStaging (or at once, after it).
  bool AddFolder(const std::wstring& relative);
  // A file of the package, in its folder as for AddFolder. The record stays
  // the transaction's; its change is located once its folder is open.
  bool AddFile(const std::wstring& relative, const FileFacts& facts, StagedFile*& file);
  // Everything added so far written down in the journal, and the journal on
  // the disk; then the folders made. A file or folder added after this is
  // written down (and on the disk) on its own, before it is made.
  bool WriteStaging();
  // Compares the target with an item's data (see TargetCheck). Any thread.
  TargetCheck CheckTarget(const StagedFile& file, const ContentDigest& digest, BYTE* buffer, DWORD bufferSize,
                          FILE_BASIC_INFO& found);
  // The target mapped read-only into view, when it is a file of size bytes
  // with no other name (Holds; an empty file gives no view). What the view
  // shows may change with the file while it is mapped. Any thread.
  TargetCheck MapTarget(const StagedFile& file, ULONGLONG size, UniqueMappedView& view);
  // The staged file, made and open for writing its data. Any thread.
  DWORD CreateStaged(StagedFile& file, UniqueHandle& data, Failure& failure);
  // Its data written: its times and attributes set, flushed where each file
  // is, its number taken, closed. Any thread.
  DWORD FinishStaged(StagedFile& file, UniqueHandle& data, Failure& failure);
  // The target holds the item's data already: nothing is staged, and its
  // times and attributes, where they differ from the item's, are set in the
  // commit. Any thread.
  void KeepUnchanged(StagedFile& file, const FILE_BASIC_INFO& found);
  // The new backup of the main program: a copy of the main program as it is
  // now, staged for the backup's name. Only where the main program's new
  // file was staged (a backup changes only when the program does), and
  // only of a main program with no other name. False on a failure; made
  // tells whether a backup was staged.
  bool AddBackup(const std::wstring& mainRelative, const std::wstring& backupRelative, bool& made);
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
  // and nothing staged is left. If the undo cannot finish, or the journal
  // cannot say which way the commit goes, Unfinished() says so and the
  // journal stays for the next run.
  bool Commit(const std::wstring& lastRelative);
  bool Unfinished() const { return m_unfinished; }
  // Before a commit: the staged files are deleted, the folders this run made
  // removed, the journal deleted.
  void Abandon();

 private:
  bool Fail(Step step, DWORD error, const std::wstring& file);
  DWORD Write(const std::string& record);
  void DeleteJournal();
  ItemContext Context();
  bool OpenOrPlanFolder(const std::wstring& folder);
  bool MakeFolders(size_t from);
  void LocateFiles(size_t from);
  bool Undo(std::vector<CItem*>& plan);
  std::wstring Normalised(const std::wstring& relative) const;

  IFileSystem& m_fs;
  ITransactionEvents& m_events;
  TransactionOptions m_options;
  Failure m_failure;
  CFolders m_folders;
  std::wstring m_rootPath;
  std::vector<std::wstring> m_madeFolders;  // in the order made (or to be made)
  std::set<std::wstring> m_plannedFolders;  // in upper case: to be made, or made
  size_t m_foldersWritten = 0;              // of m_madeFolders, written down
  std::deque<StagedFile> m_files;           // a deque: records stay where they are while others are added
  size_t m_filesWritten = 0;                // of m_files, written down
  bool m_stagingWritten = false;
  std::vector<CFileChange> m_drops;
  std::vector<std::wstring> m_emptiedFolders;
  std::set<std::wstring> m_packageFolders;  // in upper case
  UniqueHandle m_journal;
  SRWLOCK m_journalLock = SRWLOCK_INIT;  // one writer at a time, whichever thread
  UniqueHandle m_volume;                 // open for flushing, where the volume can be flushed at all
  std::unique_ptr<CRecoveryStart> m_recoveryStart;
  bool m_stableIds = false;
  bool m_begun = false;
  bool m_committed = false;
  bool m_unfinished = false;
};

// Compares the file name in folder with digest (see TargetCheck).
TargetCheck CompareContent(IFileSystem& fs, HANDLE folder, const std::wstring& name, const ContentDigest& digest,
                           BYTE* buffer, DWORD bufferSize, FILE_BASIC_INFO& found);

// Removes the work files that earlier runs left in the install folder
// (context.root), by their handles; one still in use is left to Windows'
// delete at its next start, whether or not the run that left it lived to ask
// for that. Only while the caller holds the journal, so that no other run's
// files are among them. How many were deleted.
size_t RemoveLeftovers(const ItemContext& context);
