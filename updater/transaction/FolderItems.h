// The folders a commit makes and removes, as items (Item.h). Each is
// opened from its parent's handle and held (Folders.h), never through a link.
//
//   CMadeFolder     a folder of the package that was not there: made while
//                   staging (written down in the journal first), removed
//                   again, if it is empty, when the update is undone or
//                   never commits.
//     state    the disk            how it is left
//     Made     the folder is there  Discard: removed when empty
//     Removed  gone (or kept: something else is in it)
//
//   CEmptiedFolder  a folder of the old version that the commit may leave
//                   empty: removed when the commit is done, if it is empty
//                   then. Nothing to do before, nothing to undo.
//     state    the disk            how it is left
//     Planned  the folder, with what it holds       Finish: removed when empty
//     Finished gone, or kept since it holds something
#pragma once

#include <windows.h>

#include <string>

#include "transaction/Folders.h"
#include "transaction/Item.h"

// What the two share: a folder by its name, nothing to do or undo in the
// commit itself.
class CFolderItem : public CItem {
 public:
  CFolderItem(CFolders& folders, std::wstring relative) : m_folders(folders), m_relative(std::move(relative)) {}

  const std::wstring& Relative() const override { return m_relative; }
  bool IsDone() const override { return true; }
  bool IsUndone() const override { return true; }
  DWORD StepForward(ItemContext&, Step&) override { return ERROR_SUCCESS; }
  DWORD StepBack(ItemContext&, Step&) override { return ERROR_SUCCESS; }
  void ReadState(ItemContext&, Direction) override {}

 protected:
  CFolders& m_folders;
  std::wstring m_relative;
};

class CMadeFolder : public CFolderItem {
 public:
  using CFolderItem::CFolderItem;
  void Discard(ItemContext& context) override;
};

class CEmptiedFolder : public CFolderItem {
 public:
  using CFolderItem::CFolderItem;
  void Finish(ItemContext& context) override;
};
