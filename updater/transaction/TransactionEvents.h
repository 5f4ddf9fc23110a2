// What the transaction reports while it works: the job shows some of it and
// writes the rest to the log.
#pragma once

#include <windows.h>

#include <string>

#include "transaction/Failure.h"

enum class TransactionEventKind {
  // Staging and the commit.
  Flushed,           // number: ms; code: 1 when the whole volume was flushed, 0 file by file
  CommitStarted,     // number: files in the plan; the plan is on the disk
  FileWaiting,       // name, error: in use, tried again after a pause
  RenamedAway,       // name: could not be replaced in place, so it was renamed away first
  FileMoved,         // name; number: how many so far
  FileSetAside,      // name: a file the new version drops, renamed away
  DropKept,          // name: a file the new version drops, kept: changed since it was found as installed
  FolderRemoved,     // name: a folder of the old version, left empty
  FolderKept,        // name, error: a folder of the old version that still holds something
  CommitFailed,      // failure
  CommitUndone,      // number: files put back; the old version is in place
  UndoFailed,        // failure: the journal stays for the next run
  Committed,         // number: files moved; code: unchanged files left as they were
  StagingUndone,     // number: staged files removed
  BackupSkipped,     // name: the backup; number: the main program's names (it has others)
  LeftoversRemoved,  // number: work files of earlier runs removed from the install folder
  // Afterwards.
  OldFileScheduled,   // name: in use, deleted when Windows next starts
  OldFileNotDeleted,  // name, error
  // A run that was killed.
  RecoveryCleaned,     // number: staged files removed of a run killed before its commit
  RecoveryFinished,    // number: files moved to finish its commit
  RecoveryUndone,      // number: files put back, since its commit could not be finished
  RecoveryUnfinished,  // failure: neither; the journal stays for the next attempt
  RecoveryBusy,        // failure: another run holds the journal and works in the folder now
  JournalNotOurs,      // failure: a journal this program did not write, or one that leads through a link
  JournalCut,          // code: 1 a torn last line, 2 a hole where a lost power left zeros
  // The recovery that Windows starts at the next logon while a commit runs.
  RecoveryStartRegistered,     // name: the command
  RecoveryStartNotRegistered,  // error
  RecoveryStartRemoved,
};

struct TransactionEvent {
  TransactionEventKind kind;
  std::wstring name{};
  DWORD error = ERROR_SUCCESS;
  ULONGLONG number = 0;
  DWORD code = 0;
  Failure failure{};
};

class ITransactionEvents {
 public:
  // Called on the thread that does the work.
  virtual void Note(const TransactionEvent& event) = 0;

 protected:
  ~ITransactionEvents() = default;
};
