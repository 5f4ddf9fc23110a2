#include "package/PackagePaths.h"

#include <wchar.h>

bool IsAbsoluteTarget(LPCWSTR target) {
  if (IsPathSeparator(target[0])) return true;
  return target[0] != L'\0' && target[1] == L':';
}

size_t DirectoryPartLength(LPCWSTR target) {
  size_t directoryLength = 0;
  for (size_t i = 0; target[i] != L'\0'; ++i) {
    if (IsPathSeparator(target[i])) directoryLength = i + 1;
  }
  return directoryLength;
}

namespace {

void CreateIfMissing(LPCWSTR path) {
  if (GetFileAttributesW(path) == INVALID_FILE_ATTRIBUTES) CreateDirectoryW(path, nullptr);
}

}  // namespace

void EnsureDirectory(LPCWSTR directory, LPCWSTR base) {
  WCHAR path[MAX_PATH];
  if (!JoinPath(path, base ? base : L"", directory)) return;
  // Mostly the directory is there already: one look settles it.
  if (directory[0] != L'\0' && GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES) return;

  if (base) CreateIfMissing(base);
  if (directory[0] == L'\0') return;
  // Every prefix that ends before a separator, outermost first; a separator
  // in front names no directory of its own.
  const size_t baseLength = base ? wcslen(base) : 0;
  for (size_t i = 1; directory[i] != L'\0'; ++i) {
    if (!IsPathSeparator(directory[i])) continue;
    path[baseLength + i] = L'\0';
    CreateIfMissing(path);
    path[baseLength + i] = directory[i];
  }
  CreateIfMissing(path);
}
