#include "transaction/FolderItems.h"

#include <vector>

#include "transaction/FileChange.h"
#include "transaction/OwnNames.h"

namespace {

// Whatever stands at a work name in a folder that is going: nobody's but the
// update's, since the update keeps those names for itself (someone may have
// put a second name of their own file there: only that name goes).
void RemoveWorkNames(ItemContext& context, CFolders& folders, const std::wstring& relative) {
  HANDLE folder = nullptr;
  std::wstring failedLevel;
  std::vector<FolderEntry> entries;
  if (folders.Open(relative, folder, failedLevel) != ERROR_SUCCESS ||
      context.fs.ListFolder(folder, entries) != ERROR_SUCCESS)
    return;
  for (const FolderEntry& entry : entries) {
    DWORD number = 0;
    WorkFileKind kind = WorkFileKind::NewFile;
    if ((entry.attributes & FILE_ATTRIBUTE_DIRECTORY) || !ParseWorkFileName(entry.name, number, kind)) continue;
    DWORD error = ERROR_SUCCESS;
    RemoveWorkName(context, folder, entry.name, error);
  }
}

}  // namespace

void CMadeFolder::Discard(ItemContext& context) {
  // A folder that holds anything else now is not only the update's: it stays.
  RemoveWorkNames(context, m_folders, m_relative);
  m_folders.RemoveIfEmpty(m_relative);
}

void CEmptiedFolder::Finish(ItemContext& context) {
  HANDLE handle = nullptr;
  std::wstring failedLevel;
  // Gone already: a recovery that ran this far before.
  if (m_folders.Open(m_relative, handle, failedLevel) != ERROR_SUCCESS) return;
  RemoveWorkNames(context, m_folders, m_relative);
  const DWORD error = m_folders.RemoveIfEmpty(m_relative);
  context.events.Note({error == ERROR_SUCCESS ? TransactionEventKind::FolderRemoved : TransactionEventKind::FolderKept,
                       m_relative, error});
}
