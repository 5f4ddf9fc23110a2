// One target of an update and the change the commit makes to it: an item
// (Item.h) that makes its change, undoes it, and reads back from the disk how
// far it got.
//
// The names beside a target (WorkFileKind, OwnNames.h), one number for all of
// one target's:
//   N  ~tavXXXXXXXX.tmp  the new file, until it takes the target's name, and
//                        again once an undo took it back
//   L  ~tavXXXXXXXX.old  a second name of the old file, while the target
//                        still holds it
//   A  ~tavXXXXXXXX.del  the old file, renamed away from the target
//
// A file of the package replaces the old one in one rename, the target never
// missing: the old file first gets its second name L, then N replaces it.
// Where the old file cannot be replaced in place (a running program, a
// loaded DLL, a read-only file, a volume without second names), it is
// renamed away to A and N takes the name right after: the name is free only
// between those two renames. A file the new version drops is renamed away
// to A. After the commit the old file's names are deleted; one still in use
// is moved into the install folder itself and left for Windows to delete at
// its next start.
//
// The states, and what the disk shows in each (T the target's name):
//
//   state      T           N     L            A            how it is left
//   Untouched  old / none  new   -            -            Link (T -> L); Rename N -> T for an add;
//                                                          RenameAway (T -> A) where T cannot take a link
//   Linked     old         new   old          -            Rename N -> T, replacing; back: delete L
//   Away       -           new   (old)        old          Rename N -> T; back: Rename A (or L) -> T
//   Placed     new         -     (old)        (old)        Finish: delete L and A;
//                                                          back: Rename L (or A) -> T, replacing, or
//                                                          first T -> N where the new file is in use
//   Finished   new         -     -            -            (done)
//   Lost       old / none  -     (old)        (old)        the new file is nowhere: only back
//
// A drop: Untouched (T holds the old file), Away (it is at A, or gone),
// Finished (A deleted).
//
// Which file each name holds is told by the files' numbers on the volume,
// the new file's taken when it was staged and the old one's when the plan
// was made, both written in the journal's plan: the disk, not the journal's
// direction, says where the new file and the old one are, and a file that
// someone else put at one of the update's names is nobody's the update
// knows (it is taken away before the update makes that name).
#pragma once

#include <windows.h>

#include <functional>
#include <string>

#include "base/Handles.h"
#include "transaction/Item.h"
#include "transaction/OwnNames.h"

class CFileChange : public CItem {
 public:
  enum class State { Untouched, Linked, Away, Placed, Finished, Lost };

  // kind and number as the plan gives them; the target relative to the
  // install folder, backslashes.
  CFileChange(PlanKind kind, DWORD number, std::wstring relative);
  CFileChange(CFileChange&&) = default;
  CFileChange& operator=(CFileChange&&) = default;

  // The folder that holds the target, held by the caller for the change's
  // life.
  void Locate(HANDLE folder) { m_folder = folder; }
  HANDLE Folder() const { return m_folder; }

  PlanKind Kind() const { return m_kind; }
  // Whether the target has a file now: decided when the plan is made.
  void SetKind(PlanKind kind) { m_kind = kind; }
  DWORD Number() const { return m_number; }
  std::wstring Name() const;
  std::wstring WorkName(WorkFileKind kind) const { return WorkFileName(m_number, kind); }
  // The new file's number on the volume, once it is staged, and the old
  // file's, once the plan is made; 0 unknown.
  ULONGLONG NewId() const { return m_newId; }
  void SetNewId(ULONGLONG id) { m_newId = id; }
  void SetOldId(ULONGLONG id) { m_oldId = id; }
  // A dropped file's last write time when the update found it as
  // installed: it goes only while it still has that time (and stays, kept,
  // when it was written since or the time is not known).
  void SetOldWritten(ULONGLONG written) { m_oldWritten = written; }
  PlanEntry Entry() const { return {m_kind, m_number, m_newId, m_relative, m_oldId, m_oldWritten}; }

  // CItem.
  const std::wstring& Relative() const override { return m_relative; }
  bool IsDone() const override;
  bool IsUndone() const override;
  bool CanGoForward() const override { return m_state != State::Lost; }
  bool MayWait() const override;
  DWORD StepForward(ItemContext& context, Step& step) override;
  DWORD StepBack(ItemContext& context, Step& step) override;
  void Finish(ItemContext& context) override;
  void Discard(ItemContext& context) override;
  void ReadState(ItemContext& context, Direction direction) override;

  // Lets go of the new file it holds, so that another run can work on it.
  void LetGo() { m_newFile.Reset(); }

 private:
  bool Exists(ItemContext& context, const std::wstring& name) const;
  // Whether two names beside the target are one file.
  bool IsSameFile(ItemContext& context, const std::wstring& a, const std::wstring& b) const;
  DWORD HoldNewFile(ItemContext& context);
  DWORD RenameAway(ItemContext& context, Step& step);
  // The old file takes the target's name back from one of its work names.
  DWORD Restore(ItemContext& context, bool replace);
  // Removes a work name of the old file that is left beside the target.
  void RemoveOldName(ItemContext& context, WorkFileKind kind, bool report);
  // A call that makes a work name, made again once what someone else put at
  // that name is gone: the update keeps those names for itself.
  DWORD MakeName(ItemContext& context, WorkFileKind kind, const std::function<DWORD()>& call);
  // The number of the file at a name beside the target; 0 when there is none.
  ULONGLONG IdAt(ItemContext& context, const std::wstring& name) const;
  void ReadStateByIds(ItemContext& context);

  PlanKind m_kind;
  DWORD m_number;
  std::wstring m_relative;
  HANDLE m_folder = nullptr;
  ULONGLONG m_newId = 0;
  ULONGLONG m_oldId = 0;
  State m_state = State::Untouched;
  // Which of the old file's names exist: L, A; and whether the target
  // holds a file where the change is Lost.
  bool m_linked = false;
  bool m_away = false;
  ULONGLONG m_oldWritten = 0;  // a drop's: see SetOldWritten
  bool m_kept = false;         // a drop that stays: written since it was found as installed
  bool m_lostTarget = false;
  UniqueHandle m_newFile;  // N, held from its first step on, so that no reader can stop its rename
};

// How a name the update is done with goes: deleted now, gone already, left in
// the install folder for Windows to delete when it next starts (one still in
// use), or kept (why in error).
enum class Removal { Deleted, Gone, AtRestart, Kept };

// Deletes the name of a work file held by handle (with the right to delete
// and to change attributes). A read-only file loses its attribute first only
// when it has no other name; one with others loses the name, attribute kept,
// where Windows lets it (Windows 10 1809 and later). ERROR_SUCCESS or why not.
DWORD DeleteWorkFile(IFileSystem& fs, HANDLE file);

// Removes the name of a work file in folder. One that cannot be deleted (a
// running program, a loaded DLL, a read-only file of someone else's with
// other names) is moved by its handle to a fresh work name in the install
// folder and left to Windows' delete at its next start, by the install
// folder's path: the name is free either way, unless it is Kept.
Removal RemoveWorkName(const ItemContext& context, HANDLE folder, const std::wstring& name, DWORD& error);
