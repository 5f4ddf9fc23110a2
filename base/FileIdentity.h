// Which file a path names, and where the running program lives. Two paths
// name the same file or folder when their identities are equal, whatever
// their texts say: links, junctions, 8.3 names, case, "." and "..". The
// elevated programs act only on the folder they were started from, and
// compare every folder or program they are handed with it this way.
#pragma once

#include <windows.h>

#include <string>

#include "base/Handles.h"

// A file's or a folder's identity on this machine: its volume's serial
// number and its index on that volume.
struct FileIdentity {
  DWORD volume = 0;
  ULONGLONG index = 0;

  bool operator==(const FileIdentity& other) const { return volume == other.volume && index == other.index; }
  bool operator!=(const FileIdentity& other) const { return !(*this == other); }
};

// The identity of what an open handle refers to. False with the Windows
// error in error.
bool IdentityOfHandle(HANDLE handle, FileIdentity& identity, DWORD& error);

// The identity of the file or folder a path names, opened as any program
// opens it (a link or junction on the way is followed). False with the
// Windows error in error.
bool IdentityOfPath(const std::wstring& path, FileIdentity& identity, DWORD& error);

// Whether two paths name the same existing file or folder. False when either
// cannot be opened.
bool IsSameFileOnDisk(const std::wstring& a, const std::wstring& b);

// The running program's own path, as Windows started it; empty when it
// cannot be read.
std::wstring OwnProgramPath();

// The folder the running program was started from, ending in a backslash;
// empty when it cannot be read.
std::wstring OwnFolder();

// The path an open file or folder has on its volume, with every link on the
// way resolved, in the form the user knows ("C:\Program Files\Tavro", not
// the "\\?\" form Windows gives). While the handle is held, nobody can
// rename it or a folder above it, so the text names it for as long as the
// handle is held. Empty when Windows cannot give it.
std::wstring FinalPathOf(HANDLE file);

// The running program's own file and the folder it lies in, found from the
// image Windows mapped rather than from the path it was started by (a link on
// that path may point elsewhere by now), the folder opened and held as the
// updater holds its folders (listing and passing through it; shared for
// reading and writing, not deleting). programPath and folderPath are their
// final paths, the folder's ending in a backslash. False with the Windows
// error in error.
bool OpenOwnFolder(UniqueHandle& folder, std::wstring& folderPath, std::wstring& programPath, DWORD& error);
