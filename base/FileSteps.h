// File steps as Windows takes them: short calls that keep the Windows error,
// with only the rules that every caller needs. Which files are staged, in
// which order they are committed and how a commit is undone is the update
// transaction's business, not these steps'.
#pragma once

#include <windows.h>

#include <string>

#include "base/Handles.h"

// ---- Paths longer than a call takes
//
// The file calls (CreateFileW, MoveFileExW, CreateHardLinkW...) take paths
// shorter than MAX_PATH; CreateDirectoryW takes 12 units fewer, room for an
// 8.3 name inside the new folder. A path that would pass a call's limit goes to
// that call in the "\\?\" form: "\\?\" and the full path, backslashes only.
constexpr size_t kFileCallLimit = MAX_PATH;
constexpr size_t kFolderCallLimit = MAX_PATH - 12;

// The path as the call takes it: unchanged when shorter than limit, else in the
// "\\?\" form. Empty when the full path cannot be had.
std::wstring ForCall(const std::wstring& path, size_t limit = kFileCallLimit);

// The full path in the form the native calls take ("\??\C:\..."), for a
// rename through an open handle; empty when it cannot be had.
std::wstring NtPath(const std::wstring& path);

// Renames the file behind path to newPath (both full, on one volume) through
// a handle of its own, replacing an existing newPath when replace is set. One
// open fewer than MoveFileExW, which also asks the file about itself first.
bool RenameFile(const std::wstring& path, const std::wstring& newPath, bool replace, DWORD& error);

// ---- The files an update makes beside its targets
//
// "~tav" and eight hex digits, with a kind of its own: ".tmp" for the new
// file, ".old" for a second name of the old file (a hard link made before the
// new one replaces it), ".del" for the old file renamed away when it could not
// be replaced (a program or DLL that is running, a read-only file). One number
// names all three files of one target. Only the updater makes such names, so a
// run that was killed can find what it left.
enum class WorkFileKind { Staged, Linked, Away };

std::wstring WorkFileName(DWORD number, WorkFileKind kind);
// True when name (a bare file name) is a work file's; gives its number and kind.
bool ParseWorkFileName(const std::wstring& name, DWORD& number, WorkFileKind& kind);
// A fresh number for the next work file of this process.
DWORD NextWorkFileNumber();

// ---- A new file beside its target
//
// Made under a work-file name of its own in the given folder, open for
// writing and shared with nobody; deleted when the object goes away unless it
// has been kept.
class CStagedFile {
 public:
  CStagedFile() = default;
  ~CStagedFile() { Discard(); }
  CStagedFile(const CStagedFile&) = delete;
  CStagedFile& operator=(const CStagedFile&) = delete;

  // Makes the file in folder (ending in a separator, or empty for the current
  // directory) with the given attributes. False, with the Windows error in
  // error, when no name could be had.
  bool Create(const std::wstring& folder, DWORD attributes, DWORD& error);

  HANDLE Handle() const { return m_file.Get(); }
  const std::wstring& Path() const { return m_path; }
  DWORD Number() const { return m_number; }

  // Closes the handle; the file stays until it is kept or discarded.
  void CloseHandle() { m_file.Reset(); }
  // Gives the open handle to the caller, who closes it; the file stays until
  // it is kept or discarded.
  HANDLE ReleaseHandle() { return m_file.Release(); }
  // The file is someone else's now: nothing is deleted.
  void Keep();
  // Closes and deletes the file now.
  void Discard();

 private:
  UniqueHandle m_file;
  std::wstring m_path;
  DWORD m_number = 0;
};

// ---- Single steps

// The attributes that make Windows refuse to replace a file, and that a
// written file is given only when its item has them.
constexpr DWORD kGuardedAttributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;

// Gives a finished file the item's attributes. A new file carries the archive
// bit already; the others are set after its times, which a read-only file
// would refuse. The read-only bit comes last: where hidden and system are
// kept beside the file's data (Wine keeps them in an extended attribute), a
// file that is read-only already cannot take them any more.
bool ApplyAttributes(const std::wstring& path, DWORD attributes);

// Moves a finished file over the target. A target that is read-only, hidden
// or system refuses to be replaced: it gets normal attributes for the move,
// and its own back if the move fails all the same.
bool ReplaceWithFinished(const std::wstring& finished, const std::wstring& target);

// Deletes a file, read-only or not (a read-only bit is cleared first, and
// given back if the file stays). A file that is in use and cannot go now is
// deleted when Windows next starts (MOVEFILE_DELAY_UNTIL_REBOOT, which needs
// an administrator: the updater is one). The result says which.
enum class DeleteResult { Deleted, Gone, Scheduled, Failed };
DeleteResult DeleteOrSchedule(const std::wstring& path, DWORD& error);

// Makes sure the directory exists, outermost missing level first. With a
// base (a directory ending in a separator) the directory is taken relative to
// it, and the base itself is created when it is missing (one level only).
// Failures are not reported: a later file creation shows them. The caller
// makes sure that base and directory together fit MAX_PATH.
void EnsureDirectory(LPCWSTR directory, LPCWSTR base);
