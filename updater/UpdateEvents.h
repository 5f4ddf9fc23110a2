// What happens during an update, as plain records: the window shows some of
// them, the log writes them down, and a test can stop the update at any one.
#pragma once

#include <windows.h>

#include <string>

enum class UpdateEventKind {
  // The main program.
  NotifySent,          // number: ms the handler took
  NotifyTimedOut,      // number: ms waited for the handler
  NotifyNotSent,       // error: why (no window of that handle)
  MainProgramEnded,    // number: ms waited for its process, from the notify
  MainProgramRunning,  // number: ms waited; it still runs at the bound
  // What a killed run left.
  RecoveryFinished,  // number: files moved into place to finish its commit
  RecoveryUndone,    // number: files put back, since its commit could not be finished
  RecoveryFailed,    // name, error: a file that could be neither finished nor put back
  LeftoversRemoved,  // number: staged and set-aside files deleted
  // The backup of the main program.
  BackupMade,
  BackupFailed,  // error
  // The package.
  PackageOpened,      // number: bytes; code: items
  PackageUnreadable,  // error
  PackageNotSigned,   // code: the signature check's result (SignatureCheck); error
  PackageAccepted,    // code: 1 when its signature was checked and valid, 0 when this build has no key
  // Staging.
  ItemStaged,     // code: index; name
  ItemUnchanged,  // code: index; name: the target holds the item's data already
  ItemFailed,     // name; code: the reader's result (or PKG_E_CREATE); error
  StagingUndone,  // number: staged files removed
  // Durable, then in place.
  Flushed,        // number: ms; code: 1 when the whole volume was flushed, 0 file by file
  FlushFailed,    // error
  CommitStarted,  // number: files to move into place; the journal is on the disk
  FileWaiting,    // name; error: in use, tried again after a pause
  FileMoved,      // code: 1-based count; name
  FileInUse,      // name: renamed away, since it could not be replaced (running, loaded, read-only)
  CommitFailed,   // name, error
  CommitUndone,   // number: files put back
  Committed,      // number: files moved into place; code: files left as they were; the commit is on the disk
  // Afterwards.
  OldFileScheduled,   // name: in use, deleted when Windows next starts
  OldFileNotDeleted,  // name, error
  PackageDeleted,
  PackageKept,     // error
  MainExeMissing,  // name
};

struct UpdateEvent {
  UpdateEventKind kind;
  std::wstring name;
  DWORD code = 0;
  DWORD error = 0;
  ULONGLONG number = 0;
};

// Where the update reports what it does. Called on the thread that does it.
class IUpdateEvents {
 public:
  virtual void Note(const UpdateEvent& event) = 0;

 protected:
  ~IUpdateEvents() = default;
};
