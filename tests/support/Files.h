// Files for tests: a temporary directory that removes itself, and whole-file
// helpers. Paths are Windows paths.
#pragma once

#include <windows.h>

#include <optional>
#include <string>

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
bool FileExists(const std::wstring& path);       // exists and is not a directory
bool DirectoryExists(const std::wstring& path);
DWORD FileAttributes(const std::wstring& path);  // INVALID_FILE_ATTRIBUTES when missing
bool CreateDirectories(const std::wstring& path);
// Removes a file or a whole tree; read-only entries are made writable first.
bool RemoveTree(const std::wstring& path);

struct FileTimes {
  FILETIME creation;
  FILETIME access;
  FILETIME write;
};
std::optional<FileTimes> GetFileTimes(const std::wstring& path);
// 100-ns units since 1601, as one number.
ULONGLONG ToUInt64(const FILETIME& ft);
