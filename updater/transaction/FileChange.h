// One target of an update and the change the update makes to it, able to
// make it and to undo it by itself.
//
// A file of the package is written beside its target under a work name of
// its own (S), then takes the target's place:
//   - where the target had no file, S is renamed to the target's name, never
//     over a file;
//   - where it had one, the old file first gets a second name (L), then S
//     replaces it in one rename: the target is never missing. Where the old
//     file cannot be replaced in place (a running program, a loaded DLL, a
//     read-only file, a volume without hard links), it is renamed away (A)
//     and S renamed into its place right after: the name is free only
//     between those two renames.
// A file that the new version drops is renamed away (A) and deleted after
// the commit.
//
// Undone, the old file takes its name back from L or A; where the new file
// cannot simply be replaced, it is renamed aside first (N). The last name
// of an old file is never removed while an undo may still need it: a name
// of it is deleted only while the target holds the same file, or after the
// commit.
//
// Every step changes one name, so the state a kill leaves can be read back
// from which names exist: a recovery works from the disk alone.
#pragma once

#include <windows.h>

#include <string>

#include "base/Handles.h"
#include "transaction/Failure.h"
#include "transaction/FileSystem.h"
#include "transaction/Journal.h"
#include "transaction/OwnNames.h"
#include "transaction/TransactionEvents.h"

class CFileChange {
 public:
  enum class State {
    Staged,    // nothing done: the target holds its old file (or none)
    Linked,    // the old file has its second name as well
    Aside,     // the old file is renamed away: the target's name is free
    Placed,    // the target holds the new file
    NewAside,  // undoing: the new file is renamed aside, the target's name is free
    Restored,  // undone: the target holds its old file again (or none)
  };

  // kind and number as the plan gives them; the target relative to the
  // install folder, backslashes.
  CFileChange(PlanKind kind, DWORD number, std::wstring relative);
  CFileChange(CFileChange&&) = default;
  CFileChange& operator=(CFileChange&&) = default;

  // The folder that holds the target: held by the caller for the change's
  // life, and its full path (ending in a backslash).
  void Locate(HANDLE folder, const std::wstring& folderPath);
  HANDLE Folder() const { return m_folder; }

  PlanKind Kind() const { return m_kind; }
  // Whether the target has a file now: decided when the plan is made.
  void SetKind(PlanKind kind) { m_kind = kind; }
  DWORD Number() const { return m_number; }
  const std::wstring& Relative() const { return m_relative; }
  std::wstring Name() const;
  std::wstring WorkName(WorkFileKind kind) const { return WorkFileName(m_number, kind); }
  State GetState() const { return m_state; }

  // Placed (or, for a dropped file, set aside): what the commit wants.
  bool IsDone() const;
  // Nothing of the change is left in the target's place.
  bool IsUndone() const { return m_state == State::Staged || m_state == State::Restored; }
  // Whether a wait for a file in use may happen now: only while the target
  // holds a whole file, never while its name is free.
  bool MayWait() const;

  // One step toward IsDone, or toward IsUndone. ERROR_SUCCESS when the state
  // moved on; else the Windows error with the state as it was, and step
  // names what failed.
  DWORD StepForward(IFileSystem& fs, Step& step, ITransactionEvents& events);
  DWORD StepBack(IFileSystem& fs, Step& step);

  // Lets go of the staged file it holds, so that another run can work on it.
  void LetGo() { m_staged.Reset(); }

  // After the commit: the old file's names are deleted, when Windows next
  // starts for one still in use.
  void DeleteOldFile(IFileSystem& fs, ITransactionEvents& events);
  // Undone: names of the old file left beside the target (which holds it
  // again) are deleted, when Windows next starts for one still in use.
  void DeleteLeftovers(IFileSystem& fs, ITransactionEvents& events);
  // Undone, or never committed: the new file's names are deleted.
  void DeleteNewFile(IFileSystem& fs);

  // The state a run left, read from the names that exist beside the
  // target. direction tells an old file back in place from a new file
  // whose old names are already gone.
  void ReadState(IFileSystem& fs, Direction direction);

 private:
  bool Exists(IFileSystem& fs, const std::wstring& name) const;
  // Whether two names beside the target are one file.
  bool IsSameFile(IFileSystem& fs, const std::wstring& a, const std::wstring& b) const;
  DWORD HoldStaged(IFileSystem& fs);
  DWORD RenameAway(IFileSystem& fs, Step& step, ITransactionEvents& events);
  // Removes one name of a file; clearReadOnly only for a file that is going
  // away whole. atRestart: one still in use is deleted when Windows next
  // starts. Gives what happened.
  enum class Deleted { Now, Gone, AtRestart, Failed };
  Deleted DeleteName(IFileSystem& fs, const std::wstring& name, bool clearReadOnly, bool atRestart, DWORD& error);

  PlanKind m_kind;
  DWORD m_number;
  std::wstring m_relative;
  HANDLE m_folder = nullptr;
  std::wstring m_folderPath;
  State m_state = State::Staged;
  // Which of the old file's names exist: L, A.
  bool m_linked = false;
  bool m_aside = false;
  UniqueHandle m_staged;  // S, held from its first step on, so that no reader can stop its rename
};
