// The install folder and the folders below it that an update works in. Each
// is opened from its parent's handle, never through a link or a junction,
// and held until the update is done: nobody can rename, move or delete it,
// or put a link in its place, while the update uses it.
#pragma once

#include <windows.h>

#include <functional>
#include <map>
#include <string>

#include "base/Handles.h"
#include "transaction/FileSystem.h"

class CFolders {
 public:
  explicit CFolders(IFileSystem& fs) : m_fs(fs) {}
  CFolders(const CFolders&) = delete;
  CFolders& operator=(const CFolders&) = delete;

  // Takes the install folder, held open by the caller (who keeps its own
  // handle), and its final path, ending in a backslash.
  DWORD AdoptRoot(HANDLE root, const std::wstring& finalPath);
  HANDLE Root() const { return Get(L""); }

  // The folder of a relative path ("" for the install folder itself;
  // backslashes, no separator at the end), opened level by level. A missing
  // level is ERROR_PATH_NOT_FOUND. On failure failedLevel names the level
  // that failed.
  DWORD Open(const std::wstring& relative, HANDLE& folder, std::wstring& failedLevel);
  // Makes the folder relative, whose parent is open, and holds it.
  DWORD Make(const std::wstring& relative);
  // A folder already open; null when it is not.
  HANDLE Get(const std::wstring& relative) const;
  // Whether this run made the folder (so nothing in it was there before).
  bool WasMade(const std::wstring& relative) const;
  // The folder's full path, ending in a backslash.
  std::wstring FullPath(const std::wstring& relative) const;

  // Removes a folder if it is empty, letting go of it first. A folder that
  // holds anything stays (ERROR_DIR_NOT_EMPTY).
  DWORD RemoveIfEmpty(const std::wstring& relative);
  // Lets go of every folder.
  void CloseAll();

 private:
  struct Folder {
    UniqueHandle handle;
    bool made = false;
    std::wstring relative;  // as first named
  };

  static std::wstring Key(const std::wstring& relative);

  IFileSystem& m_fs;
  std::wstring m_rootPath;                   // for OpenFolder's check by name where a system follows a link
  std::map<std::wstring, Folder> m_folders;  // by upper case relative path
};

// Every file below the folder relative ("" for the install folder), each
// folder on the way opened through folders and held, and every link or
// junction, which is never entered: visit(relative name, attributes). The
// error that stopped the walk, or ERROR_SUCCESS.
using FileVisit = std::function<void(const std::wstring& relative, DWORD attributes)>;
DWORD WalkFiles(IFileSystem& fs, CFolders& folders, const std::wstring& relative, const FileVisit& visit);

// The folder part of a relative file path ("lib\a.dll" -> "lib", "a.dll" ->
// ""), and its name.
std::wstring FolderOf(const std::wstring& relative);
std::wstring NameOf(const std::wstring& relative);
