// What happens during an update, as plain records: the window shows some of
// them, the log writes them down, and a test can stop the update at any one.
// What the transaction reports comes in its own records (TransactionEvents.h).
#pragma once

#include <windows.h>

#include <string>

#include "transaction/Failure.h"

enum class UpdateEventKind {
  // The main program.
  NotifySent,          // number: ms the handler took
  NotifyTimedOut,      // number: ms waited for the handler
  NotifyNotSent,       // error: why (no window of that handle)
  MainProgramEnded,    // number: ms waited for its process, from the notify
  MainProgramRunning,  // number: ms waited; it still runs at the bound
  // The backup of the main program.
  BackupMade,     // name: the main program was replaced, and the backup is the one it replaced
  BackupNotMade,  // name, error: a folder has its name
  // The package.
  PackageOpened,        // number: bytes; code: items
  PackageUnreadable,    // error
  PackageNotSigned,     // code: the signature check's result (SignatureCheck); error
  PackageAccepted,      // code: 1 when its signature was checked and valid, 0 when this build has no key
  ReleaseAccepted,      // name: the package's version ("" without a record); detail: the installed one ("" unknown)
  ReleaseRefused,       // code: the verdict (ReleaseVerdict); name, detail: the two versions
  DroppedFileKept,      // name: a file the new version drops, kept since it changed after it was installed
  PatchSourceChanged,   // name: a file a delta patches, not as the patch's source was
  PatchKindUnknown,     // name: a file a delta patches; detail: its patch's kind, which this updater does not apply
  UnrecordedFileKept,   // name: a file no release names (the user's), left as it is
  UnrecordedFilesMore,  // number: how many more such files there are than were named
  // Staging.
  ItemStaged,     // code: index; name
  ItemUnchanged,  // code: index; name: the target holds the item's data already
  ItemFailed,     // name; code: the reader's result (or PKG_E_CREATE); error
  // The outcome.
  UpdateFailed,  // failure: the step, the file and Windows' error
  PackageDeleted,
  PackageKept,     // error
  MainExeMissing,  // name
};

struct UpdateEvent {
  UpdateEventKind kind;
  std::wstring name{};
  DWORD code = 0;
  DWORD error = 0;
  ULONGLONG number = 0;
  Failure failure{};
  std::wstring detail{};
};

// Where the update reports what it does. Called on the thread that does it.
class IUpdateEvents {
 public:
  virtual void Note(const UpdateEvent& event) = 0;

 protected:
  ~IUpdateEvents() = default;
};
