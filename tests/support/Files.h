// Files for tests: a temporary directory that removes itself, the current
// directory, the test's fixtures, whole-file helpers and file times. Paths are
// Windows paths.
#pragma once

#include <windows.h>

#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/Handles.h"

// A fresh directory under the system's temp directory, removed with all it
// holds (read-only files too) when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  bool IsValid() const { return !m_path.empty(); }
  // The directory, without a trailing backslash.
  const std::wstring& Path() const { return m_path; }
  // Path() + "\" + relative.
  std::wstring operator/(const std::wstring& relative) const { return m_path + L"\\" + relative; }

 private:
  std::wstring m_path;
};

bool WriteWholeFile(const std::wstring& path, const std::string& bytes);
std::optional<std::string> ReadWholeFile(const std::wstring& path);
// The same for an assertion: false when the file cannot be read.
bool ReadWholeFile(const std::wstring& path, std::string& bytes);
// The lines of a file's bytes, each without its end ("\r\n" or "\n", as
// given); what follows the last end, if anything, is a line of its own.
std::vector<std::string> LinesOf(const std::string& bytes, const std::string& end);
bool PathExists(const std::wstring& path);  // a file or a directory
bool FileExists(const std::wstring& path);  // exists and is not a directory
bool DirectoryExists(const std::wstring& path);
DWORD FileAttributes(const std::wstring& path);  // INVALID_FILE_ATTRIBUTES when missing
bool CreateDirectories(const std::wstring& path);
// Removes a file or a whole tree; read-only entries are made writable first.
bool RemoveTree(const std::wstring& path);
// The names of what a directory holds, without "." and "..", sorted.
std::vector<std::wstring> EntriesOf(const std::wstring& directory);

// The process's current directory, ending in a backslash.
std::wstring CurrentDirectory();

// Puts the current directory back when it goes out of scope.
class CurrentDirectoryGuard {
 public:
  CurrentDirectoryGuard() : m_saved(CurrentDirectory()) {}
  ~CurrentDirectoryGuard() { ::SetCurrentDirectoryW(m_saved.c_str()); }
  CurrentDirectoryGuard(const CurrentDirectoryGuard&) = delete;
  CurrentDirectoryGuard& operator=(const CurrentDirectoryGuard&) = delete;

 private:
  std::wstring m_saved;
};

// A folder held open as the updater holds its install folder (listing and
// passing through it, never deleted while held), and its final path, ending
// in a backslash: what the transaction and the job are given.
struct HeldFolder {
  UniqueHandle handle;
  std::wstring path;
};
HeldFolder HoldFolder(const std::wstring& path);

// A link at path to the folder target, which Windows shows as a junction,
// made as a user makes one: on the Linux side, the one way Wine has. A link
// already at path is pointed at target instead.
bool MakeFolderLink(const std::wstring& target, const std::wstring& path);

// What Windows is asked to delete when it next starts
// (PendingFileRenameOperations: "\??\"-prefixed paths, each with an empty
// target), as one text; empty when nothing is.
std::wstring PendingDeletes();

// A package the fixtures made: "packages\<name>" in the folder CTest started
// the test in (its own build folder), whatever the current directory is now.
std::wstring PackagePath(const std::wstring& name);

// A folder on the drive of 4 MiB that scripts/test mounts for the tests of a
// full disk (TAVRO_SMALL_DRIVE), or empty when there is none.
std::wstring SmallDrive();

// 100-ns units since 1601, as one number.
ULONGLONG ToUInt64(const FILETIME& ft);

// Seconds since 1970-01-01 00:00 UTC in the same units, worked out here and
// not by the reader's conversion, which the tests check against it.
ULONGLONG UnixTime(LONGLONG seconds);

struct FileTimes {
  ULONGLONG creation = 0;
  ULONGLONG access = 0;
  ULONGLONG write = 0;
};
// A file's or a directory's times; all 0 when they cannot be read.
FileTimes TimesOf(const std::wstring& path);

// What a folder tree holds: every file and folder below it by its relative
// path (backslashes; folders end in one), with a file's bytes and its
// read-only, hidden and system bits. Two snapshots compare equal when the
// trees hold the same names, contents and those attributes.
struct TreeEntry {
  std::string content;   // empty for a folder
  DWORD attributes = 0;  // FILE_ATTRIBUTE_READONLY, _HIDDEN and _SYSTEM only
  bool operator==(const TreeEntry& other) const { return content == other.content && attributes == other.attributes; }
};
using TreeSnapshot = std::map<std::wstring, TreeEntry>;
TreeSnapshot SnapshotTree(const std::wstring& folder);
// How actual differs from expected, one line for each name that is missing,
// more or different; empty when they are the same. EXPECT_EQ(TreeDifference(
// expected, actual), "") prints just the difference.
std::string TreeDifference(const TreeSnapshot& expected, const TreeSnapshot& actual);
// An entry for a failure message: its size, attributes and first bytes.
void PrintTo(const TreeEntry& entry, std::ostream* os);
