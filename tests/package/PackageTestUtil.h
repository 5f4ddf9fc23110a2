#pragma once

#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "package/PackageArchive.h"

// Helpers shared by the reader's test programs.

using ArchivePtr = std::unique_ptr<CPackageArchive>;

// A package made by make_packages.py, relative to the test's folder.
std::wstring PackagePath(const std::wstring& name);

// The whole content of a file, or false when it cannot be read.
bool ReadWholeFile(const std::wstring& path, std::string& content);
bool WriteWholeFile(const std::wstring& path, const std::string& content);

// Removes a directory tree, read-only files included.
void RemoveTree(const std::wstring& path);

// The names of what a directory (path ending in a separator) holds, without
// "." and "..".
std::vector<std::wstring> EntriesOf(const std::wstring& directory);

// The full path of the current directory, ending in a backslash.
std::wstring CurrentDirectory();

ULONGLONG FileTimeValue(const FILETIME& ft);

// A fresh, empty directory under the test's folder, removed again at the end.
class CScratchDir
{
  public:
    explicit CScratchDir(const std::wstring& name);
    ~CScratchDir();
    const std::wstring& Path() const { return m_path; } // ends in a backslash
    std::wstring operator/(const std::wstring& relative) const { return m_path + relative; }

  private:
    std::wstring m_path;
};
