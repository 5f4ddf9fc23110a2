// One change a commit makes to the install folder: an item. Every item can
// make its change, undo it, and read back from the disk how far it got, one
// step at a time, so that a run killed, or a machine that loses its power,
// between any two steps leaves a state the next run goes on from.
//
// The items, and the states each can be in (what the disk shows in each is
// written beside the state's enumerator, in each item's header):
//
//   item              made by                     states (forward ->, undo <-)
//   CFileChange       a file of the package, the  Untouched -> Linked -> Away -> Placed -> Finished
//                     backup, the installed        (an add: Untouched -> Placed; a drop:
//                     record, a dropped file       Untouched -> Away -> Finished)
//   CProgramCopy      the updater's own file      Untouched -> Made -> Finished
//                     in the package
//   CRecoveryStart    every commit                Untouched -> Registered -> Finished
//   CTouchUp          an unchanged file whose     Untouched -> Touched
//                     times or attributes differ
//   CEmptiedFolder    a folder the old version    (nothing until the commit is done) -> Finished
//                     leaves empty
//   CMadeFolder       a folder of the package     Made -> (undone) Removed
//                     that was not there           (staging, before the commit)
//
// The transaction (UpdateTransaction.h) runs the plan's items forward in
// order with StepForward until each IsDone; it undoes them in reverse with
// StepBack until each IsUndone; once the journal says which way it went,
// Finish (done) or Discard (undone) clears what is left of the other
// version. A recovery (Recovery.h) makes the same items from the journal and
// asks each its state with ReadState before it goes on either way.
//
// Invariants:
//   1. Each step changes at most one name on the disk, so the state a crash
//      leaves is one of the states listed.
//   2. No step removes the last name of an old file while an undo may need
//      it: the old file's work names are deleted only after the journal says
//      done, or while the target holds the same file.
//   3. No step writes through a file, or changes its attributes or times,
//      while it has more than one name.
//   4. A wait for a file in use happens only where the target holds a whole
//      file (MayWait): never while its name is free.
#pragma once

#include <windows.h>

#include <functional>
#include <string>

#include "transaction/Failure.h"
#include "transaction/FileSystem.h"
#include "transaction/Journal.h"
#include "transaction/TransactionEvents.h"

// What every item works with: the file calls, where it reports, and the
// install folder (held for the run, and its final path: the only path text
// that is left for later, to Windows' deletes at its next start and to the
// recovery start).
struct ItemContext {
  IFileSystem& fs;
  ITransactionEvents& events;
  HANDLE root;
  std::wstring rootPath;  // ending in a backslash
  // The volume, open for flushing, where it can be flushed; else null.
  HANDLE volume = nullptr;
};

class CItem {
 public:
  virtual ~CItem() = default;

  // What a failure and the log name: a path relative to the install folder.
  virtual const std::wstring& Relative() const = 0;

  // Where the item is: done is what the commit wants, undone what it was.
  virtual bool IsDone() const = 0;
  virtual bool IsUndone() const = 0;
  // Whether it can still be done: false once the new file it needs is gone.
  virtual bool CanGoForward() const { return true; }
  // Whether a wait for a file in use may happen now (invariant 4).
  virtual bool MayWait() const { return IsDone() || IsUndone(); }

  // One step toward IsDone, or toward IsUndone. ERROR_SUCCESS when the state
  // moved on; else the Windows error with the state as it was, and step
  // names what failed.
  virtual DWORD StepForward(ItemContext& context, Step& step) = 0;
  virtual DWORD StepBack(ItemContext& context, Step& step) = 0;

  // After the journal says done: what is left of the old version goes.
  virtual void Finish(ItemContext&) {}
  // After the commit is undone, or never began: what is left of the new.
  virtual void Discard(ItemContext&) {}

  // The state a killed run left, read from the disk. direction is the
  // journal's, for the one question the disk alone cannot answer on a
  // volume whose file numbers do not last (FAT).
  virtual void ReadState(ItemContext& context, Direction direction) = 0;
};

// Runs an item's steps until it is done (or undone, going back). A file in
// use is waited for, with a pause that doubles, for about the wait's
// budget, and only where the item may wait.
struct InUseWait {
  DWORD budgetMs = 20000;
  DWORD firstPauseMs = 100;
  DWORD longestPauseMs = 3200;
};
DWORD RunSteps(CItem& item, bool back, ItemContext& context, const InUseWait& wait, Step& step);

// A call that another program may stand in the way of for a while (it holds
// the file or folder, a virus scanner looks at it), made again after a pause
// that doubles until it succeeds, fails otherwise, or the wait is over. Its
// last error.
DWORD RetryWhileInUse(const InUseWait& wait, const std::function<DWORD()>& call);
