// The recovery of a run that was killed, or of a machine that lost its power,
// in the middle of an update: the journal it left (Journal.h) names its
// items (Item.h); each reads its state from the disk, and the commit is
// finished or undone from there. Run before anything else happens in the
// install folder: by every update, by "--recover", and by the recovery
// start Windows runs at the next logon (RecoveryStart.h).
//
// The journal, once read, says nothing on its own that the disk does not
// confirm: which file a target holds is told by the new file's number
// (FileChange.h), and a commit whose new files are not all there any more is
// undone, not finished.
#pragma once

#include <windows.h>

#include <string>

#include "transaction/Failure.h"
#include "transaction/FileSystem.h"
#include "transaction/Item.h"
#include "transaction/TransactionEvents.h"

// What a run that was killed left in the install folder, finished before
// anything else happens.
enum class RecoveryResult {
  NothingToDo,  // no run was interrupted
  Cleaned,      // it was killed before its commit: what it staged is gone
  Finished,     // it was killed in its commit, which is now complete
  Undone,       // its commit could not be finished and is undone: the old version is in place
  Unfinished,   // neither (a file or folder held for the whole wait, a step that failed): the journal stays
  Busy,         // another run holds the journal for the whole wait: it works in the folder now; nothing touched
  NotOurs,      // the journal is not ours, or leads through a link: nothing was touched
};

struct RecoveryOptions {
  InUseWait wait;
  // What the recovery start names while the folder is not whole (the
  // running updater, by the install folder's final path); none when empty.
  std::wstring program;
};

// Recovers the install folder root (held by the caller; rootPath its final
// path, ending in a backslash). Once it is whole, the work files that
// earlier runs left for Windows to delete are removed too.
RecoveryResult RecoverInterruptedUpdate(HANDLE root, const std::wstring& rootPath, IFileSystem& fs,
                                        ITransactionEvents& events, const RecoveryOptions& options, Failure& failure);

// Whether a journal is in the install folder: a run is at work there, or was
// killed before it had finished.
bool IsUpdateInterrupted(IFileSystem& fs, HANDLE root);
