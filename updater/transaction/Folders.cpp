/*
 * Keeps a table of open folder handles keyed by relative path, with the install folder under the
 * empty path. AdoptRoot must come first: Open starts from that entry and opens each missing level
 * from the handle of the level above, so a folder's parents are in the table before it is. Make
 * adds a new folder under a parent already there, and RemoveIfEmpty takes a folder out before
 * deleting it. WalkFiles goes through the same table, so the folders it passes stay held after it
 * returns.
 */
#include "transaction/Folders.h"

#include "base/PathText.h"

DWORD CFolders::AdoptRoot(HANDLE root, const std::wstring& finalPath) {
  m_folders.clear();
  m_rootPath = EndingInBackslash(finalPath);
  // A handle of its own, to the same folder: the caller's stays the caller's.
  HANDLE own = nullptr;
  // A failure here leaves the table empty, so a later Open answers ERROR_INVALID_HANDLE.
  if (!::DuplicateHandle(::GetCurrentProcess(), root, ::GetCurrentProcess(), &own, 0, FALSE, DUPLICATE_SAME_ACCESS))
    return ::GetLastError();
  m_folders[L""].handle.Reset(own);
  return ERROR_SUCCESS;
}

// Upper case gives "Lib\Sub" and "lib\sub" one entry, so a folder named in two ways is opened and
// held once.
std::wstring CFolders::Key(const std::wstring& relative) {
  std::wstring key = relative;
  if (!key.empty()) ::CharUpperBuffW(&key[0], static_cast<DWORD>(key.size()));
  return key;
}

HANDLE CFolders::Get(const std::wstring& relative) const {
  const auto it = m_folders.find(Key(relative));
  return it == m_folders.end() ? nullptr : it->second.handle.Get();
}

bool CFolders::WasMade(const std::wstring& relative) const {
  const auto it = m_folders.find(Key(relative));
  return it != m_folders.end() && it->second.made;
}

std::wstring CFolders::FullPath(const std::wstring& relative) const {
  return relative.empty() ? m_rootPath : m_rootPath + relative + L"\\";
}

DWORD CFolders::Open(const std::wstring& relative, HANDLE& folder, std::wstring& failedLevel) {
  folder = Get(relative);
  if (folder != nullptr) return ERROR_SUCCESS;
  if (Get(L"") == nullptr) return ERROR_INVALID_HANDLE;
  // Level by level, each from its parent's handle.
  for (size_t start = 0;;) {
    size_t stop = relative.find(L'\\', start);
    if (stop == std::wstring::npos) stop = relative.size();
    // For "a\b\c" level becomes "a", "a\b" and "a\b\c" in turn, while the name opened in the
    // parent is "a", "b" and "c".
    const std::wstring level = relative.substr(0, stop);
    if (Get(level) == nullptr) {
      const std::wstring parentRelative = FolderOf(level), name = level.substr(start);
      // The lookup finds an entry every time: the root was checked above, and each level is stored
      // before the next one is reached.
      const Folder& parent = m_folders.find(Key(parentRelative))->second;
      Folder opened;
      opened.relative = level;
      // Below a folder this run made nothing can be there yet.
      DWORD error = parent.made ? ERROR_PATH_NOT_FOUND
                                : m_fs.OpenFolder(parent.handle.Get(), FullPath(parentRelative), name, Access::Look,
                                                  opened.handle);
      if (error == ERROR_FILE_NOT_FOUND) error = ERROR_PATH_NOT_FOUND;
      if (error != ERROR_SUCCESS) {
        // The levels opened before this one stay in the table, held.
        failedLevel = level;
        return error;
      }
      m_folders[Key(level)] = std::move(opened);
    }
    if (stop == relative.size()) break;
    start = stop + 1;
  }
  folder = Get(relative);
  return ERROR_SUCCESS;
}

DWORD CFolders::Make(const std::wstring& relative) {
  const HANDLE parent = Get(FolderOf(relative));
  if (parent == nullptr) return ERROR_PATH_NOT_FOUND;
  Folder made;
  made.relative = relative;
  // This makes Open answer ERROR_PATH_NOT_FOUND for an unknown folder below this one without
  // asking the disk, so folders inside it have to come through Make as well, parents first.
  made.made = true;
  const DWORD error = m_fs.MakeFolder(parent, NameOf(relative), made.handle);
  if (error == ERROR_SUCCESS) m_folders[Key(relative)] = std::move(made);
  return error;
}

DWORD CFolders::RemoveIfEmpty(const std::wstring& relative) {
  if (relative.empty()) return ERROR_ACCESS_DENIED;
  // The entry is gone even if the delete below fails: Get then gives null and WasMade false, until
  // Open takes the folder up again as one that was there before.
  m_folders.erase(Key(relative));
  const std::wstring parentRelative = FolderOf(relative);
  const HANDLE parent = Get(parentRelative);
  if (parent == nullptr) return ERROR_PATH_NOT_FOUND;
  UniqueHandle folder;
  DWORD error = m_fs.OpenFolder(parent, FullPath(parentRelative), NameOf(relative), Access::Change, folder);
  if (error == ERROR_SUCCESS) error = m_fs.Delete(folder.Get());
  return error;
}

void CFolders::CloseAll() { m_folders.clear(); }

std::wstring FolderOf(const std::wstring& relative) {
  const size_t separator = relative.find_last_of(L'\\');
  return separator == std::wstring::npos ? std::wstring() : relative.substr(0, separator);
}

// Without a backslash find_last_of gives npos, and npos + 1 wraps to 0, so the whole text is the
// name.
std::wstring NameOf(const std::wstring& relative) { return relative.substr(relative.find_last_of(L'\\') + 1); }

DWORD WalkFiles(IFileSystem& fs, CFolders& folders, const std::wstring& relative, const FileVisit& visit) {
  HANDLE folder = nullptr;
  std::wstring failedLevel;
  DWORD error = folders.Open(relative, folder, failedLevel);
  std::vector<FolderEntry> entries;
  if (error == ERROR_SUCCESS) error = fs.ListFolder(folder, entries);
  if (error != ERROR_SUCCESS) return error;
  const std::wstring prefix = relative.empty() ? std::wstring() : relative + L"\\";
  for (const FolderEntry& entry : entries) {
    const std::wstring name = prefix + entry.name;
    // A link to a folder has both attributes and goes to visit like a file. Plain folders are not
    // reported, so an empty one leaves no trace in the walk.
    if ((entry.attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 || (entry.attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
      visit(name, entry.attributes);
      continue;
    }
    error = WalkFiles(fs, folders, name, visit);
    // A folder made a link since it was listed: a link all the same.
    if (error == kErrorLinkOnTheWay) {
      visit(name, entry.attributes | FILE_ATTRIBUTE_REPARSE_POINT);
    } else if (error != ERROR_SUCCESS) {
      // Any other error ends the whole walk, after visit has already seen the entries before it.
      return error;
    }
  }
  return ERROR_SUCCESS;
}
